// The system DLLs the stand-in serves, as modules: found by name and by
// their System32 path, their exports through GetProcAddress, and their
// file version from the Windows release the stand-in plays; and a file's
// own version block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_control.h"
#include "tests/platform/loader/loader_test_support.h"

namespace {

using loader_test::WindowsPath;

// Checks the system DLLs as modules and the version data read from them and from a fixture file.
// Module lookups must give one stable handle per DLL, with exports kept to that DLL's own list.
// The version tests go through FixedInfo, which makes the size, read and query calls in order and
// hands back the block for further queries. The Windows build played is shared state, so the test
// that changes it sets it back.
TEST(SystemDlls, LoadedByNameOrSystem32PathServingTheirOwnTable) {
    HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
    ASSERT_NE(nullptr, kernel32) << "kernel32 is in every process";
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(kernel32) % 0x10000) << "on the allocation granularity";
    // Case does not matter, and a name without an extension is taken as a .dll; the .exe lookup
    // below shows that another extension is not ignored.
    for (const char16_t* name : {u"KERNEL32", u"Kernel32.DLL", u"C:\\Windows\\System32\\kernel32.dll",
                                 u"c:\\windows\\system32\\KERNEL32.dll"})
        EXPECT_EQ(kernel32, GetModuleHandleW(name)) << std::u16string(name).size();
    EXPECT_EQ(nullptr, GetModuleHandleW(u"C:\\Windows\\kernel32.dll")) << "only System32 holds it";
    EXPECT_EQ(nullptr, GetModuleHandleW(u"kernel32.exe"));

    // Each DLL serves the names of its own list, and no other.
    EXPECT_EQ(reinterpret_cast<void*>(&GetPackagesByPackageFamily),
              reinterpret_cast<void*>(GetProcAddress(kernel32, "GetPackagesByPackageFamily")));
    // VerQueryValueW does exist, but not in kernel32's list, so a lookup across all served DLLs
    // would wrongly find it.
    EXPECT_EQ(nullptr, GetProcAddress(kernel32, "VerQueryValueW"));
    EXPECT_EQ(DWORD(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, GetProcAddress(kernel32, MAKEINTRESOURCEA(1))) << "no ordinals";

    WCHAR path[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(kernel32, path, MAX_PATH));
    EXPECT_EQ(std::u16string(u"C:\\Windows\\System32\\kernel32.dll"), std::u16string(path));
    // The handle came from GetModuleHandleW, which adds no reference, yet the call succeeds and
    // the module stays.
    EXPECT_TRUE(FreeLibrary(kernel32));
    EXPECT_EQ(kernel32, GetModuleHandleW(u"kernel32.dll")) << "never unloaded";
}

TEST(SystemDlls, VersionDllFromSystem32) {
    // Loading as a data file needs a file to map, so the name alone is not enough here, though the
    // System32 search below finds the same DLL.
    EXPECT_EQ(nullptr, LoadLibraryExW(u"version.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE))
        << "the stand-in's DLLs have no file";
    EXPECT_EQ(nullptr, LoadLibraryExW(u"QuvaroExt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    EXPECT_EQ(DWORD(ERROR_MOD_NOT_FOUND), GetLastError()) << "System32 holds only the served DLLs";
    HMODULE version = LoadLibraryExW(u"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, version);
    EXPECT_EQ(version, GetModuleHandleW(u"VERSION"));
    EXPECT_NE(nullptr, GetProcAddress(version, "GetFileVersionInfoW"));
    EXPECT_EQ(nullptr, GetProcAddress(version, "GetPackagesByPackageFamily"));
    EXPECT_TRUE(FreeLibrary(version));
}

// The fixed part of file's version block through the three calls.
bool FixedInfo(const char16_t* file, VS_FIXEDFILEINFO& fixed, std::vector<BYTE>& block) {
    // Starts at 1 so that the check for 0 proves the call wrote it.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeW(file, &handle);
    EXPECT_EQ(0u, handle);
    if (size == 0) return false;
    // A non-zero filler keeps bytes the read did not write from passing as zeros.
    block.assign(size, 0xCC);
    if (!GetFileVersionInfoW(file, 0, size, block.data())) return false;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), u"\\", &value, &length)) return false;
    EXPECT_EQ(sizeof(VS_FIXEDFILEINFO), length);
    // value points into block, so the structure is copied out; the caller keeps block alive for
    // its own queries.
    fixed = *static_cast<VS_FIXEDFILEINFO*>(value);
    return true;
}

// kernel32's version is the release played: 10.0.BUILD.0.
TEST(SystemDlls, Kernel32VersionIsTheWindowsBuildPlayed) {
    for (DWORD build : {19045u, 22000u, 22621u, 22631u}) {
        QvTestSetWindowsBuild(build);
        for (const char16_t* name : {u"kernel32.dll", u"C:\\Windows\\System32\\kernel32.dll"}) {
            VS_FIXEDFILEINFO fixed{};
            std::vector<BYTE> block;
            ASSERT_TRUE(FixedInfo(name, fixed, block)) << build;
            EXPECT_EQ(DWORD(VS_FFI_SIGNATURE), fixed.dwSignature);
            EXPECT_EQ(10u, HIWORD(fixed.dwFileVersionMS));
            EXPECT_EQ(0u, LOWORD(fixed.dwFileVersionMS));
            // The four parts of a version fill two DWORDs, high word first. For 10.0.22621.0, 10
            // and 0 are in MS, and 22621 is the high word of LS.
            EXPECT_EQ(build, HIWORD(fixed.dwFileVersionLS));
            EXPECT_EQ(DWORD(VFT_DLL), fixed.dwFileType);
            void* text = nullptr;
            UINT length = 0;
            // The key joins language 0409 and code page 04b0, which is 1200 in decimal.
            ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &text, &length));
            const std::string number = std::to_string(build);
            const std::u16string expected = u"10.0." + std::u16string(number.begin(), number.end()) + u".0";
            EXPECT_EQ(expected, std::u16string(static_cast<const char16_t*>(text)));
            // For build 22621 the text "10.0.22621.0" has 12 characters, so the length is 13.
            EXPECT_EQ(expected.size() + 1, length) << "characters, the terminator included";
        }
    }
    // 0 goes back to the default build, so later tests do not see the last one set here.
    QvTestSetWindowsBuild(0);
    EXPECT_EQ(DWORD(QV_TEST_DEFAULT_WINDOWS_BUILD), QvTestWindowsBuild());
}

TEST(SystemDlls, AFilesOwnVersionBlockAndItsValues) {
    const std::u16string file = WindowsPath(QV_LOADER_VERSION_FIXTURE);
    VS_FIXEDFILEINFO fixed{};
    std::vector<BYTE> block;
    ASSERT_TRUE(FixedInfo(file.c_str(), fixed, block));
    // High word 3 and low word 14; with the line below the version reads 3.14.159.2653.
    EXPECT_EQ(0x0003000Eu, fixed.dwFileVersionMS);
    EXPECT_EQ(DWORD(159u << 16 | 2653u), fixed.dwFileVersionLS);

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
    // For this binary value the length is in bytes, two WORDs, while text values count characters.
    ASSERT_EQ(4u, length) << "bytes";
    EXPECT_EQ(0x0409, static_cast<const WORD*>(value)[0]);
    EXPECT_EQ(1200, static_cast<const WORD*>(value)[1]);
    // Key names match in any case: the same path is spelled differently here and in the kernel32
    // test.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\stringfileinfo\\040904B0\\companyname", &value, &length));
    EXPECT_EQ(std::u16string(u"Fixture Company"), std::u16string(static_cast<const char16_t*>(value)));

    // The last path is a node that exists, as the company name was found under it, but asking for
    // it alone still fails.
    for (const char16_t* missing : {u"\\StringFileInfo\\040904b0\\ProductName", u"\\Nothing", u"\\StringFileInfo"}) {
        // Both outputs start non-zero so that the checks show a failed query clears them.
        value = &length;
        length = 7;
        EXPECT_FALSE(VerQueryValueW(block.data(), missing, &value, &length));
        EXPECT_EQ(nullptr, value);
        EXPECT_EQ(0u, length);
    }

    // A file without a version block, and no file.
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(WindowsPath(QV_LOADER_RESOURCE_FIXTURE).c_str(), nullptr));
    // The two errors keep a file that lacks a version block apart from a file that does not exist.
    EXPECT_EQ(DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND), GetLastError());
    EXPECT_EQ(0u, GetFileVersionInfoSizeW(u"C:\\no such file.dll", nullptr));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
    // A short buffer gets the block's first bytes.
    std::vector<BYTE> part(8, 0);
    // Truncation counts as success, so a caller has to pass the full size to get a complete block.
    EXPECT_TRUE(GetFileVersionInfoW(file.c_str(), 0, 8, part.data()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), block.begin()));
}

}  // namespace
