// The menu entry's texts loaded from the module's string table at each call,
// against today's constants: QueryContextMenu of the classic entry and
// GetTitle of the Explorer command, through the loaded QuvaroExt.so (and
// QuvaroExt.dll when it is built), in US English (found first), Japanese
// and Hungarian (which the table lacks: the search runs to the neutral
// block). Each is reported beside the same work with the constant text,
// timed for as many calls right after: vs_constant is the loaded time over
// the constant's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/test_control.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr GUID kExtensionClass = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};
constexpr GUID kCommandClass = {0x77BD104D, 0x036E, 0x454D, {0x81, 0x63, 0x75, 0xD3, 0x2A, 0xE4, 0x3A, 0x61}};
constexpr WCHAR kConstantText[] = W("Scan With Quvaro");
const WCHAR* const kLanguages[] = {W("en-US"), W("ja-JP"), W("hu-HU")};

// One build of the module, loaded for the benchmark's run, with one object
// of each entry.
class LoadedEntries {
public:
    explicit LoadedEntries(const char* hostFile) {
        if (hostFile[0] == 0 || access(hostFile, R_OK) != 0) return;
        WCHAR path[4096];
        if (QvTestWindowsPathFromHost(hostFile, path, 4096) == 0) return;
        Module = LoadLibraryW(path);
        if (Module == nullptr) return;
        typedef HRESULT(STDAPICALLTYPE * GetClassObject)(REFCLSID, REFIID, LPVOID*);
        auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void (*)()>(GetProcAddress(Module, "DllGetClassObject")));
        IClassFactory* factory = nullptr;
        if (get == nullptr || get(kExtensionClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) return;
        factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&Menu));
        factory->Release();
        factory = nullptr;
        if (get(kCommandClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) return;
        factory->CreateInstance(nullptr, IID_IExplorerCommand, reinterpret_cast<void**>(&Command));
        factory->Release();
    }
    ~LoadedEntries() {
        if (Menu != nullptr) Menu->Release();
        if (Command != nullptr) Command->Release();
        if (Module != nullptr) FreeLibrary(Module);
    }
    LoadedEntries(const LoadedEntries&) = delete;
    LoadedEntries& operator=(const LoadedEntries&) = delete;

    HMODULE Module = nullptr;
    IContextMenu* Menu = nullptr;
    IExplorerCommand* Command = nullptr;
};

const char* ModuleOf(const benchmark::State& state) {
    return state.range(0) == 0 ? QV_MODULE_FILE : QV_WINDOWS_DLL_FILE;
}

void ReportRatio(benchmark::State& state, Clock::duration loaded, Clock::duration constant) {
    state.counters["vs_constant"] = std::chrono::duration<double>(loaded).count() /
                                    std::chrono::duration<double>(constant).count();
    QvTestResetLoaderState();
}

// Explorer's menu for one right-click: a new popup, the entry, the popup
// destroyed; beside it today's work, the constant text and the bitmap.
void BM_QueryContextMenu(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        LoadedEntries entries(ModuleOf(state));
        if (entries.Menu == nullptr) {
            state.SkipWithError("the module is not built");
        } else {
            QvTestSetUILanguage(QvTestUserUILanguage, kLanguages[state.range(1)]);
            HBITMAP bitmap = CreateBitmap(13, 13, 1, 32, nullptr);
            const Clock::time_point start = Clock::now();
            for (auto _ : state) {
                HMENU popup = CreatePopupMenu();
                benchmark::DoNotOptimize(entries.Menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL));
                DestroyMenu(popup);
            }
            const Clock::duration loaded = Clock::now() - start;
            const Clock::time_point constant = Clock::now();
            for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
                HMENU popup = CreatePopupMenu();
                InsertMenuW(popup, 0, MF_BYPOSITION | MF_STRING, 100, kConstantText);
                SetMenuItemBitmaps(popup, 100, MF_BYCOMMAND, bitmap, nullptr);
                DestroyMenu(popup);
            }
            ReportRatio(state, loaded, Clock::now() - constant);
            DeleteObject(bitmap);
        }
    }
    CoUninitialize();
}

// The command's title, handed out and freed as Explorer does; beside it
// today's copy of the constant.
void BM_GetTitle(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        LoadedEntries entries(ModuleOf(state));
        if (entries.Command == nullptr) {
            state.SkipWithError("the module is not built");
        } else {
            QvTestSetUILanguage(QvTestUserUILanguage, kLanguages[state.range(1)]);
            const Clock::time_point start = Clock::now();
            for (auto _ : state) {
                LPWSTR title = nullptr;
                benchmark::DoNotOptimize(entries.Command->GetTitle(nullptr, &title));
                CoTaskMemFree(title);
            }
            const Clock::duration loaded = Clock::now() - start;
            const Clock::time_point constant = Clock::now();
            for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
                auto* title = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof kConstantText));
                std::memcpy(title, kConstantText, sizeof kConstantText);
                benchmark::DoNotOptimize(title);
                CoTaskMemFree(title);
            }
            ReportRatio(state, loaded, Clock::now() - constant);
        }
    }
    CoUninitialize();
}

// range(0): 0 the .so, 1 the DLL; range(1): en-US, ja-JP, hu-HU.
BENCHMARK(BM_QueryContextMenu)->ArgsProduct({{0, 1}, {0, 1, 2}})->ArgNames({"dll", "language"});
BENCHMARK(BM_GetTitle)->ArgsProduct({{0, 1}, {0, 1, 2}})->ArgNames({"dll", "language"});

}  // namespace

BENCHMARK_MAIN();
