// Initialize over selections of 10 to 100,000 items, per item, beside a floor
// that only copies the drop list's characters into one buffer in one pass.
// A selection whose command line would pass 32,767 characters (from some
// 420 of these paths on) is refused as soon as the string passes it, so
// Initialize's figure stops growing there; the drop-list pass is also
// measured over the whole list, to show the reading itself stays linear.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extension/drop_list.h"
#include "extension/scan_command.h"
#include "platform/test_control.h"
#include "tests/extension/shell_item_fakes.h"
#include "tests/extension/test_objects.h"

namespace {

// The writing a selection's names are in: ASCII only, Latin letters with
// accents (which the ANSI code page holds), or Japanese (which it does not,
// in 1252); the last two make Initialize convert each path to the ANSI code
// page to see what best fit would make of it.
enum Script { Ascii = 0, Accented = 1, Japanese = 2 };

// Paths as a user's selection has them: a few drives, user folders, nested
// project folders and file names of varied length, 40 to 110 characters.
std::vector<std::u16string> RealisticPaths(size_t count, Script script = Ascii) {
    static const char16_t* const roots[] = {u"C:\\Users\\alice\\Documents", u"C:\\Users\\alice\\Downloads",
                                            u"D:\\Projects\\quvaro-reports", u"E:\\Archive\\2026\\Photos",
                                            u"C:\\Program Files (x86)\\Vendor Tools"};
    static const char16_t* const asciiFolders[] = {u"", u"\\drafts", u"\\Q4\\final versions",
                                                   u"\\build\\out\\x64", u"\\scans\\incoming\\batch"};
    static const char16_t* const asciiNames[] = {u"report", u"invoice scan", u"IMG", u"setup-helper", u"notes"};
    static const char16_t* const accentedFolders[] = {u"", u"\\Entw\u00fcrfe", u"\\Q4\\endg\u00fcltige Fassung",
                                                      u"\\build\\out\\x64", u"\\R\u00e9sum\u00e9s\\re\u00e7us"};
    static const char16_t* const accentedNames[] = {u"Bericht M\u00fcller", u"facture sc\u00e9nario", u"IMG",
                                                    u"se\u00f1al-ayuda", u"Notizen Stra\u00dfe"};
    static const char16_t* const japaneseFolders[] = {u"", u"\\\u4E0B\u66F8\u304D",
                                                      u"\\Q4\\\u6700\u7D42\u7248",
                                                      u"\\build\\out\\x64",
                                                      u"\\\u30B9\u30AD\u30E3\u30F3\\\u53D7\u4FE1"};
    static const char16_t* const japaneseNames[] = {u"\u5831\u544A\u66F8", u"\u8ACB\u6C42\u66F8 \u30B9\u30AD\u30E3\u30F3",
                                                    u"IMG", u"\u8A2D\u5B9A\u30D8\u30EB\u30D1\u30FC",
                                                    u"\u30E1\u30E2"};
    const char16_t* const* folders =
        script == Ascii ? asciiFolders : (script == Accented ? accentedFolders : japaneseFolders);
    const char16_t* const* names = script == Ascii ? asciiNames : (script == Accented ? accentedNames : japaneseNames);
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
    explicit Selection(size_t count, Script script = Ascii) : Paths(RealisticPaths(count, script)) {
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

// Hands out the selection's one prebuilt block every time, so the figures
// are Initialize's own work and not the copying of a data object; the
// medium's owner leaves the block to the bench.
struct FixedDrop {
    explicit FixedDrop(HGLOBAL block) : Data(qvtest::GlobalMedium(block, &Owner)) {}
    qvtest::ReleaseCounter Owner;
    qvtest::FixedMediumDataObject Data;
};

void ReportPerItem(benchmark::State& state, size_t items) {
    state.counters["per_item"] = benchmark::Counter(
        static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The answer Initialize must give: S_OK while "scanner" and the string fit
// the longest command line.
HRESULT ExpectedAnswer(const Selection& selection, const qvtest::TestExtension& extension) {
    const size_t longest = 32767 - 1 - (extension.Scanner().size() + 3);
    const size_t length = 1 + selection.Characters + 3 * selection.Paths.size();
    return length <= longest ? S_OK : E_INVALIDARG;
}

void BM_Initialize(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    Selection selection(count);
    FixedDrop drop(selection.Block);
    qvtest::TestExtension extension;
    const HRESULT expected = ExpectedAnswer(selection, extension);
    for (auto _ : state) {
        if (extension.Initialize(nullptr, &drop.Data, nullptr) != expected) {
            state.SkipWithError("Initialize answered otherwise");
            break;
        }
        benchmark::DoNotOptimize(extension.ParameterText());
    }
    state.SetLabel(expected == S_OK ? "built" : "refused: too long");
    ReportPerItem(state, count);
}

// Initialize of 300 paths by the writing of their names: ASCII alone,
// which is never converted to the ANSI code page, against names that are
// (see "Figures" in the README for the same before the check). Per item.
void BM_InitializeByScript(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const auto script = static_cast<Script>(state.range(1));
    Selection selection(count, script);
    FixedDrop drop(selection.Block);
    qvtest::TestExtension extension;
    for (auto _ : state) {
        if (extension.Initialize(nullptr, &drop.Data, nullptr) != S_OK) {
            state.SkipWithError("Initialize refused the selection");
            break;
        }
        benchmark::DoNotOptimize(extension.ParameterText());
    }
    // Every path is passed: none of these names fits to a quote or a backslash.
    const size_t passed = extension.Parameters().size();
    if (passed != 1 + selection.Characters + 3 * selection.Paths.size()) {
        state.SkipWithError("a path was left out");
    }
    state.SetLabel(script == Ascii ? "ASCII" : (script == Accented ? "accented Latin" : "Japanese"));
    ReportPerItem(state, count);
}

// The one pass Initialize reads the list with, over the whole list.
void BM_DropListPass(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    Selection selection(count);
    const SIZE_T size = GlobalSize(selection.Block);
    for (auto _ : state) {
        const void* block = GlobalLock(selection.Block);
        CDropList list(block, size);
        SIZE_T units = 0;
        HRESULT read;
        while ((read = list.Next()) == S_OK) {
            units += list.Length;
        }
        GlobalUnlock(selection.Block);
        if (read != S_FALSE || units != selection.Characters) {
            state.SkipWithError("the list did not read back");
            break;
        }
        benchmark::DoNotOptimize(units);
    }
    ReportPerItem(state, count);
}

// The least any reading of the selection must do: copy the drop list's
// characters, in one pass, into one buffer allocated once.
void BM_CopyFloor(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    Selection selection(count);
    const SIZE_T size = GlobalSize(selection.Block);
    for (auto _ : state) {
        const auto* header = static_cast<const DROPFILES*>(GlobalLock(selection.Block));
        const auto* list = reinterpret_cast<const WCHAR*>(reinterpret_cast<const BYTE*>(header) + header->pFiles);
        auto buffer = std::make_unique_for_overwrite<WCHAR[]>(size / sizeof(WCHAR));
        size_t used = 0;
        for (const WCHAR* p = list; *p != 0; ++p) {
            while (*p != 0) buffer[used++] = *p++;
        }
        buffer[used] = 0;
        GlobalUnlock(selection.Block);
        benchmark::DoNotOptimize(buffer.get());
    }
    ReportPerItem(state, count);
}

// GetState of the Explorer command over the same selection as shell items
// (each GetDisplayName hands out a task-allocator copy of its path, as
// Windows' items do), asked as the classic menu first asks it (slow 0:
// without leave to be slow, which over more than 16 items reads only the
// count and answers E_PENDING, so its time stays flat) and as the first
// menu asks it (slow 1: the whole selection read). Reported beside
// Initialize of the classic entry over the drop list, timed for as many
// calls right after: vs_initialize is GetState's time over Initialize's
// (below 1: GetState is faster).
void BM_GetState(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const size_t count = static_cast<size_t>(state.range(0));
    const BOOL slow = state.range(1) != 0;
    Selection selection(count);
    FixedDrop drop(selection.Block);
    qvtest::TestExtension extension;
    qvtest::TestCommand command;
    qvtest::FakeShellItemArray items(std::vector<qvtest::ItemPath>(selection.Paths.begin(), selection.Paths.end()));
    const bool deferred = !slow && count > ScanCommandQuickItems;
    const HRESULT expectedResult = deferred ? E_PENDING : S_OK;
    const EXPCMDSTATE expected =
        deferred || ExpectedAnswer(selection, extension) == S_OK ? ECS_ENABLED : ECS_HIDDEN;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        EXPCMDSTATE shown = ECS_DISABLED;
        if (command.GetState(&items, slow, &shown) != expectedResult || shown != expected) {
            state.SkipWithError("GetState answered otherwise");
            return;
        }
        benchmark::DoNotOptimize(shown);
    }
    const Clock::duration getState = Clock::now() - start;
    const HRESULT answer = ExpectedAnswer(selection, extension);
    // As many calls as GetState had, or as fit half a second: a deferred
    // GetState runs far more often than Initialize can in that time.
    const Clock::time_point classic = Clock::now();
    benchmark::IterationCount calls = 0;
    while (calls < state.iterations() && Clock::now() - classic < std::chrono::milliseconds(500)) {
        if (extension.Initialize(nullptr, &drop.Data, nullptr) != answer) {
            state.SkipWithError("Initialize answered otherwise");
            return;
        }
        ++calls;
    }
    const Clock::duration initialize = Clock::now() - classic;
    state.counters["vs_initialize"] =
        (std::chrono::duration<double>(getState).count() / static_cast<double>(state.iterations())) /
        (std::chrono::duration<double>(initialize).count() / static_cast<double>(calls));
    state.SetLabel(deferred ? "pending" : expected == ECS_ENABLED ? "enabled" : "hidden: too long");
    ReportPerItem(state, count);
}

BENCHMARK(BM_Initialize)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InitializeByScript)
    ->Args({300, Ascii})
    ->Args({300, Accented})
    ->Args({300, Japanese})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DropListPass)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyFloor)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetState)
    ->ArgsProduct({{10, 16, 17, 100, 400, 1000, 100000}, {0, 1}})
    ->ArgNames({"items", "slow"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
