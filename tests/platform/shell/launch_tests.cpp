// ShellExecuteW: argument splitting, drive mapping, elevation consent, the
// command-line limit, the launch journal and real child processes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell_test_support.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::u16string>;

// Failure is reported with EXPECT because gtest's fatal assertions return without a value and so
// need a void function.
std::u16string WindowsPath(const std::string& host) {
    WCHAR buffer[4096];
    EXPECT_GT(QvTestWindowsPathFromHost(host.c_str(), buffer, 4096), 0u);
    return std::u16string(buffer);
}

// Turns a failed mapping into an empty string, so a caller that builds a path from it gets an
// empty path and no test failure at this point.
std::string HostPath(const std::u16string& windows) {
    char buffer[4096];
    return QvTestHostPathFromWindows(windows.c_str(), buffer, sizeof buffer) > 0 ? std::string(buffer) : "";
}

std::string Utf8(const std::u16string& text) {
    // Three bytes per UTF-16 unit is the worst case for UTF-8: a single unit takes up to three, a
    // surrogate pair four for its two. The extra byte keeps the buffer non-empty for empty text,
    // since an output size of 0 would turn the call into a size query.
    std::string out(text.size() * 3 + 1, '\0');
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                                      static_cast<int>(out.size()), nullptr, nullptr);
    // Empty text makes the conversion answer 0, which ends here as an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// One run of the stand-in scanner as it logged itself.
struct ScannerRun {
    bool elevated = false;
    // Unescaped UTF-8 without the program's own name, so tests compare it directly with the
    // parameters they sent.
    std::vector<std::string> arguments;
};

// Undoes the log's %XX escapes. A literal percent sign has to be logged as %25: C:\100%25\x comes
// back as C:\100%\x, while a bare % before a non-hex character would make stoi throw.
std::string Unescape(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        // Both digits must be there; a % with fewer than two characters after it is kept as it
        // stands.
        if (line[i] == '%' && i + 2 < line.size()) {
            out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own increment steps past the percent sign.
            i += 2;
        } else {
            out += line[i];
        }
    }
    return out;
}

// A record is a header line with the argument count and the elevation flag, then one line per
// argument. The whole file is read at each call, so the result holds all runs logged so far,
// oldest first. A log that does not exist gives an empty list.
std::vector<ScannerRun> ReadScannerLog(const std::string& path) {
    std::vector<ScannerRun> runs;
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line)) {
        int count = 0, elevated = 0;
        if (std::sscanf(line.c_str(), "qvscanner %d elevated=%d", &count, &elevated) != 2) {
            ADD_FAILURE() << "not a record header: " << line;
            // Without a header's count there is no telling where the next record starts, so
            // reading stops and keeps the runs found before.
            break;
        }
        ScannerRun run;
        run.elevated = elevated == 1;
        // The count is tested before getline. The other way round, the loop would swallow the
        // header of the next record once the last argument had been read.
        for (int i = 0; i < count && std::getline(log, line); ++i) run.arguments.push_back(Unescape(line));
        runs.push_back(run);
    }
    return runs;
}

// ShellExecuteW's HINSTANCE is really a number: above 32 means success, 32 or less is an error
// value. The tests compare it as an integer.
UINT_PTR Answer(HINSTANCE result) {
    return reinterpret_cast<UINT_PTR>(result);
}

// Gives each test an empty scanner log and puts the elevation state back afterwards. Launched
// children find the log through an environment variable; the tests read it once
// QvTestWaitForLaunch has seen the child end.
class LaunchTest : public shell_test::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        wasElevated_ = QvTestIsElevated();
        // The process id in the name keeps test processes that run side by side out of each
        // other's log.
        log_ = (fs::temp_directory_path() / ("qv-shell-scanner-" + std::to_string(getpid()) + ".log")).string();
        // Runs are found by position in the log, so a file left by an earlier test would shift
        // every index.
        fs::remove(log_);
        // Must be set before the first launch, as a child gets its environment when it starts.
        setenv("QUVARO_SCANNER_LOG", log_.c_str(), 1);
        scanner_ = WindowsPath(QV_SCANNER_FILE);
    }
    void TearDown() override {
        // Children are waited for before the log is removed and the shell state reset; one still
        // running could write the file again after its removal.
        for (ULONG i = 0; i < QvTestLaunchCount(); ++i) QvTestWaitForLaunch(i, 10000);
        unsetenv("QUVARO_SCANNER_LOG");
        fs::remove(log_);
        QvTestSetElevated(wasElevated_);
        ShellTest::TearDown();
    }

    // Puts the scanner where the product installs it; its Windows path.
    std::u16string InstallScanner() {
        // The name holds a Greek capital delta, so each launch of the installed copy also takes a
        // non-ASCII path through the drive mapping.
        const std::u16string target = u"C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe";
        const fs::path host = HostPath(target);
        fs::create_directories(host.parent_path());
        // Several tests install the scanner; without overwrite_existing the copy would throw when
        // the file is already there.
        fs::copy_file(QV_SCANNER_FILE, host, fs::copy_options::overwrite_existing);
        return target;
    }

    // Launches and waits for the program; the runs it logged.
    std::vector<ScannerRun> RunToEnd(LPCWSTR operation, const std::u16string& file, LPCWSTR parameters) {
        // The journal's length before the call is the index that the new launch will get.
        const ULONG index = QvTestLaunchCount();
        const UINT_PTR answer = Answer(ShellExecuteW(nullptr, operation, file.c_str(), parameters, nullptr, SW_SHOW));
        EXPECT_GT(answer, 32u);
        // The wait has to come before the log is read, because the child writes its record while
        // it runs.
        EXPECT_EQ(QvTestWaitForLaunch(index, 10000), 0u) << "the scanner exits 0";
        // Returns earlier runs of the same test too, so a second call yields two records and the
        // newest is the last.
        return ReadScannerLog(log_);
    }

    std::string log_;
    std::u16string scanner_;
    BOOL wasElevated_ = TRUE;
};

// The rules of the C runtime's command-line parser, with the documented
// examples and the shapes that the selection's parameter string takes.
TEST_F(LaunchTest, ParametersSplitByTheWindowsCommandLineRules) {
    struct Case {
        const char16_t* parameters;
        Args arguments;
    } cases[] = {
        {u"", {}},
        {u" \t ", {}},
        {u"a\tb  c", {u"a", u"b", u"c"}},
        {u"\"a b c\" d e", {u"a b c", u"d", u"e"}},
        {u"\"ab\\\"c\" \"\\\\\" d", {u"ab\"c", u"\\", u"d"}},
        {u"a\\\\\\b d\"e f\"g h", {u"a\\\\\\b", u"de fg", u"h"}},
        {u"a\\\\\\\"b c d", {u"a\\\"b", u"c", u"d"}},
        {u"a\\\\\\\\\"b c\" d e", {u"a\\\\b c", u"d", u"e"}},
        {u"a\"b\"\" c d", {u"ab\" c d"}},  // a doubled quote inside quotes
        {u"\"\" x\"\"y", {u"", u"xy"}},
        {u"C:\\dir\\ x\\\\", {u"C:\\dir\\", u"x\\\\"}},  // trailing backslashes stay
        {u"\"open ended", {u"open ended"}},
        // A root's backslash escapes its closing quote: the last quote then
        // opens a part that takes the trailing space.
        {u" \"D:\\\" \"C:\\dl\\a -x b.txt\" ", {u"D:\" C:\\dl\\a", u"-x", u"b.txt "}},
        {u" \"D:\\\\\" \"C:\\dl\\a -x b.txt\" ", {u"D:\\", u"C:\\dl\\a -x b.txt"}},
        {u" \"C:\\Users\\user\\a b.txt\" \"C:\\QV\u0394\\\u00E9\" ",
         {u"C:\\Users\\user\\a b.txt", u"C:\\QV\u0394\\\u00E9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.parameters));
        const ULONG index = QvTestLaunchCount();
        // The folder does not exist, so no process starts; the journal still records the
        // parameters and how they were split.
        ShellExecuteW(nullptr, W("open"), W("C:\\no such folder\\x.exe"), c.parameters, nullptr, SW_SHOW);
        const QvTestLaunchInfo launch = QvTestLaunchAt(index);
        ASSERT_TRUE(launch.found);
        // The raw text is kept unchanged, with its outer spaces, beside the split form.
        EXPECT_EQ(launch.parameters, c.parameters);
        EXPECT_EQ(launch.arguments, c.arguments);
    }
}

TEST_F(LaunchTest, JournalRecordsEveryFieldOfARequest) {
    // Starts without elevation, so that launch.elevated below can only come from the runas verb.
    QvTestSetElevated(FALSE);
    const std::u16string scanner = InstallScanner();
    // Only a recognizable value to find again in the journal; no window stands behind it.
    const HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    SetLastError(1234);  // success leaves what was there
    const UINT_PTR answer =
        Answer(ShellExecuteW(owner, W("runas"), scanner.c_str(), W(" \"C:\\a b\" "), W("C:\\"), SW_SHOWMINIMIZED));
    EXPECT_GT(answer, 32u);
    EXPECT_EQ(GetLastError(), 1234u);
    ASSERT_EQ(QvTestLaunchCount(), 1u);
    QvTestLaunchInfo launch = QvTestLaunchAt(0);
    EXPECT_EQ(launch.ownerWindow, owner);
    EXPECT_EQ(launch.operation, u"runas");
    EXPECT_EQ(launch.file, scanner);
    EXPECT_EQ(launch.parameters, u" \"C:\\a b\" ");
    EXPECT_EQ(launch.directory, u"C:\\");
    EXPECT_EQ(launch.showCommand, SW_SHOWMINIMIZED);
    EXPECT_EQ(launch.hostFile, HostPath(scanner)) << "the file goes through the drive mapping";
    EXPECT_TRUE(launch.elevated);
    EXPECT_TRUE(launch.started);
    EXPECT_GT(launch.processId, 0);
    EXPECT_EQ(launch.result, answer);
    EXPECT_EQ(launch.lastError, 0u);
    EXPECT_EQ(launch.arguments, Args{u"C:\\a b"});
    EXPECT_EQ(QvTestWaitForLaunch(0, 10000), 0u);

    // Texts the caller left out are recorded as absent, not as empty.
    Answer(ShellExecuteW(nullptr, nullptr, scanner_.c_str(), nullptr, nullptr, SW_HIDE));
    launch = QvTestLaunchAt(1);
    EXPECT_FALSE(launch.hasOperation);
    EXPECT_FALSE(launch.hasParameters);
    EXPECT_FALSE(launch.hasDirectory);
    EXPECT_TRUE(launch.hasFile);
    // The journal holds the resolved host path, so the expected one is made canonical as well.
    EXPECT_EQ(launch.hostFile, fs::canonical(QV_SCANNER_FILE).string()) << "Z: is the host's root";
    EXPECT_FALSE(launch.elevated) << "no elevation without runas";
    EXPECT_TRUE(launch.started);
    EXPECT_TRUE(launch.arguments.empty());
    EXPECT_EQ(QvTestWaitForLaunch(1, 10000), 0u);
    EXPECT_FALSE(QvTestLaunchAt(2).found);

    // TearDown waits only for launches that the journal still counts, so both children were waited
    // for above before it is cleared.
    QvTestClearLaunchJournal();
    EXPECT_EQ(QvTestLaunchCount(), 0u);
}

// Every failure answers an SE_ERR value (at most 32), sets the last error,
// starts nothing, and is journaled with that outcome.
TEST_F(LaunchTest, FailuresAnswerTheDocumentedValues) {
    QvTestSetElevated(FALSE);
    const std::u16string scanner = InstallScanner();
    const std::u16string folder = u"C:\\Program Files (x86)\\QUVARO";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // launch. The file gets no execute permission, which is what the "not executable" row needs.
    // InstallScanner has already created the folder.
    std::ofstream(HostPath(folder + u"\\readme.txt")) << "not a program\n";
    struct Case {
        const char* label;
        LPCWSTR operation;
        std::u16string file;
        LPCWSTR directory;
        // The answer given to the elevation prompt; the two declined rows set it to FALSE, the
        // others fail for another reason.
        BOOL consent;
        UINT_PTR answer;
        DWORD error;
    } cases[] = {
        {"runas declined", W("runas"), scanner, nullptr, FALSE, SE_ERR_ACCESSDENIED, ERROR_CANCELLED},
        // A verb compares as a registry name does: ſ (U+017F) uppercases to S.
        {"RUNAſ is runas, declined", W("RUNAſ"), scanner, nullptr, FALSE, SE_ERR_ACCESSDENIED, ERROR_CANCELLED},
        {"missing program", W("runas"), folder + u"\\missing.exe", nullptr, TRUE, SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
        {"missing folder", W("open"), u"C:\\no such folder\\x.exe", nullptr, TRUE, SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
        {"unmapped drive", W("open"), u"Q:\\x.exe", nullptr, TRUE, SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
        {"empty file", W("open"), u"", nullptr, TRUE, SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
        {"not executable", W("open"), folder + u"\\readme.txt", nullptr, TRUE, SE_ERR_ACCESSDENIED,
         ERROR_ACCESS_DENIED},
        {"a folder", W("open"), folder, nullptr, TRUE, SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED},
        {"missing directory", W("open"), scanner, W("C:\\nowhere"), TRUE, SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
        {"other operation", W("print"), scanner, nullptr, TRUE, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QvTestSetElevationConsent(c.consent);
        const ULONG index = QvTestLaunchCount();
        // Cleared for each row, so an error left by the previous row cannot pass for this one's.
        SetLastError(0);
        const UINT_PTR answer =
            Answer(ShellExecuteW(nullptr, c.operation, c.file.c_str(), W("\"x\""), c.directory, SW_SHOWNORMAL));
        EXPECT_EQ(answer, c.answer);
        EXPECT_LE(answer, 32u);
        EXPECT_EQ(GetLastError(), c.error);
        const QvTestLaunchInfo launch = QvTestLaunchAt(index);
        EXPECT_FALSE(launch.started);
        EXPECT_EQ(launch.processId, 0);
        EXPECT_EQ(launch.result, c.answer);
        EXPECT_EQ(launch.lastError, c.error);
        // The parameters are split and recorded even though nothing was started.
        EXPECT_EQ(launch.arguments, Args{u"x"});
    }
    // Index 0 is the first row, the declined runas.
    EXPECT_FALSE(QvTestLaunchAt(0).elevated) << "a declined elevation runs nothing elevated";
    EXPECT_EQ(QvTestWaitForLaunch(0, 0), QV_TEST_NO_PROCESS);

    QvTestSetElevationConsent(TRUE);
    // Arms one failure for a launch that would otherwise succeed; the identical call after it
    // shows that the fault is used up.
    QvTestFailNextLaunch(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Answer(ShellExecuteW(nullptr, W("runas"), scanner.c_str(), nullptr, nullptr, SW_SHOW)),
              static_cast<UINT_PTR>(SE_ERR_OOM));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_GT(Answer(ShellExecuteW(nullptr, W("runas"), scanner.c_str(), nullptr, nullptr, SW_SHOW)), 32u)
        << "an injected fault hits one launch only";
}

// The command line "file" parameters, with its terminator, may have 32,767
// characters.
TEST_F(LaunchTest, CommandLineLimitIs32767Characters) {
    // The command line is the quoted file, a space, the parameters and the terminator, hence 2 + 1
    // + 1 beyond the path. With a path of 40 characters, 32767 - 44 leaves 32723 for the
    // parameters.
    const size_t fits = 32767 - (scanner_.size() + 2 + 1 + 1);
    for (size_t length : {fits, fits + 1}) {
        SCOPED_TRACE(length);
        const std::u16string parameters(length, u'x');
        const ULONG index = QvTestLaunchCount();
        SetLastError(0);
        const UINT_PTR answer =
            Answer(ShellExecuteW(nullptr, W("open"), scanner_.c_str(), parameters.c_str(), nullptr, SW_SHOW));
        const QvTestLaunchInfo launch = QvTestLaunchAt(index);
        if (length == fits) {
            EXPECT_GT(answer, 32u);
            EXPECT_TRUE(launch.started);
            // Waits here so that the record is complete when the log is read after the loop.
            EXPECT_EQ(QvTestWaitForLaunch(index, 10000), 0u);
        } else {
            EXPECT_LE(answer, 32u);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
            EXPECT_FALSE(launch.started);
        }
    }
    const std::vector<ScannerRun> runs = ReadScannerLog(log_);
    // One record for two requests: the request that was one character too long never reached a
    // scanner.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].arguments, std::vector<std::string>{std::string(fits, 'x')});
}

// The scanner, started from where the product installs it, receives the
// parameters split by the standard rules; each launch is a record of its own.
TEST_F(LaunchTest, ScannerReceivesTheSplitArguments) {
    const std::u16string scanner = InstallScanner();
    // Each path tries one hazard: a space, a root that ends in a backslash, a percent sign that
    // the log must escape, and non-ASCII letters with a " -x" that would split off if the quotes
    // were lost.
    const Args selection = {u"C:\\Users\\user\\Documents\\report 2026.pdf", u"D:\\", u"C:\\100%\\x",
                            u"C:\\QV\u0394\\\u00E9 -x.txt"};
    std::u16string parameters = u" ";
    for (const auto& path : selection) {
        std::u16string quoted = path;
        if (quoted.back() == u'\\') quoted += u'\\';  // a trailing backslash is doubled before the quote
        parameters += u"\"" + quoted + u"\" ";
    }
    std::vector<ScannerRun> runs = RunToEnd(W("runas"), scanner, parameters.c_str());
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> expected;
    // The child logs its arguments as UTF-8 bytes, so the expected paths are converted before the
    // comparison.
    for (const auto& path : selection) expected.push_back(Utf8(path));
    EXPECT_EQ(runs[0].arguments, expected);
    EXPECT_TRUE(runs[0].elevated);
    EXPECT_EQ(QvTestLaunchAt(0).arguments, selection);

    // From here the caller has no elevation, which lets the next two runs tell open from runas.
    QvTestSetElevated(FALSE);
    runs = RunToEnd(W("open"), scanner, W("a\\\\\\\"b c"));
    // The log still holds the first run, so this launch is record 1 and the next one record 2.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].arguments, (std::vector<std::string>{"a\\\"b", "c"}));
    EXPECT_FALSE(runs[1].elevated) << "open runs with the caller's rights";
    runs = RunToEnd(W("runas"), scanner, nullptr);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(runs[2].arguments.empty());
    EXPECT_TRUE(runs[2].elevated) << "runas elevates a caller that is not";
}

}  // namespace
