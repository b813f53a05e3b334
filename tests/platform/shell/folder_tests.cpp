// SHGetSpecialFolderPathW: the default folders and their test control.
#include <sys/stat.h>

#include <string>

#include "shell_test_support.h"

namespace {

using shell_test::Text;

using FolderTest = shell_test::ShellTest;

// The folder's text, or "(failed)" with the buffer checked untouched.
std::u16string Folder(int csidl, BOOL create = FALSE) {
    // The call takes no buffer length, so the caller must always give it room for MAX_PATH
    // characters.
    WCHAR buffer[MAX_PATH];
    // The "#" mark tells an untouched buffer from one that a failed call emptied.
    buffer[0] = u'#';
    buffer[1] = 0;
    if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, create)) {
        EXPECT_EQ(Text(buffer), u"#") << "a failed lookup writes nothing";
        return u"(failed)";
    }
    return Text(buffer);
}

TEST_F(FolderTest, ProgramFilesX86AndItsTestControl) {
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"C:\\Program Files (x86)");
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86 | CSIDL_FLAG_DONT_VERIFY), u"C:\\Program Files (x86)");
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES), u"C:\\Program Files");
    EXPECT_EQ(Folder(0x00FF), u"(failed)") << "a folder the stand-in does not know";
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, nullptr, CSIDL_PROGRAM_FILESX86, FALSE));

    // An override holds for later lookups of that folder until it is replaced or reset, so the
    // steps below build on each other: a path is answered, null makes the lookup fail.
    QvTestSetSpecialFolder(CSIDL_PROGRAM_FILESX86, W("D:\\"));
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"D:\\");
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES), u"C:\\Program Files") << "other folders keep their answer";
    QvTestSetSpecialFolder(CSIDL_PROGRAM_FILESX86, nullptr);
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"(failed)");
    // Three characters plus MAX_PATH (260) more make 263, which cannot fit a 260-character buffer
    // even before the terminator.
    const std::u16string tooLong = u"C:\\" + std::u16string(MAX_PATH, u'x');
    QvTestSetSpecialFolder(CSIDL_PROGRAM_FILESX86, tooLong.c_str());
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"(failed)") << "the answer must fit MAX_PATH";

    QvTestResetShellState();
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), u"C:\\Program Files (x86)");
}

TEST_F(FolderTest, CreateMakesTheFolderOnItsMappedDrive) {
    QvTestSetSpecialFolder(CSIDL_APPDATA, W("C:\\Users\\user\\shell test\\new folder"));
    char host[4096];
    // The host path can be had before the folder exists, which lets stat look at the disk on its
    // own, apart from what the lookup answers.
    ASSERT_GT(QvTestHostPathFromWindows(W("C:\\Users\\user\\shell test\\new folder"), host, sizeof host), 0u);
    struct stat info {};
    ASSERT_NE(::stat(host, &info), 0) << "starts missing";
    EXPECT_EQ(Folder(CSIDL_APPDATA), u"C:\\Users\\user\\shell test\\new folder") << "without create: no check";
    EXPECT_NE(::stat(host, &info), 0);
    // Here creation is asked for by the flag in the folder number, with the BOOL left FALSE; the
    // last check of this test uses the BOOL instead.
    EXPECT_EQ(Folder(CSIDL_APPDATA | CSIDL_FLAG_CREATE), u"C:\\Users\\user\\shell test\\new folder");
    EXPECT_EQ(::stat(host, &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    ::rmdir(host);

    QvTestSetSpecialFolder(CSIDL_APPDATA, W("Q:\\unmapped"));
    EXPECT_EQ(Folder(CSIDL_APPDATA, TRUE), u"(failed)") << "a folder that cannot be made";
}

}  // namespace
