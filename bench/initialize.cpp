// Initialize over selections of 10 to 100,000 items, per item, beside a floor
// that only copies the same paths out of the drop list into one buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/test_control.h"
#include "tests/extension/test_objects.h"

namespace {

// Owns nothing: releasing a medium through it leaves the block to the bench.
class NoRelease final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// Hands out one prebuilt drop block every time, so the figures are
// Initialize's own work and not the copying of a data object.
class FixedDropData final : public qvtest::GetDataOnlyObject {
public:
    explicit FixedDropData(HGLOBAL block) : Block(block) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC*, STGMEDIUM* medium) override {
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = Block;
        medium->pUnkForRelease = &Owner;
        return S_OK;
    }

private:
    HGLOBAL Block;
    NoRelease Owner;
};

// Paths as a user's selection has them: a few drives, user folders, nested
// project folders and file names of varied length, 40 to 110 characters.
std::vector<std::u16string> RealisticPaths(size_t count) {
    static const char16_t* const roots[] = {u"C:\\Users\\alice\\Documents", u"C:\\Users\\alice\\Downloads",
                                            u"D:\\Projects\\quvaro-reports", u"E:\\Archive\\2026\\Photos",
                                            u"C:\\Program Files (x86)\\Vendor Tools"};
    static const char16_t* const folders[] = {u"", u"\\drafts", u"\\Q4\\final versions", u"\\build\\out\\x64",
                                              u"\\scans\\incoming\\batch"};
    static const char16_t* const names[] = {u"report", u"invoice scan", u"IMG", u"setup-helper", u"notes"};
    static const char16_t* const types[] = {u".docx", u".pdf", u".jpg", u".exe", u".txt"};
    std::vector<std::u16string> paths;
    paths.reserve(count);
    unsigned state = 12345;
    auto next = [&state](unsigned bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    };
    for (size_t i = 0; i < count; ++i) {
        std::u16string path = roots[next(5)];
        path += folders[next(5)];
        path += u"\\";
        path += names[next(5)];
        const std::string number = "_" + std::to_string(i);
        path.append(number.begin(), number.end());
        path += types[next(5)];
        paths.push_back(std::move(path));
    }
    return paths;
}

// The drop block of a selection, made once per size.
class Selection {
public:
    explicit Selection(size_t count) : Paths(RealisticPaths(count)) {
        std::vector<const WCHAR*> pointers;
        for (const auto& path : Paths) pointers.push_back(path.c_str());
        Block = QvTestBuildDropFiles(pointers.data(), static_cast<UINT>(pointers.size()));
        for (const auto& path : Paths) Characters += path.size();
    }
    ~Selection() { GlobalFree(Block); }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    std::vector<std::u16string> Paths;
    HGLOBAL Block = nullptr;
    size_t Characters = 0;
};

void ReportPerItem(benchmark::State& state, size_t items) {
    state.counters["per_item"] = benchmark::Counter(
        static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Initialize(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    Selection selection(count);
    FixedDropData data(selection.Block);
    qvtest::TestExtension extension;
    for (auto _ : state) {
        if (extension.Initialize(nullptr, &data, nullptr) != S_OK) {
            state.SkipWithError("Initialize failed");
            break;
        }
        benchmark::DoNotOptimize(extension.ParameterText());
    }
    ReportPerItem(state, count);
}

// The least any Initialize must do: read each path out of the locked drop
// list and copy it into one buffer, allocated once for the whole selection.
void BM_CopyFloor(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    Selection selection(count);
    for (auto _ : state) {
        auto drop = static_cast<HDROP>(GlobalLock(selection.Block));
        const UINT items = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        auto buffer = std::make_unique_for_overwrite<WCHAR[]>(selection.Characters + 1);
        WCHAR path[MAX_PATH];
        size_t used = 0;
        for (UINT i = 0; i < items; ++i) {
            const UINT length = DragQueryFileW(drop, i, path, MAX_PATH);
            std::memcpy(buffer.get() + used, path, length * sizeof(WCHAR));
            used += length;
        }
        buffer[used] = 0;
        GlobalUnlock(selection.Block);
        benchmark::DoNotOptimize(buffer.get());
    }
    ReportPerItem(state, count);
}

BENCHMARK(BM_Initialize)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyFloor)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
