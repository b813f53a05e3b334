// DragQueryFileW reading every path of a drop list in ascending order, as a
// selection's receiver does: per path, it should stay flat from 1,000 to
// 100,000 paths (no rescan from the list's start).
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
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["ns_per_path"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    GlobalUnlock(block);
    GlobalFree(block);
}
BENCHMARK(AscendingReads)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
