// What the DLL's hardening does once the loader has it: the cookie it runs
// with, and the guard on the indirect calls it makes. The DLL alone: the
// host module is built by the host's toolchain, without either.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

constexpr ULONGLONG kDefaultCookie = 0x00002B992DDFA232ULL;
// The stand-in's exit status for a fast fail (the low byte of 0xC0000409).
constexpr int kFastFailStatus = 9;

// Fields of the mapped image's load configuration, read as a debugger
// reads them: from the PE headers the image carries.
struct LoadConfig {
    ULONGLONG SecurityCookie = 0, CheckPointer = 0, DispatchPointer = 0, FunctionCount = 0;
};
LoadConfig LoadConfigOf(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    uint32_t pe = 0, rva = 0;
    std::memcpy(&pe, base + 0x3C, 4);
    std::memcpy(&rva, base + pe + 24 + 112 + 10 * 8, 4);  // data directory 10
    LoadConfig config;
    if (rva == 0) return config;
    std::memcpy(&config.SecurityCookie, base + rva + 0x58, 8);
    std::memcpy(&config.CheckPointer, base + rva + 0x70, 8);
    std::memcpy(&config.DispatchPointer, base + rva + 0x78, 8);
    std::memcpy(&config.FunctionCount, base + rva + 0x88, 8);
    return config;
}
ULONGLONG At(ULONGLONG address) {
    ULONGLONG value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
    return value;
}

class HardenedDll : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = MissingDllReason();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ResetPlatform();
        Path = WindowsPathOf(QV_WINDOWS_DLL_FILE);
    }
    void TearDown() override { ResetPlatform(); }
    LPCWSTR DllPath() const { return reinterpret_cast<LPCWSTR>(Path.c_str()); }
    std::u16string Path;
};

// The cookie a fresh process runs the DLL with, under the loader's policy.
ULONGLONG CookieOfAProcess(LPCWSTR dll, DWORD policy) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        QvTestSetLoaderCookiePolicy(policy);
        ULONGLONG cookie = 0;
        if (HMODULE module = LoadLibraryW(dll)) {
            const LoadConfig config = LoadConfigOf(module);
            if (config.SecurityCookie != 0) cookie = At(config.SecurityCookie);
        }
        _exit(write(fds[1], &cookie, sizeof cookie) == sizeof cookie ? 0 : 1);
    }
    close(fds[1]);
    ULONGLONG cookie = 0;
    if (read(fds[0], &cookie, sizeof cookie) != sizeof cookie) cookie = 0;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return cookie;
}

TEST_F(HardenedDll, TheCookieIsMadeAtLoadWhetherOrNotTheLoaderReplacesIt) {
    for (DWORD policy : {DWORD{QV_TEST_COOKIE_REPLACE}, DWORD{QV_TEST_COOKIE_LEAVE}}) {
        SCOPED_TRACE(policy == QV_TEST_COOKIE_REPLACE ? "a loader that replaces the cookie"
                                                      : "a loader that leaves it to the entry point");
        const ULONGLONG first = CookieOfAProcess(DllPath(), policy);
        const ULONGLONG second = CookieOfAProcess(DllPath(), policy);
        for (ULONGLONG cookie : {first, second}) {
            EXPECT_NE(0u, cookie);
            EXPECT_NE(kDefaultCookie, cookie);
            EXPECT_EQ(0u, cookie >> 48) << std::hex << cookie << ": the upper 16 bits stay clear";
        }
        EXPECT_NE(first, second) << "each process its own cookie";
    }
}

TEST_F(HardenedDll, TheLoaderArmsTheGuardItsLoadConfigNames) {
    HMODULE module = LoadLibraryW(DllPath());
    ASSERT_NE(nullptr, module);
    const LoadConfig config = LoadConfigOf(module);
    EXPECT_GT(config.FunctionCount, 0u);
    ASSERT_NE(0u, config.DispatchPointer);
    // Both pointers now lead out of the image, to the loader's own check.
    const auto base = reinterpret_cast<ULONGLONG>(module);
    for (ULONGLONG pointer : {config.CheckPointer, config.DispatchPointer}) {
        const ULONGLONG target = At(pointer);
        EXPECT_TRUE(target < base || target >= base + 0x1000000) << std::hex << target;
    }
    EXPECT_TRUE(FreeLibrary(module));
}

// A data object whose every method is an address inside the DLL that is no
// function's start: the first call Initialize makes through it is stopped
// by the guard, before any code runs there.
TEST_F(HardenedDll, AnIndirectCallToAnAddressThatIsNoFunctionEndsTheProcess) {
    auto stopped = [this] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        HMODULE module = LoadLibraryW(DllPath());
        ASSERT_NE(nullptr, module);
        auto getClassObject = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*)>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
        ASSERT_NE(nullptr, getClassObject);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(S_OK, getClassObject(ExtensionClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
        IShellExtInit* init = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)));
        void* inside = reinterpret_cast<uint8_t*>(reinterpret_cast<void*>(getClassObject)) + 1;
        void* table[16];
        for (void*& slot : table) slot = inside;
        void* object = table;  // its first word is its table
        init->Initialize(nullptr, reinterpret_cast<IDataObject*>(&object), nullptr);
        std::fprintf(stderr, "the call went through\n");
        std::exit(0);
    };
    EXPECT_EXIT(stopped(), ::testing::ExitedWithCode(kFastFailStatus),
                "QuvaroExt.dll: fast fail 10 \\(FAST_FAIL_GUARD_ICALL_CHECK_FAILURE\\)");
}

}  // namespace
}  // namespace qvtest
