// Windows paths and their host paths: Z: is "/", C: is the drive folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../loader/loader_test_support.h"

using loader_test::HostPath;
using loader_test::Utf8;
using loader_test::WindowsPath;

namespace {

// "{C}" in a case stands for the host folder of C:.
std::string Expand(std::string text, const std::string& driveC) {
    // The search restarts at the beginning after each replacement, so the loop ends only if driveC
    // does not itself contain "{C}".
    for (size_t at; (at = text.find("{C}")) != std::string::npos;) text.replace(at, 3, driveC);
    return text;
}

TEST(Paths, WindowsToHost) {
    const std::string driveC = HostPath(u"C:\\");
    // An empty string is how a refused path shows in the cases below, so an empty drive folder
    // would make every later comparison on C: meaningless.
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
    };
    for (const auto& c : cases) EXPECT_EQ(HostPath(c.windows), Expand(c.host, driveC)) << Utf8(c.windows);
}

TEST(Paths, HostToWindows) {
    const std::string driveC = HostPath(u"C:\\");
    // With a drive folder of /r/drive_c this gives Z:\r\drive_cx\y. Matching the folder as a bare
    // text prefix would wrongly put that file on C:.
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
    // Both sides are turned into UTF-8 so that a failure prints readable text.
    for (const auto& c : cases) EXPECT_EQ(Utf8(WindowsPath(Expand(c.host, driveC))), Utf8(c.windows)) << c.host;
}

TEST(Paths, RelativePathsFollowTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(HostPath(u"sub\\f.txt"), std::string(cwd) + "/sub/f.txt");
    EXPECT_EQ(WindowsPath("sub/f.txt"), WindowsPath(std::string(cwd) + "/sub/f.txt"));
}

TEST(Paths, ShortBufferGetsTheSizeNeededAndNothingWritten) {
    // Five marks and the terminator fill the buffer, so any byte written by the refused call would
    // show.
    char host[6] = "#####";
    EXPECT_EQ(QvTestHostPathFromWindows(u"Z:\\tmp\\abc", host, sizeof host), 9u);  // "/tmp/abc" + terminator
    EXPECT_EQ(std::string(host), "#####");
    EXPECT_EQ(QvTestHostPathFromWindows(u"Z:\\tmp\\abc", host, 0), 9u);
    WCHAR windows[4] = {u'#', 0};
    // Sizes count characters, not bytes: Z:\tmp is 6 plus the terminator. An answer above the size
    // passed in means nothing was stored.
    EXPECT_EQ(QvTestWindowsPathFromHost("/tmp", windows, 4), 7u);
    EXPECT_EQ(windows[0], u'#');
    // 0 is kept for failure, so it cannot be mistaken for a needed size, which includes the
    // terminator.
    EXPECT_EQ(QvTestHostPathFromWindows(nullptr, host, sizeof host), 0u);
}

}  // namespace
