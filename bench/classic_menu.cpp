// What the classic handler's check for the package's own entry costs. The
// answer whether the package is registered on Windows 11 is found once per
// process (BM_PackagedEntryDecision: version.dll, kernel32's version block,
// the package query); after that, where no package of ours is registered,
// each menu reads it with one interlocked call (BM_ClassicMenu, Initialize
// and QueryContextMenu as every menu runs them). Where the package is
// registered on Windows 11, each Initialize also tells the selection's
// kind, parsing every path in the shell namespace (BM_SettledCheck, set
// against BM_ClassicMenu over the same files timed right after it:
// vs_classic_menu). The files exist, in a root of the bench's own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/scratch_root.h"
#include "extension/packaged_entry.h"
#include "platform/test_control.h"
#include "tests/extension/test_objects.h"

namespace {

std::string RootName;

std::string HostPath(const std::u16string& windows) {
    char host[4096] = {};
    QvTestHostPathFromWindows(reinterpret_cast<const WCHAR*>(windows.c_str()), host, sizeof(host));
    return host;
}

// count files that exist, under C:\bench, and their drop block.
class Files {
public:
    explicit Files(size_t count) {
        std::filesystem::create_directories(HostPath(u"C:\\bench"));
        for (size_t i = 0; i < count; ++i) {
            const std::string number = std::to_string(i);
            Paths.push_back(u"C:\\bench\\scan report " + std::u16string(number.begin(), number.end()) + u".pdf");
            std::ofstream(HostPath(Paths.back())) << "sample\n";
        }
        std::vector<const WCHAR*> pointers;
        for (const auto& path : Paths) pointers.push_back(reinterpret_cast<const WCHAR*>(path.c_str()));
        Block = QvTestBuildDropFiles(pointers.data(), static_cast<UINT>(pointers.size()));
    }
    ~Files() { GlobalFree(Block); }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;

    std::vector<std::u16string> Paths;
    HGLOBAL Block = nullptr;
};

struct FixedDrop {
    explicit FixedDrop(HGLOBAL block) : Data(qvtest::GlobalMedium(block, &Owner)) {}
    qvtest::ReleaseCounter Owner;
    qvtest::FixedMediumDataObject Data;
};

// Initialize and QueryContextMenu into a fresh menu: no package is
// registered, so the check adds one read of the process's answer.
bool ClassicMenuOnce(qvtest::TestExtension& extension, FixedDrop& drop) {
    if (extension.Initialize(nullptr, &drop.Data, nullptr) != S_OK) return false;
    HMENU menu = CreatePopupMenu();
    const HRESULT used = extension.QueryContextMenu(menu, 0, 1, 100, CMF_NORMAL);
    DestroyMenu(menu);
    return used == 1;
}

void BM_ClassicMenu(benchmark::State& state) {
    Files files(static_cast<size_t>(state.range(0)));
    FixedDrop drop(files.Block);
    qvtest::TestExtension extension;
    for (auto _ : state) {
        if (!ClassicMenuOnce(extension, drop)) {
            state.SkipWithError("the classic entry was not added");
            return;
        }
    }
}

void BM_SettledCheck(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Files files(static_cast<size_t>(state.range(0)));
    const SIZE_T size = GlobalSize(files.Block);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        const void* block = GlobalLock(files.Block);
        const SelectionKind kind = KindOfDropList(block, size);
        GlobalUnlock(files.Block);
        if (kind != SelectionKind::Files || !PackagedEntryCovers(22631, kind)) {
            state.SkipWithError("the files were not told as files");
            return;
        }
    }
    const Clock::duration check = Clock::now() - start;
    FixedDrop drop(files.Block);
    qvtest::TestExtension extension;
    const Clock::time_point classic = Clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        if (!ClassicMenuOnce(extension, drop)) {
            state.SkipWithError("the classic entry was not added");
            return;
        }
    }
    const Clock::duration menu = Clock::now() - classic;
    state.counters["vs_classic_menu"] =
        std::chrono::duration<double>(check).count() / std::chrono::duration<double>(menu).count();
}

// The once-per-process answer, found afresh each time, with the package
// registered for the user on Windows 11 23H2.
void BM_PackagedEntryDecision(benchmark::State& state) {
    QvTestSetWindowsBuild(22631);
    PACKAGE_ID id = {};
    id.name = const_cast<PWSTR>(PackageIdentityName);
    id.publisher = const_cast<PWSTR>(PackageIdentityPublisher);
    WCHAR family[PACKAGE_FAMILY_NAME_MAX_LENGTH + 1] = {};
    UINT32 length = PACKAGE_FAMILY_NAME_MAX_LENGTH + 1;
    PackageFamilyNameFromId(&id, &length, family);
    const std::u16string key = std::u16string(QV_TEST_PACKAGE_REPOSITORY) + u"\\Quvaro.ShellExtension_bench";
    HKEY opened = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(key.c_str()), 0, nullptr, 0, KEY_WRITE, nullptr,
                    &opened, nullptr);
    RegSetValueExW(opened, W("FamilyName"), 0, REG_SZ, reinterpret_cast<const BYTE*>(family),
                   static_cast<DWORD>(length * sizeof(WCHAR)));
    RegCloseKey(opened);
    for (auto _ : state) {
        if (FindPackagedEntryBuild() != 22631) {
            state.SkipWithError("the registered package was not found");
            break;
        }
    }
    // Gone again, so that a menu measured later in the process still has
    // no package of ours.
    RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(key.c_str()));
    QvTestSetWindowsBuild(0);
}

BENCHMARK(BM_ClassicMenu)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettledCheck)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackagedEntryDecision)->Unit(benchmark::kMicrosecond);

}  // namespace

// A root of its own, removed afterwards.
int main(int argc, char** argv) {
    return RunBenchmarksInScratchRoot(argc, argv, "qv-classic-menu-bench", RootName);
}
