// DragQueryFileW reading every path of a drop list by index, in ascending
// order, as a receiver that reads the selection path by path does. The
// stand-in walks the list from its start on each call, as nothing on Windows
// promises more, so the cost per path grows with the list: this is what a
// per-index reader of the selection would pay, and why Initialize reads the
// list in one pass instead. The count query is one walk of the list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/test_control.h"

namespace {

HGLOBAL BuildSelection(size_t count) {
    std::vector<std::u16string> paths;
    for (size_t i = 0; i < count; ++i)
        paths.push_back(u"C:\\Users\\user\\Documents\\Projects\\2026\\report " +
                        std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u".pdf");
    std::vector<const WCHAR*> list;
    for (const auto& p : paths) list.push_back(p.c_str());
    return QvTestBuildDropFiles(list.data(), static_cast<UINT>(list.size()));
}

void PerPath(benchmark::State& state, size_t count) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
    state.counters["ns_per_path"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void AscendingReads(benchmark::State& state) {
    const auto count = static_cast<UINT>(state.range(0));
    HGLOBAL block = BuildSelection(count);
    auto drop = static_cast<HDROP>(GlobalLock(block));
    WCHAR buffer[MAX_PATH];
    for (auto _ : state) {
        const UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < n; ++i) {
            const UINT length = DragQueryFileW(drop, i, nullptr, 0);
            benchmark::DoNotOptimize(DragQueryFileW(drop, i, buffer, length + 1));
        }
        benchmark::ClobberMemory();
    }
    PerPath(state, count);
    GlobalUnlock(block);
    GlobalFree(block);
}
// Quadratic: 100,000 paths would take minutes.
BENCHMARK(AscendingReads)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void CountQuery(benchmark::State& state) {
    const auto count = static_cast<UINT>(state.range(0));
    HGLOBAL block = BuildSelection(count);
    auto drop = static_cast<HDROP>(GlobalLock(block));
    for (auto _ : state) {
        benchmark::DoNotOptimize(DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0));
    }
    PerPath(state, count);
    GlobalUnlock(block);
    GlobalFree(block);
}
BENCHMARK(CountQuery)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
