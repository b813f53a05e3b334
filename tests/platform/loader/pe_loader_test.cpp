// The PE loader against small cross-built DLLs: relocation, exports by name,
// by ordinal and forwarded, an import by ordinal from a second DLL, TLS
// callbacks and thread notifications, module services, resources, refused
// imports, malformed files and the fault report.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "loader_test_support.h"

using loader_test::WindowsPath;

namespace {

typedef int(WINAPI* IntFunction)();
typedef LONG(WINAPI* CountFunction)(DWORD reason);
typedef int(WINAPI* CrashFunction)(volatile int* where);
typedef void*(WINAPI* AddressFunction)();

constexpr uintptr_t kPreferredBase = 0x300000000;  // the fixture's link-time base

std::string FixtureFile(const char* name) {
    return std::string(QV_PE_FIXTURE_DIR) + "/" + name;
}

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PeLoader : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(QV_PE_FIXTURE_DIR).empty())
            GTEST_SKIP() << "the mingw-w64 cross compiler is not installed: no PE fixture was built";
        QvTestResetLoaderState();
    }
    void TearDown() override {
        for (HMODULE m : loaded_) EXPECT_TRUE(FreeLibrary(m));
        for (const auto& f : files_) std::filesystem::remove(f);
    }

    HMODULE Load(const std::string& hostPath, DWORD flags = 0) {
        std::u16string path = WindowsPath(hostPath);
        HMODULE m = LoadLibraryExW(path.c_str(), nullptr, flags);
        if (m != nullptr) loaded_.push_back(m);
        return m;
    }
    void Free(HMODULE m) {
        loaded_.erase(std::find(loaded_.begin(), loaded_.end(), m));
        EXPECT_TRUE(FreeLibrary(m));
    }
    template <class F>
    static F Export(HMODULE m, LPCSTR name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    }
    // A copy of the fixture with `patch` applied, in a file of its own.
    std::string PatchedCopy(const char* name, void (*patch)(std::vector<char>&)) {
        std::vector<char> bytes = ReadAll(FixtureFile("pe_fixture.dll"));
        patch(bytes);
        std::string path = std::string("/tmp/qv-pe-") + std::to_string(getpid()) + "-" + name + ".dll";
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        files_.push_back(path);
        return path;
    }

    std::vector<HMODULE> loaded_;
    std::vector<std::string> files_;
};

uint32_t PeOffset(const std::vector<char>& b) {
    uint32_t at;
    std::memcpy(&at, b.data() + 0x3C, 4);
    return at;
}

TEST_F(PeLoader, AnotherBaseRelocatesEveryAddressAndBindsTheOrdinalImport) {
    // Something else holds the preferred base, so the image must move. (Under
    // AddressSanitizer its shadow memory already holds that range.)
    void* blocker = mmap(reinterpret_cast<void*>(kPreferredBase), 1 << 20, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    if (blocker != MAP_FAILED) munmap(blocker, 1 << 20);
    ASSERT_NE(nullptr, m) << GetLastError();
    EXPECT_NE(kPreferredBase, reinterpret_cast<uintptr_t>(m));
    EXPECT_EQ(256, Export<IntFunction>(m, "FixtureTableMatches")());
    EXPECT_EQ(7007, Export<IntFunction>(m, "FixtureBaseValue")()) << "BaseValue, imported by ordinal 7";
}

TEST_F(PeLoader, ExportsByNameByOrdinalAndForwarded) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto secret = Export<IntFunction>(m, MAKEINTRESOURCEA(9));
    ASSERT_NE(nullptr, secret);
    EXPECT_EQ(4242, secret());
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(m, "FixtureSecret")) << "exported by ordinal only";
    EXPECT_EQ(DWORD(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, GetProcAddress(m, MAKEINTRESOURCEA(100)));
    EXPECT_EQ(nullptr, GetProcAddress(m, "fixturetablematches")) << "names compare exactly";

    // FixtureLastError forwards to KERNEL32.GetLastError: the stand-in's own.
    auto forwarded = Export<IntFunction>(m, "FixtureLastError");
    EXPECT_EQ(reinterpret_cast<void*>(&GetLastError), reinterpret_cast<void*>(forwarded));
    SetLastError(1234);
    EXPECT_EQ(1234, forwarded());
}

TEST_F(PeLoader, TlsCallbacksAndEntryPointSeeTheProcessAndEachThread) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto tls = Export<CountFunction>(m, "FixtureTlsCalls");
    auto entry = Export<CountFunction>(m, "FixtureEntryCalls");
    EXPECT_EQ(1, tls(DLL_PROCESS_ATTACH));
    EXPECT_EQ(1, entry(DLL_PROCESS_ATTACH));
    EXPECT_EQ(0, tls(DLL_THREAD_ATTACH)) << "the loading thread has only the process attach";

    // As on Windows, an image with a TLS directory keeps its notifications.
    EXPECT_FALSE(DisableThreadLibraryCalls(m));
    std::thread([] { EXPECT_NE(0u, GetCurrentThreadId()); }).join();
    EXPECT_EQ(1, tls(DLL_THREAD_ATTACH));
    EXPECT_EQ(1, tls(DLL_THREAD_DETACH));
    EXPECT_EQ(1, entry(DLL_THREAD_ATTACH));
    EXPECT_EQ(1, entry(DLL_THREAD_DETACH));
    EXPECT_EQ(2, QvTestThreadNotifications(m));
}

TEST_F(PeLoader, EachThreadHasItsEnvironmentBlockThroughGs) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto teb = Export<IntFunction>(m, "FixtureTebLooksRight");
    EXPECT_EQ(1, teb()) << "the loading thread";
    int other = 0;
    std::thread([&] {
        GetCurrentThreadId();  // its first call into the stand-in
        other = teb();
    }).join();
    EXPECT_EQ(1, other) << "another thread, with its own stack";
}

TEST_F(PeLoader, TheImageIsAModuleWithItsPathAndItsDependency) {
    const std::string file = FixtureFile("pe_fixture.dll");
    HMODULE m = Load(file);
    ASSERT_NE(nullptr, m) << GetLastError();
    WCHAR path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(m, path, MAX_PATH), 0u);
    EXPECT_EQ(WindowsPath(file), std::u16string(path));

    HMODULE fromCode = nullptr;
    void* code = Export<AddressFunction>(m, "FixtureCodeAddress")();
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCWSTR>(code), &fromCode));
    EXPECT_EQ(m, fromCode);
    EXPECT_EQ(m, GetModuleHandleW(u"PE_FIXTURE.DLL"));
    HMODULE base = GetModuleHandleW(u"pe_base.dll");
    EXPECT_NE(nullptr, base) << "loaded for the fixture's import";

    HMODULE again = Load(file);
    EXPECT_EQ(m, again);
    EXPECT_EQ(2, QvTestLoadedModuleRefCount(m));
    Free(again);
    Free(m);
    EXPECT_EQ(0, QvTestLoadedModuleRefCount(m));
    EXPECT_EQ(nullptr, GetModuleHandleW(u"pe_base.dll")) << "the dependency went with it";
    EXPECT_EQ(0u, GetModuleFileNameW(m, path, MAX_PATH));
}

TEST_F(PeLoader, ResourcesComeFromTheImageAndFromADataFile) {
    for (DWORD flags : {DWORD{0}, DWORD{LOAD_LIBRARY_AS_DATAFILE}}) {
        HMODULE m = Load(FixtureFile("pe_fixture.dll"), flags);
        ASSERT_NE(nullptr, m) << GetLastError();
        HRSRC found = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
        ASSERT_NE(nullptr, found) << flags;
        ASSERT_EQ(13u, SizeofResource(m, found));
        EXPECT_STREQ("fixture data", static_cast<const char*>(LockResource(LoadResource(m, found))));
        EXPECT_EQ(nullptr, FindResourceW(m, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(10)));
        EXPECT_EQ(DWORD(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
    }
    // A data file binds nothing, so an unservable import does not matter.
    HMODULE data = Load(FixtureFile("pe_missing.dll"), LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(nullptr, GetProcAddress(data, "MissingBeep"));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(PeLoader, AnUnservedImportFailsTheLoadAndIsNamed) {
    struct Case {
        const char* File;
        DWORD Error;
        const char* Named;
    };
    const Case cases[] = {
        {"pe_missing.dll", ERROR_PROC_NOT_FOUND, "Beep could not be located in the dynamic link library KERNEL32.dll"},
        {"pe_nodll.dll", ERROR_MOD_NOT_FOUND, "qv_no_such.dll was not found"},
        // System DLLs serve only what they export, not whatever the
        // stand-in's library holds.
        {"pe_cxxsym.dll", ERROR_PROC_NOT_FOUND,
         "_ZNKSt5ctypeIcE8do_widenEc could not be located in the dynamic link library KERNEL32.dll"},
        {"pe_wrongdll.dll", ERROR_PROC_NOT_FOUND, "GetLastError could not be located in the dynamic link library USER32.dll"},
        // A dependency that is found but refuses answers its own error.
        {"pe_needs_missing.dll", ERROR_PROC_NOT_FOUND, "pe_missing.dll was found but did not load (error 127)"},
        {"pe_needs_initfail.dll", ERROR_DLL_INIT_FAILED, "pe_initfail.dll was found but did not load (error 1114)"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(nullptr, Load(FixtureFile(c.File))) << c.File;
        EXPECT_EQ(c.Error, GetLastError()) << c.File;
        EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find(c.Named)) << c.File;
        EXPECT_EQ(nullptr, GetModuleHandleW(WindowsPath(FixtureFile(c.File)).c_str())) << "nothing stays loaded";
    }
    EXPECT_EQ(nullptr, GetModuleHandleW(u"pe_initfail.dll")) << "the refused dependency was unloaded";
    EXPECT_EQ(nullptr, GetModuleHandleW(u"pe_missing.dll"));
}

TEST_F(PeLoader, MalformedImagesAreRefused) {
    struct Case {
        const char* Name;
        void (*Patch)(std::vector<char>&);
        const char* Why;  // on stderr, after "not a valid image: "
    };
    const Case cases[] = {
        {"not-a-pe", [](std::vector<char>& b) { std::memcpy(b.data() + PeOffset(b), "XX\0\0", 4); }, nullptr},
        {"pe32", [](std::vector<char>& b) { b[PeOffset(b) + 24] = 0x0B, b[PeOffset(b) + 25] = 0x01; },
         "a 32-bit image (PE32, x86): its code cannot run in a 64-bit process"},
        {"i386", [](std::vector<char>& b) { b[PeOffset(b) + 4] = 0x4C, b[PeOffset(b) + 5] = 0x01; }, "a 32-bit image"},
        {"arm64", [](std::vector<char>& b) { b[PeOffset(b) + 4] = 0x64, b[PeOffset(b) + 5] = char(0xAA); },
         "an image for another machine than x86-64"},
        {"truncated", [](std::vector<char>& b) { b.resize(b.size() / 2); }, "a section's data lies outside the file"},
        {"headers-only", [](std::vector<char>& b) { b.resize(PeOffset(b) + 64); }, "its optional header"},
        {"section-table-past-the-file", [](std::vector<char>& b) { b[PeOffset(b) + 6] = char(0xFF), b[PeOffset(b) + 7] = 0x7F; },
         "its section table"},
        {"lfanew-past-the-file", [](std::vector<char>& b) { uint32_t far = 0x7FFFFFF0; std::memcpy(b.data() + 0x3C, &far, 4); },
         nullptr},
        {"image-size-zero", [](std::vector<char>& b) { std::memset(b.data() + PeOffset(b) + 24 + 56, 0, 4); },
         "its image size is 0"},
    };
    for (const Case& c : cases) {
        std::string file = PatchedCopy(c.Name, c.Patch);
        for (DWORD flags : {DWORD{0}, DWORD{LOAD_LIBRARY_AS_DATAFILE}}) {
            SetLastError(0);
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(nullptr, Load(file, flags)) << c.Name << " flags " << flags;
            EXPECT_EQ(DWORD(ERROR_BAD_EXE_FORMAT), GetLastError()) << c.Name << " flags " << flags;
            const std::string said = ::testing::internal::GetCapturedStderr();
            // A file without a PE signature is no image at all: nothing to explain.
            if (c.Why != nullptr) {
                EXPECT_NE(std::string::npos, said.find(std::string("not a valid image: ") + c.Why))
                    << c.Name << " flags " << flags << ": " << said;
            }
        }
    }
}

TEST_F(PeLoader, TheCRuntimeFollowsMsvcrtThroughAWindowsVaList) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    ::testing::internal::CaptureStderr();
    const int printed = Export<IntFunction>(m, "FixturePrint")();
    const std::string text = ::testing::internal::GetCapturedStderr();
    const std::string line = "[-7|-8|4294967295|-9000000000|123456789abc|narrow|wide| 3.14|q|ab  |%]\n";
    EXPECT_EQ(line + "[fputs]\n[fwrite]\n", text);
    EXPECT_EQ(int(line.size()), printed) << "vfprintf answers the bytes written";
}

TEST_F(PeLoader, AFaultInsideTheImageNamesItsOffsetAndNearestExport) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto crash = Export<CrashFunction>(m, "FixtureCrash");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(crash(nullptr), "pe_fixture.dll: signal 11 at image offset 0x[0-9a-f]+ \\(FixtureCrash\\+0x[0-9a-f]+\\)");
}

TEST_F(PeLoader, AnExceptionRaisedInsideTheImageEndsTheProcessNamingTheCall) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto raise = Export<void(WINAPI*)()>(m, "FixtureRaise");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raise(), ::testing::ExitedWithCode(3), "RaiseException called: exceptions thrown inside a PE image");
}

}  // namespace
