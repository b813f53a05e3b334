// Shared pieces of the fault sweeps: the module loaded afresh for every run
// through the platform loader, the stand-in's live counts that no run may
// change, the answers a failing road may give, and the registry as the
// registration leaves it beside another product's keys.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "platform/test_control.h"
#include "tests/registrar/registry_fixture.h"
#include "tests/server/registration_fixture.h"
#include "tests/server/server_fixture.h"
#include "tests/support/live_counts.h"

namespace qvtest {

// The store's write failure; the stand-in answers it for a registry file
// that cannot be written.

// Everything a run may take from the stand-in and must give back.
using test_support::LiveCounts;

// The answers a road may give when a platform call fails under it; a
// Win32 error injected into the registry may also come back as its HRESULT.
inline bool AllowedAnswer(HRESULT hr, LONG injected = ERROR_SUCCESS) {
    switch (hr) {
        case S_OK:
        case S_FALSE:
        case E_OUTOFMEMORY:
        case E_ACCESSDENIED:
        case E_INVALIDARG:
        case E_UNEXPECTED:
        case DISP_E_EXCEPTION:
        case DISP_E_TYPEMISMATCH:
        case DISP_E_OVERFLOW:
            return true;
        default:
            return injected != ERROR_SUCCESS && hr == HRESULT_FROM_WIN32(injected);
    }
}

// One kind of counted, failable platform call.
struct CallSite {
    const char* Name;
    ULONG (*Calls)();
    void (*Fail)(ULONG n);
};

inline void PrintTo(const CallSite& site, std::ostream* out) { *out << site.Name; }

inline const CallSite kCallSites[] = {
    {"task allocation", QvTestTaskAllocationCalls, QvTestFailTaskAllocation},
    {"GlobalLock", QvTestGlobalLockCalls, QvTestFailGlobalLock},
    {"LoadBitmapW", QvTestLoadBitmapCalls, QvTestFailLoadBitmap},
    // FindResourceW, LoadResource, SizeofResource, LoadStringW: the strings,
    // the bitmap and the registration script.
    {"resource call", QvTestResourceCalls, [](ULONG n) { QvTestFailResourceCall(n, ERROR_OUTOFMEMORY); }},
};

inline void CancelAllFaults() {
    for (const CallSite& site : kCallSites) site.Fail(0);
    QvTestFailRegistryCall(0, nullptr, ERROR_SUCCESS);
}

inline const ModuleBuild kBothBuilds[] = {ModuleBuild::Host, ModuleBuild::Windows};

// A case's name with the build it runs on.
inline std::string WithBuildName(const std::string& name, ModuleBuild build) {
    return name + (build == ModuleBuild::Host ? "_So" : "_Dll");
}

// The name of a sweep of one call site on one build: the site's letters and
// digits.
inline std::string SiteCaseName(const ::testing::TestParamInfo<std::tuple<CallSite, ModuleBuild>>& info) {
    std::string name;
    for (const char* c = std::get<0>(info.param).Name; *c != 0; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return WithBuildName(name, std::get<1>(info.param));
}

// Every test starts from the clean platform and gives back what it took;
// each run inside it loads the module, runs its road and unloads it again.
class SweepTest : public ::testing::Test {
protected:
    typedef HRESULT(STDAPICALLTYPE* ExportFunction)();

    // Build is set before this runs; the DLL's runs skip while it is not built.
    void SetUp() override {
        if (Build == ModuleBuild::Windows) {
            const std::string missing = MissingDllReason();
            if (!missing.empty()) GTEST_SKIP() << missing;
        }
        ResetPlatform();
        QvTestResetRegistry();
        Baseline = LiveCounts::Now();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        CancelAllFaults();
        LiveCounts now = LiveCounts::Now();
        now.RegistryHandles -= RefusedCloses;
        EXPECT_EQ(Baseline, now) << "left open by the test";
        QvTestResetRegistry();
        ResetPlatform();
    }

    // Loads the module of Build, runs road with the module's exports at
    // hand, and unloads it; the road's failures are its own assertions.
    void WithModule(const std::function<void(HMODULE)>& road) {
        const std::u16string path = WindowsPathOf(ModuleFile(Build));
        HMODULE module = LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str()));
        ASSERT_NE(nullptr, module) << "LoadLibraryW failed: " << GetLastError();
        road(module);
        CancelAllFaults();
        EXPECT_TRUE(FreeLibrary(module));
    }

    // Runs a road once without a fault, to count the site's calls, then once
    // with each of them failed in turn; every run gives back what it took.
    // road(k) fails the site's k-th call (0: none) and answers how many of
    // the site's calls it made.
    void SweepEachCall(const CallSite& site, const std::function<ULONG(ULONG)>& road) {
        const ULONG sites = road(0);
        ASSERT_FALSE(HasFailure()) << "the road without a fault";
        EXPECT_GT(sites, 0u) << "the road makes no " << site.Name;
        EXPECT_EQ(Baseline, LiveCounts::Now());
        for (ULONG k = 1; k <= sites; ++k) {
            SCOPED_TRACE(std::string(site.Name) + " #" + std::to_string(k) + " of " + std::to_string(sites));
            const LiveCounts before = LiveCounts::Now();
            EXPECT_GE(road(k), k) << "the failed call was reached";
            EXPECT_EQ(before, LiveCounts::Now()) << "left open";
            if (HasFailure()) return;  // one broken run says enough
        }
    }

    template <class Function>
    static Function Export(HMODULE module, const char* name) {
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }

    // Calls one export or interface operation; an exception out of it is a
    // failure of the run, reported as E_FAIL (which no road may answer).
    static HRESULT Guarded(const char* what, const std::function<HRESULT()>& call) {
        try {
            return call();
        } catch (...) {
            ADD_FAILURE() << "exception out of " << what;
            return E_FAIL;
        }
    }

    ModuleBuild Build = ModuleBuild::Host;
    LiveCounts Baseline;
    // Registry handles the stand-in kept open because a fault refused their
    // close: no caller can give those back.
    LONG RefusedCloses = 0;
};

// ---- registration --------------------------------------------------------


// The keys registration adds and unregistration removes, in the order the
// unregistration deletes them (a key's subkeys before the key).
inline constexpr const WCHAR* kExtensionKeys[] = {
    W("CLSID\\{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}\\InprocServer32"),
    W("CLSID\\{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}"),
    W("Folder\\shellex\\ContextMenuHandlers\\QuvaroExt"),
    W("AllFilesystemObjects\\shellex\\ContextMenuHandlers\\QuvaroExt"),
};
inline constexpr size_t kExtensionKeyCount = sizeof(kExtensionKeys) / sizeof(kExtensionKeys[0]);

// Another product's keys beside the extension's, which no run may touch.
inline constexpr const WCHAR* kOtherKeys[] = {
    W("CLSID\\{00000000-1111-2222-3333-444444444444}"),
    W("Folder\\shellex\\ContextMenuHandlers\\Other"),
};

inline void SeedOtherProduct() {
    SeedKey(HKEY_CLASSES_ROOT, kOtherKeys[0], {{W(""), W("Other Class")}});
    SeedKey(HKEY_CLASSES_ROOT, W("CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32"),
            {{W(""), W("C:\\Other\\other.dll")}, {W("ThreadingModel"), W("Both")}});
    SeedKey(HKEY_CLASSES_ROOT, kOtherKeys[1], {{W(""), W("{00000000-1111-2222-3333-444444444444}")}});
}

inline std::string OtherProductTree() {
    std::string out;
    for (const WCHAR* key : kOtherKeys) out += DumpTree(HKEY_CLASSES_ROOT, key);
    return out;
}

inline bool ApprovedValuePresent() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    LONG result = RegQueryValueExW(key, kApprovedName, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

// Which of the extension's keys exist, one bit per key of kExtensionKeys.
inline unsigned ExtensionKeysPresent() {
    unsigned present = 0;
    for (size_t i = 0; i < kExtensionKeyCount; ++i)
        if (KeyExists(HKEY_CLASSES_ROOT, kExtensionKeys[i])) present |= 1u << i;
    return present;
}

}  // namespace qvtest
