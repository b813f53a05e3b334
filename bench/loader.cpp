// The cost of a load: LoadLibraryW and FreeLibrary of QuvaroExt.dll under
// the stand-in's PE loader, beside the same of QuvaroExt.so through dlopen.
// The goal is the DLL within 1.5x of the .so.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/test_control.h"
#include "platform/win32.h"

namespace {

std::u16string WindowsPath(const std::string& hostPath) {
    WCHAR buffer[4096];
    DWORD n = QvTestWindowsPathFromHost(hostPath.c_str(), buffer, 4096);
    return n < 4096 ? std::u16string(buffer, n) : std::u16string();
}

void LoadAndFree(benchmark::State& state, const std::string& file) {
    if (!std::filesystem::exists(file)) {
        state.SkipWithError(("not built: " + file).c_str());
        return;
    }
    const std::u16string path = WindowsPath(file);
    for (auto _ : state) {
        HMODULE module = LoadLibraryW(path.c_str());
        if (module == nullptr) {
            state.SkipWithError("the module did not load");
            return;
        }
        benchmark::DoNotOptimize(module);
        FreeLibrary(module);
    }
}

void BM_LoadFreeSo(benchmark::State& state) {
    LoadAndFree(state, QV_MODULE_FILE);
}
void BM_LoadFreeDll(benchmark::State& state) {
    LoadAndFree(state, QV_WINDOWS_DLL_FILE);
}

BENCHMARK(BM_LoadFreeSo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadFreeDll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
