// Shared pieces of the server frame's tests: the module loaded through the
// platform loader with its real exports, and small helpers for COM pointers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/test_control.h"
#include "tests/support/live_counts.h"

namespace qvtest {

// {8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}, spelled out so the tests do not
// borrow the module's own constant.
inline constexpr GUID ExtensionClassId = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};

// A value no successful lookup leaves behind, to show that a failure nulls
// the caller's pointer.
inline void* const Sentinel = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5EED));

// Owns one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : Object(object) {}
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* Get() const { return Object; }
    T* operator->() const { return Object; }
    explicit operator bool() const { return Object != nullptr; }
    void** Out() {
        Reset();
        return reinterpret_cast<void**>(&Object);
    }
    // The count the final Release answered, or 0 when nothing was held.
    ULONG Reset() {
        ULONG count = 0;
        if (Object != nullptr) count = Object->Release();
        Object = nullptr;
        return count;
    }

private:
    T* Object = nullptr;
};

// The module file under test: the host build's QuvaroExt.so, or the Windows
// build's QuvaroExt.dll, loaded by the stand-in's PE loader.
enum class ModuleBuild { Host, Windows };
// Named in test names as the suffix names the run.
inline void PrintTo(ModuleBuild build, std::ostream* out) { *out << (build == ModuleBuild::Host ? "So" : "Dll"); }

inline const char* ModuleFile(ModuleBuild build) {
    return build == ModuleBuild::Host ? QV_MODULE_FILE : QV_WINDOWS_DLL_FILE;
}

inline std::string ModuleBuildName(const ::testing::TestParamInfo<ModuleBuild>& info) {
    return info.param == ModuleBuild::Host ? "So" : "Dll";
}

// Why the DLL runs of a suite are skipped, or "" when the DLL is there.
inline std::string MissingDllReason() {
    const std::string dll = QV_WINDOWS_DLL_FILE;
    if (dll.empty()) return "QV_WINDOWS_DLL is not set: configure with the path of a built QuvaroExt.dll";
    if (access(dll.c_str(), R_OK) != 0)
        return dll + " is not built: the DLL runs need the mingw-w64 cross build (cmake --preset windows)";
    return "";
}

// Every suite that drives the module through its exports runs once per build.
#define QV_INSTANTIATE_FOR_BOTH_MODULES(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(Modules, suite, ::testing::Values(ModuleBuild::Host, ModuleBuild::Windows), \
                             ModuleBuildName)

inline std::u16string WindowsPathOf(const char* hostPath) {
    WCHAR path[1024] = {};
    DWORD length = QvTestWindowsPathFromHost(hostPath, path, 1024);
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, 1024u);
    return std::u16string(reinterpret_cast<const char16_t*>(path));
}

// Where the extension starts the scanner.
inline constexpr WCHAR ScannerWindowsPath[] = W("C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe");

// What the shell does when the user chooses the classic entry:
// InvokeCommand of command offset 0, shown normally.
inline HRESULT InvokeFirstCommand(IContextMenu* menu) {
    CMINVOKECOMMANDINFO invoke = {};
    invoke.cbSize = sizeof(invoke);
    invoke.lpVerb = MAKEINTRESOURCEA(0);
    invoke.nShow = SW_SHOWNORMAL;
    return menu->InvokeCommand(&invoke);
}

// Puts a scanner that exits at once at the scanner's path; the host path it
// went to is answered through `scanner`.
inline void InstallQuietScanner(std::filesystem::path& scanner) {
    char host[4096] = {};
    const DWORD length = QvTestHostPathFromWindows(ScannerWindowsPath, host, sizeof(host));
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof(host));
    scanner = host;
    std::filesystem::create_directories(scanner.parent_path());
    std::ofstream(scanner) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(0, chmod(scanner.c_str(), 0755));
}

inline void RemoveScanner(const std::filesystem::path& scanner) {
    std::error_code ignored;
    std::filesystem::remove(scanner, ignored);
}

inline void ResetPlatform() {
    QvTestResetKernelState();
    QvTestResetLoaderState();
    QvTestResetShellState();
}

// Every test loads the module afresh (its statics are rebuilt on each load)
// and unloads it at the end; what the test made must all be gone then.
class LoadedModuleTest : public ::testing::TestWithParam<ModuleBuild> {
protected:
    typedef BOOL(WINAPI* DllMainFunction)(HINSTANCE, DWORD, LPVOID);
    typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);
    typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFunction)();

    // The test's thread plays one of Explorer's, a single-threaded apartment.
    void SetUp() override {
        ResetPlatform();
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        Live = test_support::LiveCounts::Now();
        if (IsDll()) {
            const std::string missing = MissingDllReason();
            if (!missing.empty()) GTEST_SKIP() << missing;
        }
        Load();
    }
    void TearDown() override {
        Unload();
        using test_support::LiveCounts;
        test_support::ExpectCountsBack(Live, {&LiveCounts::TaskAllocations, &LiveCounts::CriticalSections,
                                              &LiveCounts::ImageHeapBlocks, &LiveCounts::KernelHandles});
        CoUninitialize();
        ResetPlatform();
    }

    bool IsDll() const { return GetParam() == ModuleBuild::Windows; }
    const char* ModuleHostFile() const { return ModuleFile(GetParam()); }
    std::u16string ModuleWindowsPath() const { return WindowsPathOf(ModuleHostFile()); }

    void Load() {
        std::u16string path = ModuleWindowsPath();
        Module = LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str()));
        ASSERT_NE(nullptr, Module) << "LoadLibraryW failed: " << GetLastError();
        Main = IsDll() ? ImageEntryPoint() : Export<DllMainFunction>("DllMain");
        GetClassObject = Export<GetClassObjectFunction>("DllGetClassObject");
        CanUnloadNow = Export<CanUnloadNowFunction>("DllCanUnloadNow");
        ASSERT_NE(nullptr, Main);
        ASSERT_NE(nullptr, GetClassObject);
        ASSERT_NE(nullptr, CanUnloadNow);
    }
    void Unload() {
        if (Module != nullptr) {
            EXPECT_TRUE(FreeLibrary(Module));
        }
        Module = nullptr;
        Main = nullptr;
        GetClassObject = nullptr;
        CanUnloadNow = nullptr;
    }

    // The DLL exports no DllMain: Windows calls it through the image's entry
    // point (the module's own, which calls DllMain), read here from the
    // mapped PE headers.
    DllMainFunction ImageEntryPoint() const {
        const auto* base = reinterpret_cast<const uint8_t*>(Module);
        uint32_t peOffset = 0, entry = 0;
        std::memcpy(&peOffset, base + 0x3C, 4);
        std::memcpy(&entry, base + peOffset + 24 + 16, 4);  // optional header's AddressOfEntryPoint
        return entry != 0 ? reinterpret_cast<DllMainFunction>(const_cast<uint8_t*>(base) + entry) : nullptr;
    }

    // An export by name; void(*)() is the generic function pointer type.
    template <class Function>
    Function Export(const char* name) {
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(Module, name)));
    }

    // The class object of the extension's class.
    void GetFactory(Ref<IClassFactory>& factory) {
        ASSERT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IClassFactory, factory.Out()));
        ASSERT_TRUE(factory);
    }

    HMODULE Module = nullptr;
    DllMainFunction Main = nullptr;
    GetClassObjectFunction GetClassObject = nullptr;
    CanUnloadNowFunction CanUnloadNow = nullptr;
    test_support::LiveCounts Live;
};

// A loaded module with a scanner that starts and ends at once where the
// entries look for it, and an empty launch journal around each test; the
// scanners a test started have ended before the next test removes it.
class ScannerModuleTest : public LoadedModuleTest {
protected:
    void SetUp() override {
        LoadedModuleTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        InstallQuietScanner(Scanner);
        QvTestClearLaunchJournal();
    }
    void TearDown() override {
        for (ULONG i = 0; i < QvTestLaunchCount(); ++i) QvTestWaitForLaunch(i, 10000);
        QvTestClearLaunchJournal();
        RemoveScanner(Scanner);
        LoadedModuleTest::TearDown();
    }

    std::filesystem::path Scanner;
};

}  // namespace qvtest
