#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/extension/extension_fixture.h"
#include "tests/support/narrow_reading.h"

namespace {

using qvtest::ExtensionTest;
using qvtest::MakeSelection;
using qvtest::Quoted;
using qvtest::TestExtension;

const std::u16string ScannerFolder = u"C:\\Program Files (x86)\\QUVARO";
const std::u16string DefaultScanner = ScannerFolder + u"\\QV\u0394RTP.exe";

// ---- Where the scanner is looked for -----------------------------------------

enum class Lookup { Default, Answers, Fails };

// With Lookup::Default or Lookup::Fails the folder is not read, so those cases leave it empty.
struct ScannerPathCase {
    const char* name;
    Lookup lookup;
    std::u16string folder;  // what the lookup answers, for Lookup::Answers
    std::u16string expected;
    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of a
    // dump of the struct's bytes.
    friend void PrintTo(const ScannerPathCase& c, std::ostream* os) { *os << c.name; }
};

class ScannerPathTest : public ExtensionTest, public ::testing::WithParamInterface<ScannerPathCase> {};

// Lookup::Default sets nothing, so that case checks the path under the folder the test platform
// answers by itself.
TEST_P(ScannerPathTest, ComposedFromProgramFilesX86) {
    const ScannerPathCase& c = GetParam();
    if (c.lookup == Lookup::Answers) {
        QvTestSetSpecialFolder(CSIDL_PROGRAM_FILESX86, c.folder.c_str());
    } else if (c.lookup == Lookup::Fails) {
        // A null folder makes the lookup fail, which differs from an empty answer: failure gives
        // an empty scanner path, while an empty folder still gives one that starts with \QUVARO.
        QvTestSetSpecialFolder(CSIDL_PROGRAM_FILESX86, nullptr);
    }
    TestExtension extension;
    EXPECT_EQ(c.expected, extension.Scanner());
}

const std::u16string Folder241 = u"C:\\" + std::u16string(238, u'f');

INSTANTIATE_TEST_SUITE_P(Folders, ScannerPathTest,
                         ::testing::Values(ScannerPathCase{"ProgramFilesX86", Lookup::Default, u"", DefaultScanner},
                                           ScannerPathCase{"DriveRootKeepsOneBackslash", Lookup::Answers, u"D:\\",
                                                           u"D:\\QUVARO\\QV\u0394RTP.exe"},
                                           ScannerPathCase{"DoubledBackslashLosesOne", Lookup::Answers, u"C:\\Apps\\\\",
                                                           u"C:\\Apps\\\\QUVARO\\QV\u0394RTP.exe"},
                                           ScannerPathCase{"SingleBackslashBecomesEmpty", Lookup::Answers, u"\\",
                                                           u"\\QUVARO\\QV\u0394RTP.exe"},
                                           // A path of 259 characters still fits; one more is never cut but left empty.
                                           ScannerPathCase{"LongestThatFits", Lookup::Answers, Folder241,
                                                           Folder241 + u"\\QUVARO\\QV\u0394RTP.exe"},
                                           ScannerPathCase{"TooLongStaysEmpty", Lookup::Answers, Folder241 + u"g", u""},
                                           ScannerPathCase{"FailedLookupStaysEmpty", Lookup::Fails, u"", u""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the lengths other tests rely on: 40 enters the arithmetic of the longest selection, and 259
// keeps the LongestThatFits case exactly on the limit. A renamed folder or program shows up here
// first.
TEST(ScannerPathConstant, FortyCharactersUnderTheDefaultFolder) {
    EXPECT_EQ(40u, DefaultScanner.size());
    EXPECT_EQ(259u, (Folder241 + u"\\QUVARO\\QV\u0394RTP.exe").size());
}

// ---- The launch ----------------------------------------------------------------

std::string HostPath(const std::u16string& windowsPath) {
    // Both a failed conversion (length 0) and one that does not fit the buffer give an empty
    // string, never a cut path that might name some other file. Callers that create files check
    // for it.
    char buffer[4096];
    const DWORD length = QvTestHostPathFromWindows(windowsPath.c_str(), buffer, sizeof(buffer));
    return length > 0 && length < sizeof(buffer) ? std::string(buffer, length) : std::string();
}

class LaunchTest : public ExtensionTest {
protected:
    // The error_code overloads do not throw, so a failed removal cannot keep the base TearDown
    // from running. The folder is removed separately because CreateScannerFolder does not record
    // it, while Installed also covers files outside it, such as the scanner log.
    void TearDown() override {
        std::error_code ignored;
        for (const auto& file : Installed) std::filesystem::remove(file, ignored);
        std::filesystem::remove_all(HostPath(ScannerFolder), ignored);
        ExtensionTest::TearDown();
    }

    static void CreateScannerFolder() {
        const std::string folder = HostPath(ScannerFolder);
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        // Checks the result instead of the error code, so a folder that already exists is fine,
        // and an empty host path fails here.
        ASSERT_TRUE(std::filesystem::is_directory(folder));
    }

    // Puts a program at the scanner's path: a copy of `source`, or a script
    // that exits at once.
    void InstallScanner(const std::string& source = std::string()) {
        // The scanner goes to the path under the default folder, so a test that uses it must leave
        // the special folder lookup as it is.
        const std::string target = HostPath(DefaultScanner);
        ASSERT_FALSE(target.empty());
        // A failed ASSERT returns from the function it stands in and no further. The wrapper makes
        // a failure inside CreateScannerFolder end this function too, before anything is written.
        ASSERT_NO_FATAL_FAILURE(CreateScannerFolder());
        if (source.empty()) {
            std::ofstream(target) << "#!/bin/sh\nexit 0\n";
        } else {
            std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
        }
        // A file written through ofstream has no execute permission, so without this the script
        // could not be started.
        ASSERT_EQ(0, ::chmod(target.c_str(), 0755));
        Installed.push_back(target);
    }

    static void Select(TestExtension& extension, const std::vector<std::u16string>& paths) {
        auto selection = MakeSelection(paths);
        // The folder and the registry key are passed as null, so the paths come from the data
        // object alone.
        ASSERT_EQ(S_OK, extension.Initialize(nullptr, selection.get(), nullptr));
    }

    // The shell passes a menu command as a small integer in the lpVerb pointer: a value with
    // nothing above its low 16 bits is an offset, anything else is the address of a verb string.
    // Taking an integer lets tests form both kinds, and values in between that are valid as
    // neither.
    static CMINVOKECOMMANDINFO Command(ULONG_PTR verb) {
        CMINVOKECOMMANDINFO command{};
        command.cbSize = sizeof(command);
        command.lpVerb = reinterpret_cast<LPCSTR>(verb);
        command.nShow = SW_SHOWNORMAL;
        return command;
    }

    std::vector<std::string> Installed;
};

TEST_F(LaunchTest, StartsScannerElevatedWithTheParameterString) {
    InstallScanner();
    // Taken before the extension exists, so the comparison at the end covers whatever it allocated
    // in between.
    const LONG liveBefore = QvTestLiveTaskAllocations();
    TestExtension extension;
    Select(extension, {u"C:\\dl\\a -x b.txt", u"D:\\"});
    const std::u16string parameters = extension.Parameters();
    ASSERT_EQ(u" \"C:\\dl\\a -x b.txt\" \"D:\\\\\" ", parameters);

    // The caller's window, directory and show state are not passed on.
    CMINVOKECOMMANDINFO command = Command(0);
    command.hwnd = reinterpret_cast<HWND>(0x1234);
    command.lpDirectory = "C:\\Windows";
    command.nShow = SW_HIDE;
    // With every mask bit set and a size of 0 the call still has to succeed, so neither field may
    // decide whether the command runs.
    command.fMask = 0xFFFFFFFF;
    command.cbSize = 0;
    EXPECT_EQ(S_OK, extension.InvokeCommand(&command));

    ASSERT_EQ(1u, QvTestLaunchCount());
    const QvTestLaunchInfo launch = QvTestLaunchAt(0);
    EXPECT_EQ(nullptr, launch.ownerWindow);
    EXPECT_EQ(u"runas", launch.operation);
    EXPECT_EQ(DefaultScanner, launch.file);
    EXPECT_TRUE(launch.hasParameters);
    EXPECT_EQ(parameters, launch.parameters);
    EXPECT_FALSE(launch.hasDirectory);
    EXPECT_EQ(SW_SHOWNORMAL, launch.showCommand);
    EXPECT_TRUE(launch.elevated);
    EXPECT_TRUE(launch.started);
    // Split by the standard rules, the arguments are the selected paths.
    EXPECT_EQ((std::vector<std::u16string>{u"C:\\dl\\a -x b.txt", u"D:\\"}), launch.arguments);
    EXPECT_EQ(0u, QvTestWaitForLaunch(0, 60000));

    // The extension is still alive here, so the allocation count can be back at its start only if
    // InvokeCommand itself freed the string, not the destructor.
    EXPECT_FALSE(extension.HoldsParameterString());
    EXPECT_EQ(liveBefore, QvTestLiveTaskAllocations());
}

struct VerbCase {
    const char* name;
    ULONG_PTR verb;
    HRESULT expected;
};

// Only the command offset 0, with every bit from 16 up clear, is this
// extension's command; nothing else launches or releases the string.
TEST_F(LaunchTest, OnlyCommandOffsetZeroLaunches) {
    InstallScanner();
    static const char verbText[] = "QuvaroExt";
    // The refused values each get past a different careless check. 0x10000 has a zero low word,
    // and bits 32 and 63 vanish if the value is cut to 32 bits; they need a 64-bit ULONG_PTR. The
    // verb text is the name GetCommandString answers, yet it is refused as well. Offset0 stands
    // last so that its launch is still in the journal for the wait after the loop.
    const VerbCase cases[] = {
        {"Offset1", 1, E_INVALIDARG},
        {"OffsetFFFF", 0xFFFF, E_INVALIDARG},
        {"Bit16", 0x10000, E_INVALIDARG},
        {"Bit32WithOffset0", static_cast<ULONG_PTR>(1) << 32, E_INVALIDARG},
        {"Bit63WithOffset0", static_cast<ULONG_PTR>(1) << 63, E_INVALIDARG},
        {"VerbText", reinterpret_cast<ULONG_PTR>(verbText), E_INVALIDARG},
        {"Offset0", 0, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are per case, so launches of an earlier case must not stay in the
        // journal.
        QvTestClearLaunchJournal();
        TestExtension extension;
        Select(extension, {u"C:\\a"});
        CMINVOKECOMMANDINFO command = Command(c.verb);
        EXPECT_EQ(c.expected, extension.InvokeCommand(&command));
        EXPECT_EQ(c.expected == S_OK ? 1u : 0u, QvTestLaunchCount());
        EXPECT_EQ(c.expected != S_OK, extension.HoldsParameterString());
    }
    EXPECT_EQ(0u, QvTestWaitForLaunch(0, 60000));
}

// The user saying no is not an error to report: the journal holds an attempt that ended in
// ERROR_CANCELLED, yet InvokeCommand returns S_OK, unlike the failures in FailedLaunchTest.
TEST_F(LaunchTest, DeclinedElevationIsTakenAndReleasesTheString) {
    InstallScanner();
    QvTestSetElevationConsent(FALSE);
    TestExtension extension;
    Select(extension, {u"C:\\a"});
    CMINVOKECOMMANDINFO command = Command(0);
    EXPECT_EQ(S_OK, extension.InvokeCommand(&command));
    ASSERT_EQ(1u, QvTestLaunchCount());
    const QvTestLaunchInfo launch = QvTestLaunchAt(0);
    EXPECT_FALSE(launch.started);
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), launch.lastError);
    EXPECT_FALSE(extension.HoldsParameterString());
}

// The first two failures come from what is on disk, the others from an injected code with the
// program in place. The error is expected twice, as lastError in the journal and wrapped in the
// HRESULT: ERROR_ACCESS_DENIED, 5, comes back as 0x80070005.
struct FailedLaunchCase {
    const char* name;
    enum { Nothing, FolderOnly, Program } installed;
    DWORD injected;  // QvTestFailNextLaunch; 0 for none
    DWORD error;
    friend void PrintTo(const FailedLaunchCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the parameter interface alone, because TestWithParam would bring in a second
// ::testing::Test base beside the one from LaunchTest.
class FailedLaunchTest : public LaunchTest, public ::testing::WithParamInterface<FailedLaunchCase> {};

// A failed launch is reported with its error, and the string is released
// as after any launch.
TEST_P(FailedLaunchTest, ReportsTheLaunchError) {
    const FailedLaunchCase& c = GetParam();
    if (c.installed == FailedLaunchCase::Program) InstallScanner();
    if (c.installed == FailedLaunchCase::FolderOnly) CreateScannerFolder();
    TestExtension extension;
    Select(extension, {u"C:\\a"});
    QvTestFailNextLaunch(c.injected);
    CMINVOKECOMMANDINFO command = Command(0);
    EXPECT_EQ(HRESULT_FROM_WIN32(c.error), extension.InvokeCommand(&command));
    // A failed attempt is journaled too, so the count is 1 here. It stays 0 where the extension
    // refuses before it tries to launch.
    ASSERT_EQ(1u, QvTestLaunchCount());
    const QvTestLaunchInfo launch = QvTestLaunchAt(0);
    EXPECT_FALSE(launch.started);
    EXPECT_EQ(c.error, launch.lastError);
    EXPECT_FALSE(extension.HoldsParameterString());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedLaunchTest,
    ::testing::Values(
        FailedLaunchCase{"ScannerFolderMissing", FailedLaunchCase::Nothing, 0, ERROR_PATH_NOT_FOUND},
        FailedLaunchCase{"ScannerFileMissing", FailedLaunchCase::FolderOnly, 0, ERROR_FILE_NOT_FOUND},
        FailedLaunchCase{"AccessDenied", FailedLaunchCase::Program, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        FailedLaunchCase{"OutOfMemory", FailedLaunchCase::Program, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY}),
    [](const auto& info) { return std::string(info.param.name); });

// The longest selection Initialize accepts is one the scanner can be started
// with: 32,767 characters of command line with the terminator. A longer one
// is refused there, before the entry is offered.
TEST_F(LaunchTest, LongestAcceptedSelectionStarts) {
    InstallScanner();
    TestExtension extension;
    // One character goes to the terminator and 43 to the scanner path of 40 with three more
    // characters around it, which leaves 32,723 for the parameter string.
    const size_t longest = 32767 - 1 - (DefaultScanner.size() + 3);
    std::vector<std::u16string> paths;
    // Starts at 1 for the leading space. A path then costs its length plus 3, for two quotes and
    // the space after it, so the 200-character paths add 203 each. 161 of them reach 32,684.
    size_t length = 1;
    for (int i = 0; length + 203 <= longest; ++i, length += 203)
        paths.push_back(u"C:\\" + std::u16string(197, static_cast<char16_t>(u'a' + i % 26)));
    paths.push_back(u"D:\\" + std::u16string(longest - length - 3 - 3, u'z'));
    Select(extension, paths);
    ASSERT_EQ(longest, extension.Parameters().size());
    CMINVOKECOMMANDINFO command = Command(0);
    EXPECT_EQ(S_OK, extension.InvokeCommand(&command));
    ASSERT_EQ(1u, QvTestLaunchCount());
    const QvTestLaunchInfo launch = QvTestLaunchAt(0);
    EXPECT_TRUE(launch.started);
    EXPECT_EQ(paths, launch.arguments);
    EXPECT_EQ(0u, QvTestWaitForLaunch(0, 60000));

    // One letter more makes the string 32,724 long, the first length that Initialize refuses. The
    // refusal must also leave the extension without a string.
    paths.back() += u'z';
    auto selection = MakeSelection(paths);
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, selection.get(), nullptr));
    EXPECT_FALSE(extension.HoldsParameterString());
}

TEST_F(LaunchTest, WithoutParameterStringLaunchesNothing) {
    InstallScanner();
    TestExtension extension;
    CMINVOKECOMMANDINFO command = Command(0);
    EXPECT_EQ(E_UNEXPECTED, extension.InvokeCommand(&command));
    // A refused Initialize must not leave the object ready to launch, so the same command is tried
    // again after it.
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, nullptr, nullptr));
    EXPECT_EQ(E_UNEXPECTED, extension.InvokeCommand(&command));
    EXPECT_EQ(0u, QvTestLaunchCount());

    // The command ran once: the string is consumed.
    Select(extension, {u"C:\\a"});
    EXPECT_EQ(S_OK, extension.InvokeCommand(&command));
    EXPECT_EQ(E_UNEXPECTED, extension.InvokeCommand(&command));
    EXPECT_EQ(1u, QvTestLaunchCount());
    EXPECT_EQ(0u, QvTestWaitForLaunch(0, 60000));
}

struct UnqualifiedCase {
    Lookup lookup;
    std::u16string folder;
    std::u16string scanner;
};

// A scanner path that does not name its own drive would resolve against
// the host's current drive and run whatever is there elevated; an empty
// one names nothing.
TEST_F(LaunchTest, ScannerPathNotFullyQualifiedLaunchesNothing) {
    // The first two folders both give a path that starts with a backslash but names no drive, the
    // third gives a relative path, and the failed lookup gives an empty one.
    const UnqualifiedCase cases[] = {
        {Lookup::Answers, u"\\", u"\\QUVARO\\QV\u0394RTP.exe"},
        {Lookup::Answers, u"", u"\\QUVARO\\QV\u0394RTP.exe"},
        {Lookup::Answers, u"Program Files (x86)", u"Program Files (x86)\\QUVARO\\QV\u0394RTP.exe"},
        {Lookup::Fails, u"", u""},
    };
    for (const auto& c : cases) {
        // Narrowing the characters garbles the Δ, which does no harm because the text is just a
        // label in failure messages.
        SCOPED_TRACE(std::string(c.scanner.begin(), c.scanner.end()));
        QvTestSetSpecialFolder(CSIDL_PROGRAM_FILESX86, c.lookup == Lookup::Fails ? nullptr : c.folder.c_str());
        TestExtension extension;
        // The unqualified path is composed and kept as it is; the refusal comes later, in
        // InvokeCommand, with a file-not-found error and no entry in the journal.
        ASSERT_EQ(c.scanner, extension.Scanner());
        Select(extension, {u"C:\\a"});
        CMINVOKECOMMANDINFO command = Command(0);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), extension.InvokeCommand(&command));
    }
    EXPECT_EQ(0u, QvTestLaunchCount());
}

// ---- A real scanner process ------------------------------------------------------

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {  // the paths below stay in the basic plane
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The scanner parses its command line by the standard rules, so what it
// receives must be exactly the selected paths: no path split, merged or
// turned into a switch, drive roots included. So too when it reads the line
// narrow, in the ANSI code page with best fit: a path that best fit would
// split or merge is left out, and every other arrives as one argument.
TEST_F(LaunchTest, RealScannerReceivesExactlyTheSelectedPaths) {
#ifndef QV_SCANNER_FILE
    GTEST_SKIP() << "the stand-in scanner qvscanner is not built";
#else
    InstallScanner(QV_SCANNER_FILE);
    const std::string log = HostPath(u"C:\\scanner.log");
    ASSERT_FALSE(log.empty());
    Installed.push_back(log);

    const std::vector<std::u16string> passed = {
        u"D:\\",
        u"C:\\dl\\a -x b.txt",
        u"C:\\Users\\me\\My Documents",
        u"C:\\dl\\-x",
        u"\\\\server\\share\\",
        u"E:\\a\u0394\u00e9.doc",
        u"C:\\" + std::u16string(300, u'n') + u".txt",
        u"C:\\a\uFF3Cb.txt",
    };
    const std::vector<std::u16string> leftOut = {u"C:\\x\uFF02 --evil \uFF02y.txt", u"C:\\dir\uFF3C"};
    std::vector<std::u16string> selection = passed;
    selection.insert(selection.begin() + 2, leftOut.begin(), leftOut.end());
    for (const bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "read narrow" : "read in UTF-16");
        std::filesystem::remove(log);
        ASSERT_EQ(0, ::setenv("QUVARO_SCANNER_LOG", log.c_str(), 1));
        ASSERT_EQ(0, ::setenv("QVSCANNER_NARROW", narrow ? "1" : "0", 1));
        TestExtension extension;
        Select(extension, selection);
        CMINVOKECOMMANDINFO command = Command(0);
        EXPECT_EQ(S_OK, extension.InvokeCommand(&command));
        const DWORD exitCode = QvTestWaitForLaunch(0, 60000);
        QvTestClearLaunchJournal();
        ::unsetenv("QUVARO_SCANNER_LOG");
        ::unsetenv("QVSCANNER_NARROW");
        ASSERT_EQ(0u, exitCode);

        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::vector<std::string> expected = {"qvscanner " + std::to_string(passed.size()) + " elevated=1"};
        for (const auto& path : passed) expected.push_back(Utf8(narrow ? test_support::ReadNarrow(path) : path));
        EXPECT_EQ(expected, lines);
    }
#endif
}

}  // namespace
