// Windows paths and their host paths: Z: is "/", C: is the drive folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../loader/loader_test_support.h"
#include "tests/support/processes.h"

using loader_test::HostPath;
using loader_test::Utf8;
using loader_test::WindowsPath;

namespace {

// "{C}" in a case stands for the host folder of C:.
std::string Expand(std::string text, const std::string& driveC) {
    for (size_t at; (at = text.find("{C}")) != std::string::npos;) text.replace(at, 3, driveC);
    return text;
}

TEST(Paths, WindowsToHost) {
    const std::string driveC = HostPath(u"C:\\");
    ASSERT_FALSE(driveC.empty());
    EXPECT_TRUE(std::filesystem::is_directory(driveC));
    const struct {
        std::u16string windows;
        std::string host;
    } cases[] = {
        {u"Z:\\tmp\\a.txt", "/tmp/a.txt"},
        {u"z:/tmp//a.txt", "/tmp/a.txt"},
        {u"Z:\\", "/"},
        {u"Z:\\a\\.\\b\\..\\c\\", "/a/c"},
        {u"Z:\\..\\..\\etc", "/etc"},
        {u"\\\\?\\Z:\\tmp", "/tmp"},
        {u"C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe", "{C}/Program Files (x86)/QUVARO/QV\xCE\x94RTP.exe"},
        {u"c:\\..\\..\\outside", "{C}/outside"},
        {u"Q:\\x", ""},
        {u"\\\\server\\share\\x", ""},
        {u"Z:\\a|b", ""},
        {u"Z:\\a\\b:stream", ""},
        {u"", ""},
        // As Windows normalises: ".." never above the drive, a folder's one
        // trailing dot and the last name's dots and spaces dropped.
        {u"C:\\..\\Users", "{C}/Users"},
        {u"C:\\a.\\b", "{C}/a/b"},
        {u"C:\\x\\file. . ", "{C}/x/file"},
        // A \\?\ path is taken as it stands: mapped only when it is normal.
        {u"\\\\?\\C:\\Users", "{C}/Users"},
        {u"\\\\?\\C:\\..\\Users", ""},
        {u"\\\\?\\Z:\\tmp/a", ""},
        {u"\\\\?\\Z:\\tmp\\a.", ""},
        {u"\\\\?\\UNC\\server\\share", ""},
        {u"\\\\?\\GLOBALROOT\\Device", ""},
        {u"\\\\.\\C:\\x", ""},
        // Device names are no files.
        {u"C:\\dir\\CON", ""},
        {u"Z:\\tmp\\nul.txt", ""},
        {u"Z:\\tmp\\lpt1", ""},
        {u"Z:\\tmp\\COM10", "/tmp/COM10"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostPath(c.windows), Expand(c.host, driveC)) << Utf8(c.windows);
}

TEST(Paths, HostToWindows) {
    const std::string driveC = HostPath(u"C:\\");
    std::string sibling = "Z:" + driveC + "x\\y";
    for (auto& c : sibling)
        if (c == '/') c = '\\';
    const struct {
        std::string host;
        std::u16string windows;
    } cases[] = {
        {"/tmp/x", u"Z:\\tmp\\x"},
        {"/", u"Z:\\"},
        {"/a/../b/./c", u"Z:\\b\\c"},
        {"{C}", u"C:\\"},
        {"{C}/dir/f.txt", u"C:\\dir\\f.txt"},
        {"{C}x/y", qvp::FromUtf8(sibling)},  // a sibling of the drive folder is no part of C:
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8(WindowsPath(Expand(c.host, driveC))), Utf8(c.windows)) << c.host;
}

// A host name that cannot be written as a Windows name naming that file
// alone is refused with its reason, never mapped to a neighbour.
TEST(Paths, HostNamesWindowsCannotWriteAreRefusedWithTheirReason) {
    const std::string driveC = HostPath(u"C:\\");
    const struct {
        std::string host;
        const char* reason;
    } cases[] = {
        {"/tmp/q/a\\b.txt", "\"a\\b.txt\" holds \"\\\""},
        {"{C}/Users/a\\b", "\"a\\b\" holds \"\\\""},
        {"/tmp/a:b", "holds \":\""},
        {"/tmp/what?", "holds \"?\""},
        {"/tmp/say \"hi\"", "holds \"\"\""},
        {"/tmp/a|b", "holds \"|\""},
        {"/tmp/tab\there", "control character"},
        {"/tmp/trailing.", "ends in a dot or a space"},
        {"/tmp/trailing ", "ends in a dot or a space"},
        {"/tmp/con.txt", "device CON"},
        {"/tmp/Aux", "device AUX"},
        {"/tmp/\xC3(", "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const std::string host = Expand(c.host, driveC);
        WCHAR buffer[4096];
        SetLastError(0);
        EXPECT_EQ(QvTestWindowsPathFromHost(host.c_str(), buffer, 4096), 0u) << host;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << host;
        EXPECT_NE(std::string(QvTestPathMappingFailure()).find(c.reason), std::string::npos)
            << host << ": " << QvTestPathMappingFailure();
    }
    // The names above the drive's top are the host's, not Windows'.
    EXPECT_EQ(Utf8(WindowsPath(driveC + "/ok.txt")), "C:\\ok.txt");
    EXPECT_STREQ(QvTestPathMappingFailure(), "") << "a success clears the reason";
}

TEST(Paths, RefusedWindowsPathsSayWhy) {
    const struct {
        std::u16string windows;
        const char* reason;
    } cases[] = {
        {u"\\\\?\\UNC\\server\\share", "network share"},
        {u"\\\\server\\share", "network share"},
        {u"Q:\\x", "no drive this platform maps"},
        {u"\\\\?\\C:\\..\\Users", "taken as it stands"},
        {u"Z:\\a|b", "holds \"|\""},
        {u"C:\\dir\\nul", "device NUL"},
    };
    for (const auto& c : cases) {
        char buffer[4096];
        SetLastError(0);
        EXPECT_EQ(QvTestHostPathFromWindows(c.windows.c_str(), buffer, sizeof buffer), 0u) << Utf8(c.windows);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME)) << Utf8(c.windows);
        EXPECT_NE(std::string(QvTestPathMappingFailure()).find(c.reason), std::string::npos)
            << Utf8(c.windows) << ": " << QvTestPathMappingFailure();
    }
}

// A \\?\UNC path is a share wherever the process runs, never a folder
// under the working directory.
TEST(Paths, AUncPathIsNeverResolvedAgainstTheWorkingFolder) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const test_support::ScratchFolder folder("qv-paths");
    std::filesystem::create_directories(folder.path() / "UNC/server/share");
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    const std::string mapped = HostPath(u"\\\\?\\UNC\\server\\share");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(mapped, "");
}

// The scanner's mapping: the same one, for a root the caller has not
// attached, which it neither attaches nor creates anything in.
TEST(Paths, TheMappingOfAnotherRootAttachesNothing) {
    const test_support::ScratchFolder folder("qv-paths");
    const std::string root = folder.path().string();
    auto map = [&](const char* rootDirectory, const std::u16string& windows) {
        char buffer[4096];
        const DWORD n = QvTestHostPathFromWindowsInRoot(rootDirectory, windows.c_str(), buffer, sizeof buffer);
        return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
    };
    EXPECT_EQ(map(root.c_str(), u"C:\\..\\Users"), root + "/drive_c/Users");
    EXPECT_EQ(map(root.c_str(), u"\\\\?\\C:\\Users"), root + "/drive_c/Users");
    EXPECT_EQ(map(root.c_str(), u"Z:\\tmp"), "/tmp");
    EXPECT_EQ(map(root.c_str(), u"\\\\?\\C:\\..\\Users"), "");
    EXPECT_EQ(map(nullptr, u"C:\\Users"), "") << "no root: C: is not mapped";
    EXPECT_EQ(map("", u"Z:\\tmp"), "/tmp");
    EXPECT_FALSE(std::filesystem::exists(root + "/drive_c"));
}

// Names compare as NTFS compares them: a name in another case finds the
// stored one, in any script; two stored names that differ only in case are
// refused, never taken for one another; a name no file has stays as typed.
TEST(Paths, NamesMatchTheStoredNameInAnyCase) {
    const test_support::ScratchFolder folder("qv-paths");
    namespace fs = std::filesystem;
    const fs::path base = folder.path();
    fs::create_directories(base / "Mixed Case" / "\xC3\x84rger");
    std::ofstream(base / "Mixed Case" / "a.txt") << "a";
    fs::create_directories(base / "twins" / "dup");
    fs::create_directories(base / "twins" / "DUP");
    std::u16string z = u"Z:" + qvp::FromUtf8(base.string());
    for (auto& c : z)
        if (c == u'/') c = u'\\';
    const std::string b = base.string();
    const struct {
        std::u16string windows;
        std::string host;  // "" when refused
    } cases[] = {
        {z + u"\\Mixed Case\\a.txt", b + "/Mixed Case/a.txt"},
        {z + u"\\mixed case\\A.TXT", b + "/Mixed Case/a.txt"},
        {z + u"\\MIXED CASE\\\u00E4RGER", b + "/Mixed Case/\xC3\x84rger"},
        {z + u"\\MIXED CASE\\New.txt", b + "/Mixed Case/New.txt"},
        {z + u"\\MIXED CASE\\none\\Deeper", b + "/Mixed Case/none/Deeper"},
        {z + u"\\TWINS\\dup", b + "/twins/dup"},
        {z + u"\\TWINS\\DUP", b + "/twins/DUP"},
        {z + u"\\twins\\Dup", ""},
        {z + u"\\twins\\dUP\\x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HostPath(c.windows), c.host) << Utf8(c.windows);
    char buffer[4096];
    EXPECT_EQ(QvTestHostPathFromWindows((z + u"\\twins\\Dup").c_str(), buffer, sizeof buffer), 0u);
    const std::string reason = QvTestPathMappingFailure();
    EXPECT_NE(reason.find("\"DUP\", \"dup\""), std::string::npos) << reason;
    EXPECT_NE(reason.find("differ only in case"), std::string::npos) << reason;
}

TEST(Paths, RelativePathsFollowTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(HostPath(u"sub\\f.txt"), std::string(cwd) + "/sub/f.txt");
    EXPECT_EQ(WindowsPath("sub/f.txt"), WindowsPath(std::string(cwd) + "/sub/f.txt"));
}

TEST(Paths, ShortBufferGetsTheSizeNeededAndNothingWritten) {
    char host[6] = "#####";
    EXPECT_EQ(QvTestHostPathFromWindows(u"Z:\\tmp\\abc", host, sizeof host), 9u);  // "/tmp/abc" + terminator
    EXPECT_EQ(std::string(host), "#####");
    EXPECT_EQ(QvTestHostPathFromWindows(u"Z:\\tmp\\abc", host, 0), 9u);
    WCHAR windows[4] = {u'#', 0};
    EXPECT_EQ(QvTestWindowsPathFromHost("/tmp", windows, 4), 7u);
    EXPECT_EQ(windows[0], u'#');
    EXPECT_EQ(QvTestHostPathFromWindows(nullptr, host, sizeof host), 0u);
}

}  // namespace
