// 10,000 cycles of what a host does to show one menu with the module and
// unload it again (LoadLibraryW, DllGetClassObject, CreateInstance, Release,
// DllCanUnloadNow, FreeLibrary), on QuvaroExt.so and on QuvaroExt.dll: the
// time of a cycle, and what the cycles leave behind, which must be nothing.
// Counters: heap_left (host heap bytes in use), image_heap_left (bytes the
// DLL holds from the C runtime it imports), image_blocks_left, handles_left
// (kernel handles), task_blocks_left; each over all 10,000 cycles.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "tests/server/load_cycle.h"

namespace {

constexpr int kCycles = 10000;

void LoadCycles(benchmark::State& state, const char* file) {
    WCHAR path[1024] = {};
    const DWORD length = QvTestWindowsPathFromHost(file, path, 1024);
    if (file[0] == 0 || access(file, R_OK) != 0 || length == 0 || length >= 1024) {
        state.SkipWithError((std::string(file) + " is not built").c_str());
        return;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Lasting state of the stand-in and the dynamic linker is set up by the
    // first cycles and by the figures' first reading (see load_cycle_tests.cpp).
    qvtest::ProcessFigures::Now();
    for (int i = 0; i < 10; ++i) qvtest::LoadCycle(path);
    const qvtest::ProcessFigures before = qvtest::ProcessFigures::Now();
    for (auto _ : state) {
        if (const char* failed = qvtest::LoadCycle(path)) {
            state.SkipWithError(failed);
            break;
        }
    }
    const qvtest::ProcessFigures after = qvtest::ProcessFigures::Now();
    state.counters["heap_left"] = static_cast<double>(after.HostHeapBytes - before.HostHeapBytes);
    state.counters["image_heap_left"] = static_cast<double>(after.CrtBytes - before.CrtBytes);
    state.counters["image_blocks_left"] = after.Counts.ImageHeapBlocks - before.Counts.ImageHeapBlocks;
    state.counters["handles_left"] = after.Counts.KernelHandles - before.Counts.KernelHandles;
    state.counters["task_blocks_left"] = after.Counts.TaskAllocations - before.Counts.TaskAllocations;
    CoUninitialize();
}

BENCHMARK_CAPTURE(LoadCycles, So, QV_MODULE_FILE)->Iterations(kCycles)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LoadCycles, Dll, QV_WINDOWS_DLL_FILE)->Iterations(kCycles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
