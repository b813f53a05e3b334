// quvaro-host run as a process, as a user runs it, each case in a fresh
// platform root of its own (and a home folder of its own, so that nothing
// lands in the real one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "tests/server/server_fixture.h"
#include "tests/support/narrow_reading.h"
#include "tests/support/processes.h"
#include "tests/support/utf16.h"
#include "tools/host/status_text.h"

namespace {

namespace fs = std::filesystem;

// The class id in the exact spelling the exports print: upper-case digits inside braces. The tests
// compare whole text with it, so a change of case here would fail them even where the registry
// itself ignores case. It is a std::string so that key paths can be built with plus.
const std::string kClass = "{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}";

// What one finished process left behind. The cases read the codes as 0 success, 1 a bad command
// line, 2 a root that is unusable or busy, 3 a module that cannot be loaded, 4 a missing entry
// point, 5 a failed call and 6 an unusable input. The two streams stay apart because several cases
// require one of them to be empty.
struct Result {
    int code = -1;
    std::string out, err;
};

using test_support::Contents;

// Counts occurrences that do not overlap, resuming each search just behind the last hit: "aa" is
// found once in "aaa". The part must not be empty, because the search would then resume where it
// stands and never end.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

using test_support::WindowsPathOfHost;

// Each call of the tool is a process of its own, so one step reaches the next only through what
// the root holds on disk: the registry, drive_c and scanner.log. A test therefore builds its state
// by running commands in order, usually Register first, and reads it back with Export or
// ScannedTargets.
class HostTool : public ::testing::Test {
protected:
    // Only the home folder is made here. The root is left missing so that the first command makes
    // it, which the test of the new root's announcement relies on; a test that puts files into the
    // root beforehand has to create the folder itself.
    void SetUp() override { fs::create_directories(home_); }

    using Started = std::unique_ptr<test_support::ChildProcess>;

    // Starts the tool with these arguments, its input at its end; the
    // environment is the test's, without the platform's variables, with the
    // fixture's home folder and the extra settings.
    Started Start(const std::vector<std::string>& arguments, const std::vector<std::string>& settings,
                  const std::string& program = QV_HOST_TOOL) {
        // The caller's settings come after the two defaults. Tests that pass HOME= or
        // QUVARO_WAIT_SECONDS=1 count on their later entry taking effect over the one given here.
        std::vector<std::string> environment{"HOME=" + home_.string(), "QUVARO_WAIT_SECONDS=20"};
        environment.insert(environment.end(), settings.begin(), settings.end());
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Variables that begin with QUVARO_ are dropped from the inherited environment, so a
        // QUVARO_PLATFORM_ROOT set in the developer's own shell cannot send a case to a real root.
        // HOME is replaced for the same reason, as the default root lies beneath it.
        auto child = std::make_unique<test_support::ChildProcess>(
            argv, test_support::Environment({"QUVARO_", "HOME="}, environment), cwd_.string());
        // With its input closed, a tool that tried to read from it would meet the end of the file
        // and not hold up the test run.
        child->CloseInput();
        return child;
    }
    // Waits for the end before taking the collected streams. The child must have been started by
    // Start, and it must outlive this call, since the result copies its output and errors.
    Result Finish(test_support::ChildProcess& child) {
        Result result;
        result.code = child.Wait();
        // A process ended by a signal has no exit code of its own, so it gets the shell's form:
        // signal 11 becomes 139. That keeps a crash of the tool distinct from the codes 0 to 6
        // that the cases expect, and from the -1 of a result nobody filled.
        if (result.code < 0 && child.TerminatingSignal() != 0) result.code = 128 + child.TerminatingSignal();
        result.out = child.output();
        result.err = child.errors();
        return result;
    }
    // Adds no --root, so the tool picks its root itself; tests about that choice need this form,
    // the others use InRoot. The child is a temporary that lives until the end of the full
    // expression, long enough for Finish to read it.
    Result Run(const std::vector<std::string>& arguments, const std::vector<std::string>& settings = {}) {
        return Finish(*Start(arguments, settings));
    }
    // Starts another program with the same environment and working folder. Without --root, tool
    // runs inside it fall back to the default root under home_, which is where the README test
    // looks for the scanner's log.
    Result RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
        return Finish(*Start(arguments, {}, program));
    }
    // The same in the fixture's root.
    Result InRoot(std::vector<std::string> arguments, const std::vector<std::string>& settings = {}) {
        // The root goes in front of the command, where the global options stand: {"menu", "C:\\"}
        // becomes --root, the root's path, menu, C:\. The arguments are taken by value so that the
        // insertion leaves the caller's list as it was.
        arguments.insert(arguments.begin(), {"--root", root_.string()});
        return Run(arguments, settings);
    }

    // The extra arguments land between the command and the module, so Register({"/u"}) runs
    // regsvr32 /u MODULE and removes the registration. The module is module_, which HostToolRoads
    // points at the build under test.
    Result Register(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"regsvr32"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(module_);
        return InRoot(arguments);
    }
    // Keeps the output alone and drops the exit code and the errors. A key that does not exist
    // therefore reads as the empty text, which is how the tests check that something was removed
    // or not written.
    std::string Export(const std::string& key) { return InRoot({"reg", "export", key}).out; }

    // A file or folder under C: of the root; its Windows path.
    std::string MakeItem(const std::string& relative, bool folder = false) {
        // A folder is created itself, a file only gets its parents and then its content. The
        // nested form is given with slashes and answered with backslashes: "docs/report.txt" gives
        // C:\docs\report.txt.
        const fs::path host = root_ / "drive_c" / relative;
        fs::create_directories(folder ? host : host.parent_path());
        // The content is seven bytes long, newline included. The scanner's reports are compared
        // with "7 bytes", so another text here would break those expectations.
        if (!folder) std::ofstream(host) << "sample\n";
        std::string windows = "C:\\" + relative;
        for (char& c : windows)
            if (c == '/') c = '\\';
        return windows;
    }

    // The log gathers the launches of its root: the main job's two passes are both found in it
    // afterwards. A test that wants one run's report removes the log first, and a log that does
    // not exist shows that no scanner ran.
    std::string ScannerLog() { return Contents(root_ / "scanner.log"); }
    // The targets the scanner reported, in order.
    std::vector<std::string> ScannedTargets() { return ScannedTargetsIn(root_); }
    // Takes the root as a parameter because the README's examples scan in the default root, not in
    // root_. Other lines of the log, such as the count of targets or the indented findings, do not
    // begin with "target " and are passed over.
    std::vector<std::string> ScannedTargetsIn(const fs::path& root) {
        std::vector<std::string> targets;
        std::istringstream log(Contents(root / "scanner.log"));
        for (std::string line; std::getline(log, line);) {
            // The first colon followed by a space stands right after the target's number, so the
            // drive's own colon is left in the path: "target 2: C:\a.txt" gives C:\a.txt.
            const size_t colon = line.find(": ");
            if (line.rfind("target ", 0) == 0 && colon != std::string::npos) targets.push_back(line.substr(colon + 2));
        }
        return targets;
    }

    // Copies the scanner into place without the tool's own scanner install, so a test of the menu
    // does not depend on that command. Call it once per root: copy_file throws when the target
    // already exists.
    void InstallScanner() {
        const fs::path target = root_ / "drive_c" / "Program Files (x86)" / "QUVARO" / "QV\u0394RTP.exe";
        fs::create_directories(target.parent_path());
        fs::copy_file(QV_SCANNER_FILE, target);
    }

    // Members are initialised in the order they are declared, so scratch_ must stay ahead of the
    // paths derived from it. Files that a test feeds to the tool go to base_, beside the root, so
    // they are plain host files and not part of drive C:.
    test_support::ScratchFolder scratch_{"qv-host-tool"};
    const fs::path base_ = scratch_.path(), home_ = base_ / "home";
    // Not const, because the dry-run test points it at a second root for a while; InRoot, Export
    // and the log readers all follow it.
    fs::path root_ = base_ / "root";
    fs::path cwd_;  // the tool's working folder; empty: the test's
    std::string module_ = QV_MODULE_FILE;  // the module the tool registers
};

// The tool's end-to-end roads with either build of the module: the host
// build's QuvaroExt.so, or QuvaroExt.dll through the stand-in's PE loader.
class HostToolRoads : public HostTool, public ::testing::WithParamInterface<qvtest::ModuleBuild> {
protected:
    // GTEST_SKIP returns from SetUp and googletest then leaves the test body out, so a missing DLL
    // shows as a skip. The fixture's own SetUp runs first, as it makes the home folder for both
    // builds.
    void SetUp() override {
        HostTool::SetUp();
        if (GetParam() == qvtest::ModuleBuild::Windows) {
            const std::string missing = qvtest::MissingDllReason();
            if (!missing.empty()) GTEST_SKIP() << missing;
        }
        module_ = qvtest::ModuleFile(GetParam());
    }
};

// ---- the command line --------------------------------------------------------

TEST_F(HostTool, CommandLineIsReadWholeBeforeAnyRootIsAttached) {
    // The table mixes help, usage mistakes and an empty path, which has code 6 because the line
    // itself was well formed. In the case with \xC3 the byte opens a two-byte UTF-8 sequence that
    // "(" cannot continue; the message has to show it escaped, hence the doubled backslash in the
    // expected text.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        const char* says;  // in the output or the errors
    } const cases[] = {
        {{"menu", "--help"}, 0, "PATH"},
        {{"--help"}, 0, "regsvr32"},
        {{"menu", "--bogus", "C:\\"}, 1, "--bogus"},
        {{"menu"}, 1, "PATH"},
        {{"regsvr32"}, 1, "MODULE"},
        {{"regsvr32", "/u", "a.so", "b.so"}, 1, "b.so"},
        {{"reg"}, 1, "subcommand"},
        {{"nonsense"}, 1, "nonsense"},
        {{"menu", "C:\\", "\xC3("}, 1, "\\xC3("},
        {{"menu", ""}, 6, "empty argument"},
        // The commands that are gone name what replaced them.
        {{"register", "a.so"}, 1, "regsvr32 MODULE registers"},
        {{"unregister", "a.so"}, 1, "regsvr32 /u MODULE unregisters"},
        {{"--not-elevated", "menu", "--invoke", "C:\\"}, 1, "invoke QuvaroExt PATH..."},
        {{"menu", "C:\\", "--invoke"}, 1, "invoke QuvaroExt PATH..."},
    };
    for (const Case& c : cases) {
        // The root named here lies in a folder that exists, so the tool could make it. Its absence
        // afterwards thus shows that the root was not touched yet, and not merely that making it
        // failed.
        std::vector<std::string> arguments{"--root", (base_ / "never").string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Result result = Run(arguments);
        EXPECT_EQ(result.code, c.code) << c.arguments.front() << "\n" << result.out << result.err;
        // Help goes to the output and complaints go to the errors; joining the two lets one column
        // of the table serve both kinds of case.
        EXPECT_NE((result.out + result.err).find(c.says), std::string::npos) << result.out << result.err;
        EXPECT_FALSE(fs::exists(base_ / "never")) << "no root before the command line is read";
    }
}

// A mistake is named with what was meant: the nearest command or
// subcommand, the list to choose from, the argument that is missing, the
// switch that is unknown. Nothing needs the root, and none is made.
TEST_F(HostTool, MistakesOnTheCommandLineAreNamedWithWhatWasMeant) {
    // All parts listed for a case must appear, in no fixed order. Near misses such as "regster"
    // and "instal" get a suggestion, while "frobnicate" is close to nothing and only has the list
    // of commands to offer.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<const char*> says;  // each in the errors
    } const cases[] = {
        {{"regster", "M"}, {"unknown command \"regster\"", "did you mean regsvr32?", "menu, invoke"}},
        {{"--ui-language", "de-DE", "mnu", "C:\\"}, {"unknown command \"mnu\"", "did you mean menu?"}},
        {{"frobnicate"}, {"unknown command \"frobnicate\"", "regsvr32, menu, invoke, reg, scanner, package, run"}},
        {{"scanner", "frob"}, {"scanner: unknown subcommand \"frob\"", "install, remove"}},
        {{"scanner", "instal"}, {"unknown subcommand \"instal\"", "did you mean install?"}},
        {{"reg", "frob"}, {"reg: unknown subcommand \"frob\"", "export, import, query, add, delete"}},
        {{"reg"}, {"reg needs a subcommand", "export, import, query, add, delete"}},
        {{"package", "ad", "m.xml"}, {"package: unknown subcommand \"ad\"", "did you mean add?",
                                      "add, remove, list, item-types"}},
        {{"package"}, {"package needs a subcommand", "add, remove, list, item-types"}},
        {{"package", "add"}, {"package add: MANIFEST is missing"}},
        {{"package", "remove"}, {"package remove: NAME is missing"}},
        {{"reg", "add"}, {"reg add: KEY is missing", "reg add --help"}},
        {{"invoke", "~/notes.txt"}, {"invoke: VERB is missing", "invoke QuvaroExt ~/notes.txt"}},
        {{"invoke", "C:\\a.txt", "C:\\b.txt"}, {"invoke: VERB is missing"}},
        {{"invoke", "QuvaroExt"}, {"invoke: PATH is missing"}},
        {{"regsvr32", "/x", "M"}, {"regsvr32: unknown switch /x", "/u and /s"}},
        {{"menu", "--bogus", "C:\\"}, {"quvaro-host menu: unknown option --bogus", "menu --help"}},
        {{"scanner", "install", "extra"}, {"quvaro-host scanner install: unexpected argument extra"}},
        {{"run", "x", "y"}, {"quvaro-host run: unexpected argument x"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--root", (base_ / "never").string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Result result = Run(arguments);
        SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        EXPECT_EQ(result.code, 1) << result.out << result.err;
        for (const char* part : c.says)
            EXPECT_NE(result.err.find(part), std::string::npos) << part << "\n" << result.err;
        // The output stays empty on a mistake, so a script that captures it does not take a
        // message for a result.
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(base_ / "never")) << "no root before the command line is read";
    }
}

// A subcommand's help: its usage readable, the global options once, the
// settings once.
TEST_F(HostTool, ASubcommandsHelpShowsTheGlobalOptionsAndTheSettingsOnce) {
    // The leading newline and two spaces in the counted text match an option only where its own
    // line in the list begins. A mention of --root inside a sentence or the usage line is not
    // counted.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"reg", "add", "--help"}, {"menu", "--help"}, {"package", "add", "--help"}}) {
        const Result result = Run(command);
        SCOPED_TRACE(command[0] + " " + command[1]);
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(Count(result.out, "QUVARO_WAIT_SECONDS"), 1u) << result.out;
        EXPECT_EQ(Count(result.out, "\n  --root "), 1u) << result.out;
        EXPECT_EQ(Count(result.out, "\n  --windows-build "), 1u) << result.out;
    }
    const Result add = Run({"reg", "add", "--help"});
    EXPECT_NE(add.out.find("Usage: quvaro-host reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"),
              std::string::npos)
        << add.out;
}

TEST_F(HostTool, ModuleOptionIsTakenAnywhereOnTheLine) {
    // A module that does not exist makes a cheap probe. Exit 3 and the file's name in the message
    // prove that the option was read after the command, without a main job having to run.
    const Result result = InRoot({"run", "--module", (base_ / "missing.so").string()});
    EXPECT_EQ(result.code, 3) << result.out << result.err;
    EXPECT_NE(result.err.find("missing.so"), std::string::npos) << result.err;
}

// The main job checks its module before it changes anything: a missing one
// installs no scanner, and exits as regsvr32 exits for it.
TEST_F(HostTool, TheMainJobsModuleIsCheckedBeforeAnythingChanges) {
    // Three ways for a module to be unusable: a host file that is missing, a folder, and a Windows
    // path with nothing behind it. The message must repeat each one as it was given.
    for (const std::string& module : {(base_ / "missing.so").string(), base_.string(), std::string("C:\\none.so")}) {
        // A fresh root for each module, so that nothing an earlier round left in Program Files can
        // decide the check below.
        fs::remove_all(root_);
        const Result result = InRoot({"--module", module, "run"});
        SCOPED_TRACE(module);
        EXPECT_EQ(result.code, 3) << result.out << result.err;
        EXPECT_NE(result.err.find("cannot load the module " + module), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(root_ / "drive_c" / "Program Files (x86)" / "QUVARO")) << result.out;
    }
}

// The root is named on the standard error, where it informs, and never in
// the output of a command that failed before it began.
TEST_F(HostTool, ThePlatformRootIsNamedOnTheStandardError) {
    // MakeItem creates the root on the way, so fs::canonical has an existing path to resolve; it
    // throws for a missing one. The tool names the resolved path, which differs from root_ when
    // the temporary folder is reached through a link.
    const Result menu = InRoot({"menu", MakeItem("a.txt")});
    ASSERT_EQ(menu.code, 0) << menu.err;
    EXPECT_EQ(menu.out.find("platform root:"), std::string::npos) << menu.out;
    EXPECT_NE(menu.err.find("platform root: " + fs::canonical(root_).string()), std::string::npos) << menu.err;
    const Result missing = InRoot({"menu", "C:\\nothing.txt"});
    EXPECT_EQ(missing.code, 6);
    EXPECT_EQ(missing.out, "");
}

// ---- registration --------------------------------------------------------------

TEST_P(HostToolRoads, RegistrationWritesTheExtensionsTree) {
    const Result result = Register();
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("DllRegisterServer"), std::string::npos);
    EXPECT_NE(result.out.find("succeeded"), std::string::npos);

    // The registered path is the module's Windows spelling, and .reg text doubles each backslash
    // inside a quoted string: Z:\a.so is exported as Z:\\a.so.
    std::string module = WindowsPathOfHost(module_);
    std::string escaped;
    for (char c : module) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // The whole export is compared, not searched, so a value or subkey too many fails as well as
    // one missing. The key's unnamed value is written as @ and comes before the subkey's own
    // section.
    EXPECT_EQ(Export("HKEY_CLASSES_ROOT\\CLSID\\" + kClass),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CLASSES_ROOT\\CLSID\\" +
                  kClass +
                  "]\n"
                  "@=\"QuvaroExt Class\"\n\n"
                  "[HKEY_CLASSES_ROOT\\CLSID\\" +
                  kClass +
                  "\\InprocServer32]\n"
                  "@=\"" +
                  escaped +
                  "\"\n"
                  "\"ThreadingModel\"=\"Apartment\"\n\n");
    // The same class has to be listed in both places. The match stops at the class id, which
    // begins the key's unnamed value.
    for (const char* list : {"Folder", "AllFilesystemObjects"})
        EXPECT_NE(
            Export(std::string("HKCR\\") + list + "\\shellex\\ContextMenuHandlers\\QuvaroExt").find("@=\"" + kClass),
            std::string::npos)
            << list;
    const Result query = InRoot({"reg", "query", "HKCR\\CLSID\\" + kClass + "\\InprocServer32"});
    EXPECT_EQ(query.code, 0) << query.err;
    EXPECT_NE(query.out.find("    ThreadingModel    REG_SZ    Apartment\n"), std::string::npos) << query.out;
    EXPECT_NE(Export("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved")
                  .find("\"" + kClass + "\"=\"Quvaro extension\""),
              std::string::npos);
}

TEST_F(HostTool, RegistrationWithoutElevationIsRefusedAndChangesNothing) {
    // The first export also makes the root, so both readings come from a root that is already set
    // up and differ only by what the refused registration might have written.
    const std::string before = Export("HKEY_CLASSES_ROOT");
    const Result result = InRoot({"--not-elevated", "regsvr32", QV_MODULE_FILE});
    EXPECT_EQ(result.code, 5) << result.out << result.err;
    EXPECT_NE(result.out.find("0x80070005 E_ACCESSDENIED: access denied; run elevated"), std::string::npos)
        << result.out;
    EXPECT_EQ(Export("HKEY_CLASSES_ROOT"), before);
}

// regsvr32 answers regsvr32's exit codes (0 to 5: 1 bad arguments, 3 a
// module that cannot be loaded, 4 a missing entry point, 5 a failed call;
// /s prints nothing), and reg query prints as Windows' reg query does: each
// key block under its root's full name between blank lines, REG_QWORD as a
// number, REG_MULTI_SZ with its items apart by \0.
TEST_F(HostTool, Regsvr32AndRegQueryAnswerAsWindowsToolsDo) {
    std::ofstream(base_ / "not-a-module.so") << "plain text\n";
    // The values are written out of order on purpose, since the query has to sort them. Big is
    // little-endian: 1a,00,00,00,01,00,00,00 is 0x10000001a. List and Path are UTF-16LE; List
    // holds "a" and "b", each ended by a zero unit, and one more zero unit to close the list.
    std::ofstream(base_ / "values.reg") << "Windows Registry Editor Version 5.00\n\n"
                                        << "[HKEY_CURRENT_USER\\Software\\QvQuery]\n"
                                        << "@=\"default\"\n"
                                        << "\"Text\"=\"one two\"\n"
                                        << "\"Count\"=dword:0000001a\n"
                                        << "\"Big\"=hex(b):1a,00,00,00,01,00,00,00\n"
                                        << "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
                                        << "\"Path\"=hex(2):25,00,54,00,4d,00,50,00,25,00,00,00\n"
                                        << "\"Bytes\"=hex:0a,ff\n"
                                        << "\"Nothing\"=hex(0):\n"
                                        << "[HKEY_CURRENT_USER\\Software\\QvQuery\\Sub]\n"
                                        << "[HKEY_CURRENT_USER\\Software\\QvQuery\\Sub\\Deeper]\n"
                                        << "[HKEY_CURRENT_USER\\Software\\QvQuery\\Other]\n";
    ASSERT_EQ(InRoot({"reg", "import", (base_ / "values.reg").string()}).code, 0);
    const std::string notModule = (base_ / "not-a-module.so").string();
    // An empty text in says is found in any output, so those cases rest on their out column alone.
    // The nullptr is the opposite: it demands that both streams are empty, which is what /s
    // promises even when the command fails.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        const char* says;  // in the output or the errors; nullptr: prints nothing at all
        std::string out;   // the whole standard output, when not empty
    } const cases[] = {
        {{"regsvr32"}, 1, "MODULE", ""},
        {{"regsvr32", "/n", QV_MODULE_FILE}, 1, "/n is a switch of regsvr32", ""},
        {{"regsvr32", "/i:x", QV_MODULE_FILE}, 1, "/i:x is a switch of regsvr32", ""},
        {{"regsvr32", "/nonexistent/x.so"}, 3, "no such file or folder: /nonexistent/x.so", ""},
        {{"regsvr32", "C:\\nope\\x.dll"}, 3, "no such file or folder: C:\\nope\\x.dll", ""},
        {{"regsvr32", "Q:\\x.dll"}, 3, "no drive this platform maps", ""},
        {{"regsvr32", "\\\\server\\share\\x.dll"}, 3, "network share", ""},
        {{"regsvr32", notModule}, 3, "ERROR_BAD_EXE_FORMAT", ""},
        {{"regsvr32", QV_PLAIN_MODULE}, 4, "no entry point DllRegisterServer; it cannot register itself", ""},
        {{"regsvr32", "/u", QV_PLAIN_MODULE}, 4, "no entry point DllUnregisterServer; it cannot unregister itself",
         ""},
        {{"--not-elevated", "regsvr32", QV_MODULE_FILE}, 5, "E_ACCESSDENIED", ""},
        {{"regsvr32", "/s", "/n", QV_MODULE_FILE}, 1, nullptr, ""},
        {{"regsvr32", "/s", "/nonexistent/x.so"}, 3, nullptr, ""},
        {{"regsvr32", "/S", notModule}, 3, nullptr, ""},
        {{"regsvr32", "-s", "/u", QV_PLAIN_MODULE}, 4, nullptr, ""},
        {{"--not-elevated", "regsvr32", "/s", QV_MODULE_FILE}, 5, nullptr, ""},
        {{"regsvr32", QV_MODULE_FILE}, 0, "succeeded", ""},
        {{"regsvr32", "/s", "/u", QV_MODULE_FILE}, 0, nullptr, ""},
        {{"reg", "query", "HKCU\\Software\\QvQuery"},
         0,
         "",
         "\n"
         "HKEY_CURRENT_USER\\Software\\QvQuery\n"
         "    (Default)    REG_SZ    default\n"
         "    Big    REG_QWORD    0x10000001a\n"
         "    Bytes    REG_BINARY    0AFF\n"
         "    Count    REG_DWORD    0x1a\n"
         "    List    REG_MULTI_SZ    a\\0b\n"
         "    Nothing    REG_NONE    \n"
         "    Path    REG_EXPAND_SZ    %TMP%\n"
         "    Text    REG_SZ    one two\n"
         "\n"
         "HKEY_CURRENT_USER\\Software\\QvQuery\\Other\n"
         "HKEY_CURRENT_USER\\Software\\QvQuery\\Sub\n"},
        // Without values only the subkeys; the rest of the path as given.
        {{"reg", "query", "hkcu\\Software\\QvQuery\\sub\\"},
         0,
         "",
         "\nHKEY_CURRENT_USER\\Software\\QvQuery\\sub\\Deeper\n"},
        {{"reg", "query", "HKCU\\Software\\QvQuery\\Sub\\Deeper"},
         0,
         "",
         "\nHKEY_CURRENT_USER\\Software\\QvQuery\\Sub\\Deeper\n\n"},
        {{"reg", "query", "HKCU\\Software\\QvMissing"}, 6, "no such key", ""},
    };
    // The cases share one root and run in the order of the table. The registration that succeeds
    // comes before the silent /u, which would otherwise have nothing to remove.
    for (const Case& c : cases) {
        const Result result = InRoot(c.arguments);
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        EXPECT_EQ(result.code, c.code) << line << "\n" << result.out << result.err;
        if (c.says == nullptr) {
            EXPECT_EQ(result.out + result.err, "") << line << ": /s prints nothing";
        } else {
            EXPECT_NE((result.out + result.err).find(c.says), std::string::npos) << line << "\n" << result.out << result.err;
        }
        if (!c.out.empty()) {
            EXPECT_EQ(result.out, c.out) << line;
        }
    }
}

TEST_F(HostTool, ARegistryThatCannotBeWrittenIsNeverASuccess) {
    // A registry.db that is not a database is refused, and never replaced.
    fs::create_directories(root_);
    // Plain letters where the database's header should be: SQLite can open such a file but not
    // read it as a database. The registration must then end as a failed call, and the import must
    // put the blame on the store and not on its own .reg file.
    std::ofstream(root_ / "registry.db") << std::string(8192, 'x');
    const Result registration = Register();
    EXPECT_EQ(registration.code, 5) << registration.out << registration.err;
    EXPECT_NE(registration.err.find("registry.db is refused"), std::string::npos) << registration.err;
    EXPECT_EQ(registration.out.find("succeeded"), std::string::npos) << registration.out;
    std::ofstream(base_ / "a.reg") << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\A]\n";
    const Result import = InRoot({"reg", "import", (base_ / "a.reg").string()});
    EXPECT_EQ(import.code, 5);
    // The store refused it, not the file: its reason, by name.
    EXPECT_NE(import.err.find("a.reg: the registry refused the import: error 1015 ERROR_REGISTRY_CORRUPT"),
              std::string::npos)
        << import.err;
}

TEST_F(HostTool, DryRunPrintsTheKeysARealRegistrationWritesAndSavesNothing) {
    // The dry run comes first, while the root holds no registration; the export after it can then
    // tell a run that saved something from one that did not.
    const Result dry = InRoot({"regsvr32", "--dry-run", QV_MODULE_FILE});
    ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
    EXPECT_EQ(Export("HKCR\\CLSID\\" + kClass), "") << "a dry run saves nothing";
    // rfind with position 0 only tests the start of the text, so the .reg header must be the first
    // thing printed and no other message may stand before it. That is what allows the output to be
    // saved and imported as it is.
    EXPECT_EQ(dry.out.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << dry.out;
    EXPECT_NE(dry.out.find("[HKEY_CLASSES_ROOT\\CLSID\\" + kClass + "\\InprocServer32]"), std::string::npos);
    // A blank line before every key, as the registry editor writes them.
    EXPECT_GT(Count(dry.out, "\n["), 2u) << dry.out;
    // Each "\n\n[" contains one "\n[", so equal counts mean that no section follows directly on a
    // line of the section before it.
    EXPECT_EQ(Count(dry.out, "\n["), Count(dry.out, "\n\n[")) << dry.out;
    std::ofstream(base_ / "dry.reg") << dry.out;

    // The printed change, imported into a clean root, gives what the real
    // registration gives.
    ASSERT_EQ(Register().code, 0);
    // The helpers read root_, so moving it aims the import and the next export at a second, clean
    // root. It has to be set back before the comparison, which reads the really registered one.
    const fs::path real = root_;
    root_ = base_ / "imported";
    const Result imported = InRoot({"reg", "import", (base_ / "dry.reg").string()});
    ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
    const std::string fromImport = Export("");
    root_ = real;
    EXPECT_EQ(Export(""), fromImport);

    // And a dry run of the removal lists the removal.
    const Result removal = InRoot({"regsvr32", "--dry-run", "/u", QV_MODULE_FILE});
    ASSERT_EQ(removal.code, 0) << removal.err;
    // In .reg text a minus after the opening bracket removes a whole key, and "=-" after a name
    // removes one value. The value in the Approved list needs the second form because its key is
    // shared and stays.
    EXPECT_NE(removal.out.find("[-HKEY_CLASSES_ROOT\\CLSID\\" + kClass + "]"), std::string::npos) << removal.out;
    EXPECT_NE(removal.out.find("\"" + kClass + "\"=-"), std::string::npos) << removal.out;
    EXPECT_EQ(Count(removal.out, "\n["), Count(removal.out, "\n\n[")) << removal.out;
    EXPECT_NE(Export("HKCR\\CLSID\\" + kClass), "") << "still registered";
}

// ---- the menu and the command ----------------------------------------------------

TEST_P(HostToolRoads, MenuShowsTheEntryOnceForAFileAndForAFolder) {
    ASSERT_EQ(Register().code, 0);
    // The class is registered for folders and for all file system objects, and in Windows a folder
    // falls under both. The folder is therefore the item that would show the entry twice if the
    // lists were not merged.
    for (const std::string& item : {MakeItem("docs/report.txt"), MakeItem("docs/photos", true)}) {
        const Result result = InRoot({"menu", item});
        EXPECT_EQ(result.code, 0) << result.out << result.err;
        EXPECT_EQ(Count(result.out, "entry \"Scan With Quvaro\""), 1u) << result.out;
        EXPECT_NE(result.out.find("verb:      QuvaroExt\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("help text: Scan file(s) with Quvaro\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("bitmap:    13 x 13"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("\x1b["), std::string::npos) << "no colours when the output is not a terminal";
    }
}

TEST_F(HostTool, OnATerminalTheBitmapIsDrawnInTrueColour) {
    // The tool colours its output only on a terminal, and a test's pipe is none. The script
    // program supplies one; a machine without it skips the case.
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    ASSERT_EQ(Register().code, 0);
    const std::string item = MakeItem("a.txt");
    // The -e makes script pass on the tool's exit code, without which the code check would see
    // script's own. The transcript goes to /dev/null because the same text arrives on the output.
    // The single quotes protect the paths inside the nested shell command.
    const std::string command = "script -qec \"'" + std::string(QV_HOST_TOOL) + "' --root '" + root_.string() +
                                "' menu '" + item + "'\" /dev/null";
    const test_support::Output run = test_support::Shell(command);
    // One character cell shows two rows of pixels: the upper half block is drawn in the foreground
    // colour (38;2) for the top row over the background colour (48;2) for the row below it.
    const std::string& out = run.text;
    EXPECT_EQ(run.code, 0) << out;
    // The second pixel of the top two rows: white above the funnel's green edge.
    EXPECT_NE(out.find("\x1b[38;2;255;255;255m\x1b[48;2;90;156;96m\u2580"), std::string::npos) << out;
}

// A narrow reader's view of a path (see tests/support/narrow_reading.h), in UTF-8.
std::string ReadNarrowUtf8(const std::string& path) {
    // UTF-16 takes no more units than UTF-8 takes bytes, so path.size() is room enough, and the
    // string is then cut to the count the call answers. The way back needs at most three bytes for
    // a unit, which the factor of four covers. Lengths are passed explicitly, so no terminating
    // zero is counted.
    std::u16string wide(path.size(), u'\0');
    wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                                        reinterpret_cast<WCHAR*>(wide.data()),
                                                        static_cast<int>(wide.size()))));
    const std::u16string narrow = test_support::ReadNarrow(wide);
    std::string utf8(4 * narrow.size(), '\0');
    utf8.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const WCHAR*>(narrow.data()),
                                                        static_cast<int>(narrow.size()), utf8.data(),
                                                        static_cast<int>(utf8.size()), nullptr, nullptr)));
    return utf8;
}

// The scanner gets exactly the selection, whether it reads its command line
// in UTF-16 or narrow (in the ANSI code page, 1252 here, with best fit); a
// name that best fit would split or merge is left out either way.
TEST_P(HostToolRoads, InvokeStartsTheScannerElevatedWithExactlyTheSelection) {
    InstallScanner();
    ASSERT_EQ(Register().code, 0);
    // The selection mixes what quoting and code pages can upset: spaces, an apostrophe, letters
    // outside ASCII, a root that ends in a backslash, and a full-width backslash inside a name.
    // Best fit turns that last one into a plain backslash, which changes the name but does not
    // split the argument.
    const std::vector<std::string> selection = {MakeItem("in/two words.txt"), MakeItem("in/it's.txt"),
                                                MakeItem("in/\u0394\u00e9j\u00e0 vu.txt"), MakeItem("in/folder", true),
                                                "C:\\", MakeItem("in/a\uFF3Cb.txt")};
    // Read narrow, the full-width quotation marks become plain ones and would make an argument of
    // --evil. The full-width backslash at the end of the folder's name would become one that
    // escapes the closing quote and joins the next path to this one.
    const std::vector<std::string> leftOut = {MakeItem("in/x\uFF02 --evil \uFF02y.txt"), MakeItem("in/dir\uFF3C", true)};
    std::vector<std::string> arguments{"invoke", "QuvaroExt"};
    // The two names to be left out are placed in the middle of the selection. The comparison below
    // then also shows that the paths after them arrive, and in their order.
    arguments.insert(arguments.end(), selection.begin(), selection.begin() + 2);
    arguments.insert(arguments.end(), leftOut.begin(), leftOut.end());
    arguments.insert(arguments.end(), selection.begin() + 2, selection.end());
    for (const bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "read narrow" : "read in UTF-16");
        // The log collects launches, so the report of the first reading must go before the second
        // one runs; otherwise the targets of both would be compared with one selection.
        fs::remove(root_ / "scanner.log");
        const Result result = InRoot(arguments, {narrow ? "QVSCANNER_NARROW=1" : "QVSCANNER_NARROW=0"});
        ASSERT_EQ(result.code, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("elevated:   yes"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("the scanner's own report"), std::string::npos) << result.out;
        std::vector<std::string> expected;
        // The scanner reports what it understood, so the expected text for the narrow run goes
        // through the same narrowing. The count of targets stays six in both runs.
        for (const std::string& path : selection) expected.push_back(narrow ? ReadNarrowUtf8(path) : path);
        EXPECT_EQ(ScannedTargets(), expected) << ScannerLog();
        EXPECT_NE(ScannerLog().find("qvscanner: 6 targets, run elevated\n"), std::string::npos) << ScannerLog();
        // What the scanner found there, from its own walk of the root's C:.
        EXPECT_NE(ScannerLog().find("target 1: C:\\in\\two words.txt\n  file, 7 bytes\n"), std::string::npos)
            << ScannerLog();
        EXPECT_NE(ScannerLog().find("target 4: C:\\in\\folder\n  folder, 0 files, 0 bytes beneath\n"),
                  std::string::npos)
            << ScannerLog();
    }
}

TEST_F(HostTool, TheScannersWalkOfAFolderIsBounded) {
    InstallScanner();
    ASSERT_EQ(Register().code, 0);
    // The lower file sits twelve folders further down than the upper one. The report has to count
    // only top.txt, with its seven bytes, and to say that the walk stopped, so a partial count is
    // not taken for the whole.
    std::string deep = "deep";
    for (int level = 0; level < 12; ++level) deep += "/level";
    MakeItem(deep + "/bottom.txt");
    MakeItem("deep/top.txt");
    const Result result = InRoot({"invoke", "QuvaroExt", "C:\\deep"});
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_NE(
        ScannerLog().find("target 1: C:\\deep\n  folder, 1 file, 7 bytes beneath (the walk stopped at its bounds)"),
        std::string::npos)
        << ScannerLog();
}

TEST_F(HostTool, HostPathsAreMappedAndBadPathsLaunchNothing) {
    InstallScanner();
    ASSERT_EQ(Register().code, 0);
    // The file lies beside the root and not under its drive_c, so the tool has to find a Windows
    // spelling for a host path. The scanner must report that same spelling.
    const fs::path outside = base_ / "outside.txt";
    std::ofstream(outside) << "host file\n";
    const Result mapped = InRoot({"invoke", "QuvaroExt", outside.string()});
    ASSERT_EQ(mapped.code, 0) << mapped.out << mapped.err;
    EXPECT_EQ(ScannedTargets(), std::vector<std::string>{WindowsPathOfHost(outside.string())});
    fs::remove(root_ / "scanner.log");

    // The bad path follows a good one each time. Exit 6 without a launch request shows that the
    // command refuses the whole selection instead of scanning the part it could use.
    for (const std::string& bad : {std::string(), (base_ / "missing.txt").string(), std::string("C:\\missing")}) {
        const Result result = InRoot({"invoke", "QuvaroExt", MakeItem("ok.txt"), bad});
        EXPECT_EQ(result.code, 6) << bad << "\n" << result.out << result.err;
        EXPECT_EQ(result.out.find("launch request"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(root_ / "scanner.log"));
}

// A host name that cannot be written as a Windows name is refused with its
// reason; it is never mapped to the neighbour its Windows spelling names.
TEST_F(HostTool, HostNamesWindowsCannotWriteAreRefusedNeverMappedToANeighbour) {
    InstallScanner();
    ASSERT_EQ(Register().code, 0);
    // The cases name their files relative to this folder, and the messages must repeat them as
    // typed.
    cwd_ = base_;
    fs::create_directories(base_ / "q" / "a");
    // This is the neighbour. On the host, "a\b.txt" is one file name with a backslash in it, while
    // Windows would read q\a\b.txt as the file b.txt in folder a. The tool must not scan this file
    // when the other was asked for.
    std::ofstream(base_ / "q" / "a" / "b.txt") << "other\n";
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"q/a\\b.txt", "the name \"a\\b.txt\" holds \"\\\", which Windows does not allow in a name"},
        {"q/a:b.txt", "holds \":\""},
        {"q/what?.txt", "holds \"?\""},
        {"q/b.txt.", "ends in a dot or a space"},
        {"q/b.txt ", "ends in a dot or a space"},
        {"q/con.txt", "stands for the device CON"},
    };
    for (const auto& c : cases) {
        // The file is really created under its awkward name, so a refusal cannot be explained by a
        // path that is missing. Windows drops a dot or space at the end of a name, and takes
        // con.txt for the device in spite of the extension.
        std::ofstream(base_ / c.name) << "mine\n";
        const Result result = InRoot({"invoke", "QuvaroExt", c.name});
        EXPECT_EQ(result.code, 6) << c.name << "\n" << result.out << result.err;
        EXPECT_NE(result.err.find(std::string("cannot use ") + c.name + " as a Windows path: "), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("launch request"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(root_ / "scanner.log")) << ScannerLog();
}

// The tool, the platform and the scanner map paths one way: a path the
// tool accepts is the folder the scanner finds, and one it refuses is
// refused whatever the working folder holds.
TEST_F(HostTool, APathTheToolAcceptsIsThePathTheScannerFinds) {
    InstallScanner();
    ASSERT_EQ(Register().code, 0);
    MakeItem("Users/Public", true);
    MakeItem("Users/Public/a.txt");
    cwd_ = base_;
    // A folder in the working folder that a careless reading of \\?\UNC\server\share could hit. It
    // exists so that the refusal has to come from the spelling of the path and not from a failed
    // search.
    fs::create_directories(base_ / "UNC" / "server" / "share");
    // The scanner is given the full, normal path, as from Explorer.
    const struct {
        const char* path;
        int code;
        const char* reported;  // the scanner's words for it, or the refusal
        const char* full = "";
    } cases[] = {
        {"C:\\..\\Users", 0, "folder, 1 file, 7 bytes beneath", "C:\\Users"},
        {"\\\\?\\C:\\Users", 0, "folder, 1 file, 7 bytes beneath", "C:\\Users"},
        {"c:/Users/Public/./a.txt", 0, "file, 7 bytes", "C:\\Users\\Public\\a.txt"},
        {"C:\\Users\\Public\\a.txt. ", 0, "file, 7 bytes", "C:\\Users\\Public\\a.txt"},
        {"\\\\?\\C:\\..\\Users", 6, "taken as it stands"},
        {"\\\\?\\UNC\\server\\share", 6, "network share"},
        {"\\\\server\\share", 6, "network share"},
    };
    for (const auto& c : cases) {
        // Removed before each case, so that the report read afterwards is this path's own, and a
        // refused path can be checked by the log not existing.
        fs::remove(root_ / "scanner.log");
        const Result result = InRoot({"invoke", "QuvaroExt", c.path});
        EXPECT_EQ(result.code, c.code) << c.path << "\n" << result.out << result.err;
        if (c.code == 0) {
            EXPECT_NE(ScannerLog().find(std::string("target 1: ") + c.full + "\n  " + c.reported + "\n"),
                      std::string::npos)
                << c.path << "\n" << ScannerLog();
        } else {
            EXPECT_NE(result.err.find(c.reported), std::string::npos) << c.path << "\n" << result.err;
            EXPECT_FALSE(fs::exists(root_ / "scanner.log"));
        }
    }
}

TEST_F(HostTool, ALongParameterTextIsShownShortenedWithItsLength) {
    InstallScanner();
    ASSERT_EQ(Register().code, 0);
    // Paths of 254 characters: 120 of them fit the scanner's command line,
    // 2400 do not, and the extension refuses that selection.
    auto selection = [&](int count) {
        // Each path is 8 characters of C:\long\, 6 of the number with its letter and underscore,
        // and 240 of filler: 254. The file name itself has 246 characters, which stays under the
        // 255 bytes usual for a name on the host.
        std::vector<std::string> arguments{"invoke", "QuvaroExt"};
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d_", i);
            arguments.push_back(MakeItem("long/" + std::string(name) + std::string(240, 'n')));
        }
        return arguments;
    };
    // 120 paths take 257 characters each with their quotes and space, plus the one leading space:
    // 30841 in all, which Windows still starts. 2400 paths would take more than 600000.
    const Result result = InRoot(selection(120));
    EXPECT_EQ(result.code, 0) << result.err;
    const size_t at = result.out.find("  parameters: ");
    ASSERT_NE(at, std::string::npos) << result.out.substr(0, 2000);
    const std::string line = result.out.substr(at, result.out.find('\n', at) - at);
    // The line shown must be short although the text behind it is not. The printed length is that
    // of the full parameters, and the scanner's 120 targets show that only the display was cut.
    EXPECT_LT(line.size(), 500u);
    EXPECT_NE(line.find(" ... "), std::string::npos) << line;
    // One space, then each path quoted and followed by a space.
    EXPECT_NE(line.find("(" + std::to_string(1 + 120 * 257) + " characters)"), std::string::npos) << line;
    EXPECT_EQ(ScannedTargets().size(), 120u);

    fs::remove(root_ / "scanner.log");
    // The refusal comes from the extension, which offers no entry for this selection. The tool
    // then finds no verb to invoke and answers 6, as for an input it cannot use.
    const Result refused = InRoot(selection(2400));
    EXPECT_EQ(refused.code, 6) << refused.err;
    EXPECT_NE(refused.out.find("no entry of the menu has the verb QuvaroExt"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "scanner.log"));
}

TEST_F(HostTool, AScannerThatCannotBeStartedIsReportedWithTheFailuresMeaning) {
    ASSERT_EQ(Register().code, 0);  // and no scanner installed
    // The scanner's folder is missing as well as its file, so the failure is the path and not the
    // file that cannot be found. The tool must add what to do about it below the code.
    const Result result = InRoot({"invoke", "QuvaroExt", MakeItem("a.txt")});
    EXPECT_EQ(result.code, 5) << result.out << result.err;
    EXPECT_NE(result.out.find("not started: 0x80070003 ERROR_PATH_NOT_FOUND: the path cannot be found\n"
                              "  the stand-in scanner is not installed; quvaro-host scanner install installs it\n"),
              std::string::npos)
        << result.out;
}

TEST_F(HostTool, TheScannerHasCommandsOfItsOwnToInstallAndRemoveIt) {
    const fs::path scanner = root_ / "drive_c" / "Program Files (x86)" / "QUVARO" / "QV\u0394RTP.exe";
    ASSERT_EQ(Register().code, 0);
    const std::string item = MakeItem("a.txt");
    // The message is compared whole. The invocation after it shows that the file was not only put
    // there but can be started from where the extension looks for it.
    const Result install = InRoot({"scanner", "install"});
    ASSERT_EQ(install.code, 0) << install.out << install.err;
    EXPECT_EQ(install.out, "installed the stand-in scanner at C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe\n");
    EXPECT_EQ(InRoot({"invoke", "QuvaroExt", item}).code, 0);
    EXPECT_EQ(ScannedTargets(), std::vector<std::string>{item});

    // Program Files is the administrators': an ordinary user changes nothing.
    const Result refused = InRoot({"--not-elevated", "scanner", "remove"});
    EXPECT_EQ(refused.code, 5) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("E_ACCESSDENIED"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(scanner));

    const Result removal = InRoot({"scanner", "remove"});
    EXPECT_EQ(removal.code, 0) << removal.out << removal.err;
    // The removal takes the scanner's own folder along but stops there: Program Files (x86), one
    // level up, must stay.
    EXPECT_FALSE(fs::exists(scanner.parent_path())) << "its folder went with it";
    EXPECT_TRUE(fs::exists(scanner.parent_path().parent_path()));
    // Removing what is not there is a success that says so, so a clean-up script can run twice.
    // The invocation below then fails as on a root where no scanner was ever installed.
    const Result again = InRoot({"scanner", "remove"});
    EXPECT_EQ(again.code, 0);
    EXPECT_NE(again.out.find("not installed; nothing was removed"), std::string::npos) << again.out;
    const Result invoke = InRoot({"invoke", "QuvaroExt", item});
    EXPECT_EQ(invoke.code, 5);
    EXPECT_NE(invoke.out.find("quvaro-host scanner install installs it"), std::string::npos) << invoke.out;
    EXPECT_EQ(InRoot({"scanner"}).code, 1) << "install or remove";
}

TEST_F(HostTool, DeclinedElevationLaunchesNothingAndSaysSo) {
    InstallScanner();
    ASSERT_EQ(Register().code, 0);
    const std::string item = MakeItem("a.txt");
    // Declining is an answer and not an error, so the exit code is 0. The missing log is the proof
    // that nothing ran, as the message alone would not show it.
    const Result result = InRoot({"--not-elevated", "invoke", "--decline-elevation", "QuvaroExt", item});
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("the user declined elevation; nothing was started"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(root_ / "scanner.log"));

    // An elevated caller gets no prompt: nothing to decline, and the scanner
    // starts, elevated.
    const Result elevated = InRoot({"invoke", "--decline-elevation", "QuvaroExt", item});
    EXPECT_EQ(elevated.code, 0) << elevated.out << elevated.err;
    EXPECT_NE(elevated.out.find("no elevation prompt to decline: this process is elevated"), std::string::npos)
        << elevated.out;
    EXPECT_EQ(elevated.out.find("declined"), std::string::npos) << elevated.out;
    EXPECT_NE(ScannerLog().find("qvscanner: 1 target, run elevated\n"), std::string::npos) << ScannerLog();
}

TEST_P(HostToolRoads, MenuAndInvokeSayWhyTheHandlerOfferedNothing) {
    InstallScanner();
    ASSERT_EQ(Register().code, 0);
    std::vector<std::string> paths;
    for (int i = 0; i < 5000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/file%04d.txt", i);
        paths.push_back(MakeItem(name));
    }
    for (const char* command : {"menu", "invoke"}) {
        std::vector<std::string> arguments{command};
        if (std::string(command) == "invoke") arguments.push_back("QuvaroExt");
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        const Result result = InRoot(arguments);
        // For the menu an empty offer is a valid result, so it exits 0. Invoke was asked for a
        // verb that no entry has, and exits 6.
        EXPECT_EQ(result.code, std::string(command) == "menu" ? 0 : 6) << result.err;
        EXPECT_NE(result.out.find("  offers nothing: Initialize refused the selection: 0x80070057 E_INVALIDARG"),
                  std::string::npos)
            << command;
        // "scanner" (40 characters and quotes), then one space, then each
        // path of 20 characters as "path" and a space.
        const size_t length = 42 + 1 + 1 + 5000 * (20 + 3);
        EXPECT_NE(result.out.find("    the 5000 paths make the scanner's command line " + std::to_string(length) +
                                  " characters long, and Windows starts none longer than 32766\n"),
                  std::string::npos)
            << command;
    }
    EXPECT_FALSE(fs::exists(root_ / "scanner.log"));
}

TEST_P(HostToolRoads, UnregistrationRemovesTheEntry) {
    ASSERT_EQ(Register().code, 0);
    // The helper puts /u in front of the module, so this is the removal and not a second
    // registration.
    const Result removal = Register({"/u"});
    ASSERT_EQ(removal.code, 0) << removal.out << removal.err;
    EXPECT_EQ(Export("HKCR\\CLSID\\" + kClass), "");
    // With no handler left the command still succeeds and only has nothing to show.
    const Result menu = InRoot({"menu", MakeItem("a.txt")});
    EXPECT_EQ(menu.code, 0) << menu.out << menu.err;
    EXPECT_EQ(menu.out.find("Scan With Quvaro"), std::string::npos) << menu.out;
}

// A .reg section's text for a Windows path.
std::string Escaped(const std::string& path) {
    // Doubles backslashes only. A quote would need escaping too, but Windows allows none in a
    // name.
    std::string out;
    for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

TEST_F(HostTool, BrokenHandlersAreSkippedWithAMessage) {
    ASSERT_EQ(Register().code, 0);
    const std::string missing = "{11111111-2222-3333-4444-555555555555}";
    const std::string plain = "{66666666-7777-8888-9999-AAAAAAAAAAAA}";
    // Two ways to list a handler are used: the first key's own name is the class id, the second
    // has a free name and keeps the id in its unnamed value. The first leads to a module that does
    // not exist, the second to one that loads but lacks the entry point for class objects.
    std::ofstream(base_ / "broken.reg") << "Windows Registry Editor Version 5.00\n\n"
                                        << "[HKEY_CLASSES_ROOT\\*\\shellex\\ContextMenuHandlers\\" << missing << "]\n"
                                        << "[HKEY_CLASSES_ROOT\\CLSID\\" << missing << "\\InprocServer32]\n"
                                        << "@=\"" << Escaped(WindowsPathOfHost(base_.string()) + "\\gone.so") << "\"\n"
                                        << "[HKEY_CLASSES_ROOT\\*\\shellex\\ContextMenuHandlers\\Plain]\n@=\"" << plain
                                        << "\"\n"
                                        << "[HKEY_CLASSES_ROOT\\CLSID\\" << plain << "\\InprocServer32]\n"
                                        << "@=\"" << Escaped(WindowsPathOfHost(QV_PLAIN_MODULE)) << "\"\n";
    ASSERT_EQ(InRoot({"reg", "import", (base_ / "broken.reg").string()}).code, 0);

    const Result result = InRoot({"menu", MakeItem("a.txt")});
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("skipped: the module cannot be loaded"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("skipped: the module exports no DllGetClassObject"), std::string::npos) << result.out;
    EXPECT_EQ(Count(result.out, "entry \"Scan With Quvaro\""), 1u) << "the good handler still serves";
}

// Every spelling of a drive's root takes the drive's handler lists.
TEST_F(HostTool, EverySpellingOfADriveRootIsADrive) {
    const std::string drive = "{22222222-0000-0000-0000-000000000000}";
    // The handler has no class registered behind it. That is enough here, because the tool prints
    // the list's key before it tries to load anything, and the key is what tells a drive from a
    // folder.
    std::ofstream(base_ / "drive.reg") << "Windows Registry Editor Version 5.00\n\n"
                                       << "[HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\" << drive << "]\n";
    ASSERT_EQ(InRoot({"reg", "import", (base_ / "drive.reg").string()}).code, 0);
    for (const char* root : {"C:\\", "C:/", "c:", "\\\\?\\C:\\"}) {
        const Result result = InRoot({"menu", root});
        EXPECT_EQ(result.code, 0) << root << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find("handler HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\" + drive),
                  std::string::npos)
            << root << "\n" << result.out;
    }
}

TEST_F(HostTool, AHandlerThatCrashesEndsTheToolNamingIt) {
    const std::string crashing = "{DEAD0000-0000-0000-0000-000000000000}";
    const std::string module = WindowsPathOfHost(QV_ODD_HANDLER);
    // The key's name is the class id and the module comes from InprocServer32, so the message can
    // be checked for both: a user needs the id to find the registration and the path to find the
    // culprit.
    std::ofstream(base_ / "odd.reg") << "Windows Registry Editor Version 5.00\n\n"
                                     << "[HKEY_CLASSES_ROOT\\*\\shellex\\ContextMenuHandlers\\" << crashing << "]\n"
                                     << "[HKEY_CLASSES_ROOT\\CLSID\\" << crashing << "\\InprocServer32]\n"
                                     << "@=\"" << Escaped(module) << "\"\n";
    ASSERT_EQ(InRoot({"reg", "import", (base_ / "odd.reg").string()}).code, 0);
    const Result result = InRoot({"menu", MakeItem("a.txt")});
    // The tool ends itself with 5. If the crash had simply killed it, Finish would have made the
    // code 128 plus the signal's number.
    EXPECT_EQ(result.code, 5) << result.out << result.err;
    EXPECT_NE(result.err.find("the handler " + crashing + " (" + module + ") crashed"), std::string::npos)
        << result.err;
}

TEST_F(HostTool, AModuleThatNeverUnloadsIsReported) {
    // The same module as in the crash test, asked for a class it does not serve. The failed lookup
    // is reported as a skip, and the module's answer that it must not be unloaded is reported
    // separately; neither turns the menu into a failure.
    const std::string unavailable = "{0000BEEF-0000-0000-0000-000000000000}";
    const std::string module = WindowsPathOfHost(QV_ODD_HANDLER);
    std::ofstream(base_ / "odd.reg") << "Windows Registry Editor Version 5.00\n\n"
                                     << "[HKEY_CLASSES_ROOT\\*\\shellex\\ContextMenuHandlers\\Odd]\n"
                                     << "@=\"" << unavailable << "\"\n"
                                     << "[HKEY_CLASSES_ROOT\\CLSID\\" << unavailable << "\\InprocServer32]\n"
                                     << "@=\"" << Escaped(module) << "\"\n";
    ASSERT_EQ(InRoot({"reg", "import", (base_ / "odd.reg").string()}).code, 0);
    const Result result = InRoot({"menu", MakeItem("a.txt")});
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("skipped: DllGetClassObject failed: 0x80040111 CLASS_E_CLASSNOTAVAILABLE"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("module " + module + " stays loaded: DllCanUnloadNow answers S_FALSE"), std::string::npos)
        << result.out;
}

// ---- roots -------------------------------------------------------------------------

TEST_F(HostTool, ABadRootIsAnErrorAndNothingIsCreatedElsewhere) {
    const fs::path file = base_ / "a-file";
    std::ofstream(file) << "not a folder\n";
    // Run is used and not InRoot, which would add a good --root. The three ways are a file given
    // as option, the same file from the environment, and an empty HOME, which leaves the default
    // root no place.
    const Result byOption = Run({"--root", file.string(), "reg", "export"});
    const Result byEnvironment = Run({"reg", "export"}, {"QUVARO_PLATFORM_ROOT=" + file.string()});
    const Result noHome = Run({"reg", "export"}, {"HOME="});
    for (const Result* result : {&byOption, &byEnvironment, &noHome}) {
        EXPECT_EQ(result->code, 2) << result->out << result->err;
        EXPECT_NE(result->err.find("quvaro-host: "), std::string::npos) << result->err;
    }
    EXPECT_NE(byOption.err.find("ERROR_DIRECTORY"), std::string::npos) << byOption.err;
    // The tool must stop at the root it was given. Anything in the home folder would mean that it
    // went on with the default root, where a user would not look for the result.
    EXPECT_TRUE(fs::is_empty(home_)) << "no fallback to the default root";
    EXPECT_FALSE(fs::exists(base_ / ".quvaro"));
}

// A typo in a root's name makes no tree of folders: a named root is made
// only in a folder that exists, and a new root is announced.
TEST_F(HostTool, ANamedRootIsMadeOnlyInAFolderThatExists) {
    // Two levels are missing, so making the root would also mean making its parent. Both ways of
    // naming a root have to refuse that.
    const fs::path typo = base_ / "nonexistent" / "dir";
    const Result byOption = Run({"--root", typo.string(), "reg", "query", "HKCU"});
    const Result byEnvironment = Run({"reg", "query", "HKCU"}, {"QUVARO_PLATFORM_ROOT=" + typo.string()});
    for (const Result* result : {&byOption, &byEnvironment}) {
        EXPECT_EQ(result->code, 2) << result->out << result->err;
        EXPECT_NE(result->err.find("its folder " + (base_ / "nonexistent").string() + " does not exist"),
                  std::string::npos)
            << result->err;
    }
    EXPECT_FALSE(fs::exists(base_ / "nonexistent"));

    // The parent of root_ exists, so this root is made. The notice goes to the errors, and the
    // second run must be silent, as it would otherwise be read as a root made anew.
    const Result made = InRoot({"reg", "query", "HKCU"});
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_NE(made.err.find("made a new platform root at " + root_.string() + "\n"), std::string::npos) << made.err;
    EXPECT_EQ(made.out.find("made a new"), std::string::npos) << "the output stays the command's own";
    const Result again = InRoot({"reg", "query", "HKCU"});
    EXPECT_EQ(again.err.find("made a new"), std::string::npos) << again.err;
    // The default root is made with its folders, and announced too.
    const Result byDefault = Run({"reg", "query", "HKCU"});
    // Here .quvaro and platform are both missing and both are made: the rule about an existing
    // parent is for roots the user names, where a typo is possible.
    EXPECT_EQ(byDefault.code, 0) << byDefault.err;
    EXPECT_NE(byDefault.err.find("made a new platform root at " + (home_ / ".quvaro" / "platform").string()),
              std::string::npos)
        << byDefault.err;
}

// Holds the root's registry database busy from outside, as another process
// in the middle of a write does.
class BusyDatabase {
public:
    // The database has to exist already, since sqlite3_open would create an empty one and the tool
    // would meet a different store. BEGIN IMMEDIATE takes the write lock at once and not at the
    // first write, so the tool's writes are blocked as soon as the constructor returns. EXPECT is
    // used because ASSERT cannot return out of a constructor.
    explicit BusyDatabase(const fs::path& root) {
        EXPECT_EQ(sqlite3_open((root / "registry.db").c_str(), &Db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Gives the lock back before closing, without leaving a change. The lock is held for the
    // object's whole life, so commands that must be able to write belong before its declaration or
    // after its scope.
    ~BusyDatabase() {
        sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(Db);
    }
    // A copy would roll back and close the same connection a second time.
    BusyDatabase(const BusyDatabase&) = delete;
    BusyDatabase& operator=(const BusyDatabase&) = delete;

private:
    sqlite3* Db = nullptr;
};

// A call that answers ERROR_BUSY after its wait ends the command as a root
// whose wait ran out does: exit 2, the code by name.
TEST_F(HostTool, ARegistryKeptBusyPastTheWaitExitsAsABusyRoot) {
    // Makes the root, its database and the key while nothing holds the lock. The commands below
    // then meet a busy store and not a new root.
    ASSERT_EQ(InRoot({"reg", "add", "HKCU\\Software\\QvBusy"}).code, 0);
    std::ofstream(base_ / "busy.reg") << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\QvBusy]\n"
                                      << "\"imported\"=\"1\"\n";
    BusyDatabase busy(root_);
    const std::vector<std::string> commands[] = {
        {"reg", "add", "HKCU\\Software\\QvBusy", "/v", "added", "/d", "1"},
        {"reg", "import", (base_ / "busy.reg").string()},
    };
    for (const auto& command : commands) {
        // One second in place of the fixture's twenty keeps the test short: the lock is not
        // released while the commands run, so each of them waits out its full bound.
        const Result result = InRoot(command, {"QUVARO_WAIT_SECONDS=1"});
        EXPECT_EQ(result.code, 2) << command[0] << " " << command[1] << "\n" << result.out << result.err;
        EXPECT_NE((result.out + result.err).find("ERROR_BUSY"), std::string::npos) << result.out << result.err;
        EXPECT_EQ((result.out + result.err).find("unknown"), std::string::npos) << result.out << result.err;
    }
}

TEST(HostToolMessages, EveryCodeThePlatformAnswersHasANameAndAMeaning) {
    const DWORD codes[] = {ERROR_BUSY, ERROR_BAD_PATHNAME, ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED,
                           ERROR_KEY_DELETED, ERROR_CHILD_MUST_BE_VOLATILE, ERROR_FILENAME_EXCED_RANGE,
                           ERROR_INVALID_DATA, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_ACCESS_DENIED,
                           ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS,
                           ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ALREADY_INITIALIZED, ERROR_TIMEOUT,
                           ERROR_DIRECTORY, ERROR_NOT_SUPPORTED, ERROR_BADDB, ERROR_CANTWRITE, ERROR_INVALID_NAME};
    // Each text must begin with the number and a symbolic name. The check for "unknown" catches a
    // description that was filled from the fallback.
    for (const DWORD code : codes) {
        const std::string text = host::DescribeWin32Error(code);
        EXPECT_EQ(text.rfind("error " + std::to_string(code) + " ERROR_", 0), 0u) << text;
        EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
    }
    // And every code the platform's sources answer, today's and tomorrow's.
    std::set<std::string> named;
    // Asks for the text of each code from 1 to 19999 and collects the names that come back. The
    // name runs from behind the space to the colon: "error 1015 ERROR_REGISTRY_CORRUPT: ..." gives
    // ERROR_REGISTRY_CORRUPT. Codes whose text holds no such name are passed over.
    for (DWORD code = 1; code < 20000; ++code) {
        const std::string text = host::DescribeWin32Error(code);
        const size_t at = text.find(" ERROR_");
        if (at != std::string::npos) named.insert(text.substr(at + 1, text.find(':') - at - 1));
    }
    const std::regex token("\\bERROR_[A-Z0-9_]+\\b");
    // Reads the platform's .cpp files as plain text, so a name in a comment counts too. Whoever
    // uses a new ERROR_ name there has to give it a description, or this loop fails and says which
    // file holds it. ERROR_SUCCESS is exempt: it is 0, and the collection above starts at 1.
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QV_SOURCE_DIR) / "platform")) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string source = Contents(entry.path());
        for (std::sregex_iterator it(source.begin(), source.end(), token), end; it != end; ++it) {
            const std::string name = it->str();
            if (name != "ERROR_SUCCESS") {
                EXPECT_TRUE(named.count(name)) << name << " (" << entry.path().filename().string() << ") has no name";
            }
        }
    }
    EXPECT_EQ(host::DescribeWin32Error(ERROR_REGISTRY_CORRUPT),
              "error 1015 ERROR_REGISTRY_CORRUPT: the registry's database is damaged");
    // An HRESULT that wraps a Win32 error carries it in the low 16 bits: 0xAA is 170, ERROR_BUSY,
    // so the name must be the same as for the bare code.
    EXPECT_EQ(host::DescribeHResult(static_cast<HRESULT>(0x800700AA)).rfind("0x800700AA ERROR_BUSY: ", 0), 0u);
}

TEST_F(HostTool, ABusyRootIsReportedAndWaitedForWithinTheBound) {
    fs::create_directories(root_);
    // The lock belongs to the open file, which a child process would share if it inherited the
    // descriptor. O_CLOEXEC prevents that; without it the started tool could itself keep the lock
    // alive after the close below, and wait for good.
    const int lock = open((root_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    const Result gaveUp = InRoot({"reg", "export"}, {"QUVARO_WAIT_SECONDS=1"});
    EXPECT_EQ(gaveUp.code, 2) << gaveUp.out << gaveUp.err;
    EXPECT_NE(gaveUp.err.find("waiting for the platform root"), std::string::npos) << gaveUp.err;
    EXPECT_NE(gaveUp.err.find("ERROR_TIMEOUT"), std::string::npos) << gaveUp.err;

    // A longer bound: the message comes while the root is still held, and
    // the tool goes on once the root is free.
    const Started tool = Start({"--root", root_.string(), "reg", "export"}, {"QUVARO_WAIT_SECONDS=30"});
    // This must come before the close. Reading the message first proves that it was written during
    // the wait, and that the tool had really found the root held.
    EXPECT_TRUE(tool->ReadErrorsUntil("waiting for")) << "no word while the root was held";
    // The only descriptor of the locked file, so closing it releases the lock.
    close(lock);
    const Result waited = Finish(*tool);
    EXPECT_EQ(waited.code, 0) << waited.err;
    EXPECT_NE(waited.out.find("[HKEY_LOCAL_MACHINE]"), std::string::npos);
}

// ---- the registry as text --------------------------------------------------------------

TEST_F(HostTool, AnImportWithAnErrorChangesNothing) {
    // Makes the root first, so that the two exports compare its contents and not a root before and
    // after it was made.
    ASSERT_EQ(InRoot({"reg", "export"}).code, 0);
    const std::string before = Export("");
    std::ofstream(base_ / "bad.reg") << "Windows Registry Editor Version 5.00\n\n"
                                     << "[HKEY_CURRENT_USER\\Software\\Good]\n\"a\"=\"1\"\n"
                                     << "[HKEY_CURRENT_USER\\Software\\Bad]\n\"b\"=dword:xyz\n";
    const Result result = InRoot({"reg", "import", (base_ / "bad.reg").string()});
    EXPECT_EQ(result.code, 6) << result.out << result.err;
    EXPECT_NE(result.err.find("bad.reg: line 6"), std::string::npos) << result.err;
    EXPECT_EQ(Export(""), before);
}

// A file the tool cannot write or read is refused with the system's reason,
// and a file that was there before is left as it was.
TEST_F(HostTool, AFileThatCannotBeWrittenOrReadSaysTheSystemsReason) {
    fs::create_directories(base_ / "folder.reg");
    // Writing answers 5, a failed call, and reading answers 6, an input that cannot be used. The
    // first path fails because its folder is missing, the others because folder.reg is a folder in
    // spite of its name.
    const struct {
        std::vector<std::string> arguments;
        int code;
        const char* says;
    } cases[] = {
        {{"reg", "export", "--out", (base_ / "none" / "x.reg").string()}, 5, ": No such file or directory"},
        {{"reg", "export", "--out", (base_ / "folder.reg").string()}, 5, ": Is a directory"},
        {{"package", "add", (base_ / "folder.reg").string()}, 6, "it is a folder, not a file"},
        {{"package", "item-types", (base_ / "folder.reg").string()}, 6, "it is a folder, not a file"},
    };
    for (const auto& c : cases) {
        const Result result = InRoot(c.arguments);
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        EXPECT_EQ(result.code, c.code) << result.out << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    EXPECT_TRUE(fs::is_directory(base_ / "folder.reg"));
}

// A backup that cannot be whole is no backup: the export fails with the
// store's error and writes no file, and never says the key is missing.
TEST_F(HostTool, AnExportThatCannotReadTheStoreFailsAndWritesNoFile) {
    const fs::path out = base_ / "backup.reg";
    for (const char* damage : {"garbage", "directory"}) {
        fs::remove_all(root_);
        ASSERT_EQ(InRoot({"reg", "add", "HKCU\\Software\\Kept", "/v", "v", "/d", "1"}).code, 0);
        // The two files beside the database belong to it: SQLite keeps recent writes in the -wal
        // file. They go too, so that the damaged store does not depend on what the old one left.
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) fs::remove_all(root_ / file);
        if (std::string(damage) == "garbage") {
            std::ofstream(root_ / "registry.db", std::ios::binary) << std::string(8192, 'x');
        } else {
            fs::create_directory(root_ / "registry.db");
        }
        // The empty text stands for an export without a KEY. Both forms are run, since the export
        // of one key could otherwise take the store's error for a key that is not there.
        for (const char* key : {"", "HKCU\\Software\\Kept"}) {
            std::vector<std::string> arguments{"reg", "export"};
            if (*key != 0) arguments.push_back(key);
            const Result toFile = InRoot({arguments.begin(), arguments.end()});
            // The second run differs only by the target file. It must fail before that file is
            // made, or a half-written backup would pass for a good one.
            arguments.insert(arguments.end(), {"--out", out.string()});
            const Result result = InRoot(arguments);
            for (const Result* r : {&toFile, &result}) {
                EXPECT_EQ(r->code, 5) << damage << " " << key << r->out << r->err;
                EXPECT_EQ(r->err.find("no such key"), std::string::npos) << r->err;
                EXPECT_EQ(r->out.find("exported"), std::string::npos) << r->out;
            }
            EXPECT_FALSE(fs::exists(out)) << damage << " " << key;
        }
    }
}

TEST_F(HostTool, ImportReadsTheRegistryEditorsEncodings) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // FF FE is the byte-order mark of UTF-16 little-endian. The helper serves twice: for the file
    // to import and, at the end, for the start of the file the tool exports.
    auto utf16 = [](const std::string& ascii) { return "\xFF\xFE" + test_support::Utf16Bytes(ascii); };
    // The name of a case is also the value its text sets, so the check needs no further column.
    // For the last one the byte E9 goes in and the two UTF-8 bytes of the same letter must come
    // out; its file also begins with a blank line, which has to be accepted.
    const Case cases[] = {
        {"utf16", utf16("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\T]\r\n"
                        "\"v\"=\"utf16\"\r\n")},
        {"utf8",
         "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\T]\n\"v\"=\"utf8\"\n"},
        {"regedit4", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\T]\n\"v\"=\"regedit4\"\n"},
        // REGEDIT4 is in the ANSI code page (1252), as the registry editor
        // writes it: the byte E9 is an e with an acute accent.
        {"caf\u00e9", "\r\nREGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\T]\r\n\"v\"=\"caf\xE9\"\r\n"},
    };
    for (const Case& c : cases) {
        // Binary mode keeps the bytes as given. Each round writes the same file and the same value
        // again, so a case that imported nothing would still show the value of the case before it
        // and fail.
        std::ofstream(base_ / "in.reg", std::ios::binary) << c.bytes;
        const Result result = InRoot({"reg", "import", (base_ / "in.reg").string()});
        EXPECT_EQ(result.code, 0) << c.name << result.err;
        EXPECT_NE(Export("HKCU\\Software\\T").find(std::string("\"v\"=\"") + c.name + "\""), std::string::npos)
            << c.name;
    }
    // A file export is what the registry editor writes: UTF-16LE with a BOM.
    ASSERT_EQ(InRoot({"reg", "export", "HKCU\\Software\\T", "--out", (base_ / "out.reg").string()}).code, 0);
    EXPECT_EQ(Contents(base_ / "out.reg").rfind(utf16("Windows Registry Editor Version 5.00\r\n"), 0), 0u);
}

// A file export wraps hex data as the registry editor does: each line within
// 80 columns, a wrapped one ending in ",\", the next indented two spaces; and
// the file imports back to the same values.
TEST_F(HostTool, AFileExportWrapsHexDataAsTheRegistryEditorDoes) {
    // 36 bytes. The start of the line takes 17 characters, and 20 items with the closing backslash
    // bring it to 78; one more item would make 81. So 20 bytes stand on the first line and 16 on
    // the next, as the text expected below shows.
    const std::string shellState = "240000003028000000000000000000000000000001000000130000000000000072000000";
    ASSERT_EQ(
        InRoot({"reg", "add", "HKCU\\Software\\W", "/v", "ShellState", "/t", "REG_BINARY", "/d", shellState}).code, 0);
    std::string long_(600, '0');
    // Sets the first digit of each pair, which gives 300 bytes running 00, 10, 20 up to f0 and
    // over again. A line lost or swapped on the way through the file would change the value.
    for (size_t i = 0; i < long_.size(); i += 2) long_[i] = "0123456789abcdef"[i / 2 % 16];
    // The lengths sit at the edge. The name's quotes and =hex(0): take 10 characters, an item 3
    // and the backslash 1: 63 leaves room for two items in exactly 80, 64 for one, 66 fits one in
    // exactly 80, and 67 and 100 go beyond 80 even with one.
    for (const std::string& name :
         std::vector<std::string>{"b", std::string(63, 'n'), std::string(64, 'n'), std::string(66, 'n'),
                                  std::string(67, 'n'), std::string(100, 'n')}) {
        ASSERT_EQ(InRoot({"reg", "add", "HKCU\\Software\\W", "/v", name, "/t", "REG_NONE", "/d", long_}).code, 0);
    }
    const std::string before = Export("HKCU\\Software\\W");
    const fs::path file = base_ / "wrapped.reg";
    ASSERT_EQ(InRoot({"reg", "export", "HKCU\\Software\\W", "--out", file.string()}).code, 0);
    const std::string bytes = Contents(file);
    ASSERT_EQ(bytes.rfind("\xFF\xFE", 0), 0u);
    std::string text;  // the file is ASCII here: every other byte
    // Starts behind the two bytes of the mark and takes the low byte of each unit, which comes
    // first in little-endian text.
    for (size_t i = 2; i < bytes.size(); i += 2) text += bytes[i];
    EXPECT_NE(text.find("\"ShellState\"=hex:24,00,00,00,30,28,00,00,00,00,00,00,00,00,00,00,00,00,00,00,\\\r\n"
                        "  01,00,00,00,13,00,00,00,00,00,00,00,72,00,00,00\r\n"),
              std::string::npos)
        << text;
    std::istringstream lines(text);
    bool continued = false;
    size_t wrapped = 0;
    for (std::string line; std::getline(lines, line);) {
        // getline removes the LF, so the CR must still be there. It is taken off before the
        // lengths are measured, as the 80 columns do not include the line's end.
        ASSERT_FALSE(line.empty() || line.back() != '\r') << "CR LF ends every line";
        line.pop_back();
        // A name too long for an item beside it within 80 columns keeps its
        // first item only.
        if (line.size() > 80) {
            // Only a line that begins a value can be too long, and then it must hold the first
            // byte and nothing more. A long line of another shape fails here.
            EXPECT_EQ(line.substr(line.find("\"=hex")), "\"=hex(0):00,\\") << line;
        }
        if (continued) {
            EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
        }
        // Remembers whether this line is wrapped, for the check of the next line's indent; so it
        // is set only after that check has used the old value.
        continued = !line.empty() && line.back() == '\\';
        if (continued) {
            EXPECT_EQ(line.substr(line.size() - 2), ",\\") << line;
            ++wrapped;
            // A further item takes three characters, "00,". An indented line that is full holds 25
            // items and has 78 characters, so adding one would exceed 80; a line wrapped too early
            // fails.
            EXPECT_GT(line.size() + 3, 80u) << "another item would have fitted: " << line;
        }
    }
    // Shows that the loop really saw wrapped lines, since its checks are skipped for the others.
    EXPECT_GT(wrapped, 30u);
    // The key is deleted before the import, so the values compared afterwards can only come from
    // the file.
    ASSERT_EQ(InRoot({"reg", "delete", "HKCU\\Software\\W", "/f"}).code, 0);
    const Result imported = InRoot({"reg", "import", file.string()});
    ASSERT_EQ(imported.code, 0) << imported.err;
    EXPECT_EQ(Export("HKCU\\Software\\W"), before);
}

// Every file an import cannot use is a message and exit 6, with what is
// wrong with it; nothing is imported.
TEST_F(HostTool, AnImportOfAFileItCannotUseSaysWhy) {
    ASSERT_EQ(InRoot({"reg", "export"}).code, 0);
    const std::string before = Export("");
    using test_support::Utf16Bytes;
    const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\U]\r\n";
    fs::create_directories(base_ / "folder.reg");
    // The first file is UTF-16 without its mark, the second has the mark of the other byte order.
    // Both hold text that would import in the right encoding, so the message must name the
    // encoding and not some line of the text.
    std::ofstream(base_ / "no-bom.reg", std::ios::binary) << Utf16Bytes(text);
    std::ofstream(base_ / "big-endian.reg", std::ios::binary) << "\xFE\xFF" + Utf16Bytes(text, true);
    const struct {
        const char* file;
        const char* says;
    } cases[] = {
        {"folder.reg", "cannot read " },
        {"missing.reg", "No such file or directory"},
        {"no-bom.reg", "UTF-16 text without a byte-order mark"},
        {"big-endian.reg", "UTF-16 big-endian"},
    };
    for (const auto& c : cases) {
        const Result result = InRoot({"reg", "import", (base_ / c.file).string()});
        EXPECT_EQ(result.code, 6) << c.file << "\n" << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.file << "\n" << result.err;
    }
    EXPECT_NE(InRoot({"reg", "import", (base_ / "folder.reg").string()}).err.find("it is a folder, not a file"),
              std::string::npos);
    EXPECT_EQ(Export(""), before);
}

TEST_F(HostTool, ARegistrationAndAnImportAtOnceBothLand) {
    std::ofstream(base_ / "other.reg") << "Windows Registry Editor Version 5.00\n\n"
                                       << "[HKEY_CURRENT_USER\\Software\\Other]\n\"kept\"=\"yes\"\n";
    // Both processes are started before either is waited for, and the root does not exist yet.
    // They may therefore meet while making the root as well as while writing, and neither may undo
    // or lose the other's change.
    const Started registration = Start({"--root", root_.string(), "regsvr32", QV_MODULE_FILE}, {});
    const Started import = Start({"--root", root_.string(), "reg", "import", (base_ / "other.reg").string()}, {});
    const Result registered = Finish(*registration);
    const Result imported = Finish(*import);
    EXPECT_EQ(registered.code, 0) << registered.out << registered.err;
    EXPECT_EQ(imported.code, 0) << imported.out << imported.err;
    EXPECT_NE(Export("HKCR\\CLSID\\" + kClass), "");
    EXPECT_NE(Export("HKCU\\Software\\Other").find("\"kept\"=\"yes\""), std::string::npos);
}

TEST_F(HostTool, RegAddAndDeleteChangeTheRegistryAsRegDoes) {
    const std::string key = "HKCU\\Software\\QvAdd";
    // The steps build on each other in one root. Code 1 is a line that cannot be understood, such
    // as a number that is none; code 6 is a line that is fine but meets the wrong state, such as a
    // value that exists without /f or a key that is missing.
    const struct {
        std::vector<std::string> arguments;
        int code;
    } steps[] = {
        {{"add", key + "\\Deep\\Deeper"}, 0},
        {{"add", key, "/ve", "/d", "default"}, 0},
        {{"add", key, "/v", "Text", "/d", "one"}, 0},
        {{"add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "0x2a"}, 0},
        {{"add", key, "/v", "Big", "/t", "REG_QWORD", "/d", "4294967296"}, 0},
        {{"add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}, 0},
        {{"add", key, "/v", "Bytes", "/t", "REG_BINARY", "/d", "0aFF"}, 0},
        {{"add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%"}, 0},
        {{"add", key, "/v", "Bad", "/t", "REG_DWORD", "/d", "ten"}, 1},
        {{"add", key, "/v", "Bad", "/t", "REG_WHATEVER"}, 1},
        {{"add", key, "/v", "Bad", "/x"}, 1},
        {{"add", key, "/v", "Text", "/d", "three", "/f"}, 0},
        {{"add", key, "/v", "Text", "/d", "two"}, 6},  // exists: only /f overwrites
        {{"delete", key, "/v", "Path", "/f"}, 0},
        {{"delete", key, "/v", "Missing", "/f"}, 6},
        {{"delete", key + "\\Missing", "/f"}, 6},
        {{"delete", key}, 6},  // nothing without /f
    };
    for (const auto& step : steps) {
        std::vector<std::string> arguments{"reg"};
        arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
        const Result result = InRoot(arguments);
        std::string line;
        for (const auto& a : step.arguments) line += a + " ";
        EXPECT_EQ(result.code, step.code) << line << result.err;
        if (step.code == 0) {
            EXPECT_EQ(result.out, "The operation completed successfully.\n") << line;
        }
    }
    // The whole key is compared, so the refused steps must have left no trace: no value Bad, and
    // Text still "three". Count 0x2a is printed as eight hex digits, and Big, 4294967296 or 2 to
    // the 32nd, has its one set byte in fifth place.
    EXPECT_EQ(Export(key),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\Software\\QvAdd]\n"
              "@=\"default\"\n"
              "\"Big\"=hex(b):00,00,00,00,01,00,00,00\n"
              "\"Bytes\"=hex:0a,ff\n"
              "\"Count\"=dword:0000002a\n"
              "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
              "\"Text\"=\"three\"\n"
              "\n[HKEY_CURRENT_USER\\Software\\QvAdd\\Deep]\n"
              "\n[HKEY_CURRENT_USER\\Software\\QvAdd\\Deep\\Deeper]\n\n");
    // The switch /va empties the key of its values and keeps the key; the deletion without it
    // takes the key and what is below it.
    EXPECT_EQ(InRoot({"reg", "delete", key, "/va", "/f"}).code, 0);
    EXPECT_EQ(Export(key).find("\"Text\""), std::string::npos) << "every value went";
    EXPECT_EQ(InRoot({"reg", "delete", key, "/f"}).code, 0) << "the key with everything below it";
    EXPECT_EQ(Export(key), "");
    EXPECT_NE(Export("HKCU\\Software"), "");
    // A hive's top key is refused before anything below it goes.
    const std::string classes = Export("HKCR");
    ASSERT_NE(classes, "");
    const Result top = InRoot({"reg", "delete", "HKLM\\Software", "/f"});
    EXPECT_EQ(top.code, 5) << top.err;
    EXPECT_NE(top.err.find("ERROR_ACCESS_DENIED"), std::string::npos) << top.err;
    EXPECT_EQ(Export("HKCR"), classes);
}

// ---- the README ----------------------------------------------------------------------------

// The fenced block that follows the first line starting with `lead`.
std::string ReadmeBlock(const std::string& lead) {
    // Goes from the lead to the opening fence, to the end of that line, and to the closing fence,
    // handing npos on when a step finds nothing, so any gap ends in an empty text. The lead must
    // begin a line, and not the first one, as the search includes the newline before it.
    const std::string readme = Contents(fs::path(QV_SOURCE_DIR) / "README.md");
    const size_t at = readme.find("\n" + lead);
    if (at == std::string::npos) return {};
    const size_t open = readme.find("```", at);  // ```sh: a block of commands
    const size_t body = open == std::string::npos ? open : readme.find('\n', open);
    const size_t close = body == std::string::npos ? body : readme.find("```\n", body + 1);
    return close == std::string::npos ? std::string() : readme.substr(body + 1, close - body - 1);
}

// The README's examples of the tool, run as written, line by line, after
// the first command, in a folder that holds the build where the README says.
TEST_F(HostTool, TheReadmesExamplesRunAsWritten) {
    const std::string block = ReadmeBlock("For example, after the first command");
    ASSERT_NE(block, "") << "the README's example block";
    const fs::path checkout = base_ / "checkout";
    fs::create_directories(checkout / "build");
    // The link gives the built files the path that the README's commands use, without copying the
    // build. With the working folder set to the checkout, the relative paths in the block resolve
    // as they do for a reader.
    fs::create_directory_symlink(QV_BUILD_DIR, checkout / "build" / "run");
    cwd_ = checkout;
    // Run without arguments the tool does its main job, which is the README's first step. It
    // prepares the default root in the test's home folder, where the examples expect to find the
    // scanner installed.
    const Result first = RunProgram("build/run/tools/host/quvaro-host", {});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    // With -e the block stops at its first failing command and passes its code on; -x prints each
    // command to the errors, so the failure message shows which one it was.
    const Result examples = RunProgram("/bin/bash", {"-e", "-x", "-c", block});
    EXPECT_EQ(examples.code, 0) << examples.out << examples.err;
    EXPECT_NE(examples.out.find("HKEY_CLASSES_ROOT\\CLSID\\" + kClass + "\\InprocServer32\n"
                                "    (Default)    REG_SZ    Z:"),
              std::string::npos)
        << examples.out;
    EXPECT_NE(examples.out.find("    ThreadingModel    REG_SZ    Apartment\n"), std::string::npos);
    const std::vector<std::string> targets = ScannedTargetsIn(home_ / ".quvaro" / "platform");
    EXPECT_EQ(targets.empty() ? std::string() : targets.back(), "C:\\Users\\Public");
}

// ---- the main job -------------------------------------------------------------------------

TEST_P(HostToolRoads, MainJobScansTheSamplesAndLeavesNoEntryBehind) {
    // No command is given, which means the main job. The targets of both passes are read from one
    // log: the two sample files first, then the drive's root.
    const Result result = InRoot({"--module", module_});
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_EQ(ScannedTargets(), (std::vector<std::string>{"C:\\Users\\Public\\Quvaro samples\\quarterly report.txt",
                                                          "C:\\Users\\Public\\Quvaro samples\\it's mine.txt", "C:\\"}))
        << ScannerLog();
    // Each right-click (the two files, then C:\\) shows exactly one entry in
    // each menu on Windows 11: the package's, on the first menu and listed
    // in the classic one, where the classic handler steps aside; after the
    // removal, none.
    EXPECT_EQ(Count(result.out, "entry \"Scan With Quvaro\" from {77BD104D-036E-454D-8163-75D32AE43A61}"), 4u)
        << result.out;
    EXPECT_EQ(Count(result.out, "entry \"Scan With Quvaro\" from " + kClass), 0u) << result.out;
    EXPECT_NE(result.out.find("removed Quvaro.ShellExtension_1.2.0.0_x64__evjxj5d9qnfre for the user"),
              std::string::npos);
    EXPECT_EQ(Export("HKCR\\CLSID\\" + kClass), "");
}

// The main job's output cut at its markers: the steps before the passes,
// each pass, the removal, and the summary it ends with. Empty parts when a
// marker is missing or out of order.
struct MainJobParts {
    // Each part after the first begins with its own marker, the newline in front included, so a
    // search for "\nSummary\n" or a numbered step works inside its part too.
    std::string setup, pass1, pass2, removal, summary;
};
// A marker is looked for from the place of the one before, which enforces the order, and must
// occur once in the whole output. Any breach gives empty parts, so a caller only has to check that
// the summary is not empty.
MainJobParts CutMainJob(const std::string& out) {
    const std::vector<std::string> markers = {"\nPass 1: two files\n", "\nPass 2: the drive root C:\\\n",
                                              "\n10. Unregister", "\nSummary\n"};
    std::vector<size_t> at;
    for (const std::string& marker : markers) {
        const size_t found = out.find(marker, at.empty() ? 0 : at.back());
        if (found == std::string::npos || Count(out, marker) != 1) return {};
        at.push_back(found);
    }
    return {out.substr(0, at[0]), out.substr(at[0], at[1] - at[0]), out.substr(at[1], at[2] - at[1]),
            out.substr(at[2], at[3] - at[2]), out.substr(at[3])};
}

// The two headers are the tool's lines to the letter. The tests use them to cut a pass into its
// first and its classic menu, so a new wording in the tool has to be made here as well.
const char kFirstMenuHeader[] = "Windows 11's first menu, from the registered packages:\n";
const char kClassicMenuHeader[] = "The classic menu (\"Show more options\"), from the handlers in the registry:\n";

// The passes are numbered, their steps numbered on (no number twice); each
// shows both menus before its choice; the launch's parameters show their
// ends and why C:\'s backslash is doubled; the scanner's report counts in
// English; after the removal both menus say they hold no entry; and the
// run ends on its summary, not on the last menu.
TEST_P(HostToolRoads, MainJobNumbersItsPassesAndEndsOnASummary) {
    const Result result = InRoot({"--module", module_}, {"QV_LOG_DIR=/somewhere/build/logs"});
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    const MainJobParts parts = CutMainJob(result.out);
    ASSERT_NE(parts.summary, "") << "the passes, the removal and the summary, in order:\n" << result.out;

    // The newline in front and the dot and space behind keep step 1 from matching the line of step
    // 10. The check for an eleventh step makes the list complete in both directions.
    for (int step = 1; step <= 10; ++step)
        EXPECT_EQ(Count(result.out, "\n" + std::to_string(step) + ". "), 1u) << "step " << step << "\n" << result.out;
    EXPECT_EQ(Count(result.out, "\n11. "), 0u) << result.out;
    const std::vector<std::pair<const std::string*, std::vector<std::string>>> passes = {
        {&parts.pass1, {"\n4. Right-click a file", "\n5. Choose", "\n6. What the scanner received"}},
        {&parts.pass2, {"\n7. Right-click the drive root C:\\", "\n8. Choose", "\n9. What the scanner received"}},
    };
    for (const auto& [pass, steps] : passes) {
        // A pass begins with its marker at position 0, so even the first step must stand behind
        // it. Each later one must follow the step before, which rules out steps printed in the
        // wrong order.
        size_t last = 0;
        for (const std::string& step : steps) {
            const size_t at = pass->find(step);
            EXPECT_NE(at, std::string::npos) << step << "\n" << *pass;
            EXPECT_GT(at, last) << step << "\n" << *pass;
            last = at;
        }
        const size_t first = pass->find(kFirstMenuHeader), classic = pass->find(kClassicMenuHeader);
        EXPECT_NE(first, std::string::npos) << *pass;
        EXPECT_NE(classic, std::string::npos) << *pass;
        EXPECT_LT(first, classic) << *pass;
        EXPECT_LT(classic, pass->find(steps[1])) << *pass;
        // Build 22631 reads the Drive item type: the package's entry shows on
        // both passes, in the first menu and listed in the classic one.
        EXPECT_EQ(Count(*pass, "entry \"Scan With Quvaro\" from {77BD104D-036E-454D-8163-75D32AE43A61}"), 2u)
            << *pass;
    }

    // Each launch's parameters between marks, spaces included.
    EXPECT_NE(parts.pass1.find("  parameters: \u27e8 \"C:\\Users\\Public\\Quvaro samples\\quarterly report.txt\" "),
              std::string::npos)
        << parts.pass1;
    EXPECT_NE(parts.pass1.find("\\it's mine.txt\" \u27e9\n"), std::string::npos) << parts.pass1;
    // The root is the one sample that ends in a backslash, so only the second pass may carry the
    // explanation; the check after this one keeps it out of the first.
    EXPECT_NE(parts.pass2.find("  parameters: \u27e8 \"C:\\\\\" \u27e9\n"
                               "              (a backslash before a closing quote is doubled: by the command-line "
                               "rules, one alone would escape the quote)\n"),
              std::string::npos)
        << parts.pass2;
    EXPECT_EQ(parts.pass1.find("is doubled"), std::string::npos) << "no doubled backslash there\n" << parts.pass1;

    // The scanner's report, in words, with its plurals.
    EXPECT_NE(parts.pass1.find("  | qvscanner: 2 targets, run elevated\n"), std::string::npos) << parts.pass1;
    EXPECT_NE(parts.pass1.find("  | target 2: C:\\Users\\Public\\Quvaro samples\\it's mine.txt\n"
                               "  |   file, 26 bytes\n"),
              std::string::npos)
        << parts.pass1;
    EXPECT_NE(parts.pass2.find("  | qvscanner: 1 target, run elevated\n"), std::string::npos) << parts.pass2;

    // After the removal, both menus again, each saying it holds no entry.
    EXPECT_NE(parts.removal.find(std::string(kFirstMenuHeader) + "selected: "), std::string::npos) << parts.removal;
    EXPECT_NE(parts.removal.find("no package is registered for the user (package add registers one): the first "
                                 "menu holds no packaged entry\n"),
              std::string::npos)
        << parts.removal;
    EXPECT_NE(parts.removal.find(kClassicMenuHeader), std::string::npos) << parts.removal;
    EXPECT_NE(parts.removal.find("no context-menu handler is registered for this selection\n"), std::string::npos)
        << parts.removal;
    EXPECT_EQ(parts.removal.find("entry \""), std::string::npos) << parts.removal;
    EXPECT_EQ(parts.removal.find("launch request"), std::string::npos) << parts.removal;

    // The summary: what is left, where things are, what to try; the last line
    // names the tool.
    for (const std::string& line :
         {std::string("  left installed: the stand-in scanner at C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe\n"),
          "  platform root:  " + root_.string() + " (C:\\ is " + (root_ / "drive_c").string() + ")\n",
          "  logs:           the scanner's report " + root_.string() + "/scanner.log;\n",
          std::string("the packages' install and the build in /somewhere/build/logs\n"),
          std::string("  try next:       quvaro-host --ui-language ja-JP run "),
          std::string(" quvaro-host menu ~/notes.txt "), std::string(" scripts/test-all ")})
        EXPECT_NE(parts.summary.find(line), std::string::npos) << line << "\n" << parts.summary;
    // The search backwards starts one character before the final newline, so it finds the newline
    // that opens the last line. The tool's own line must begin at that same place, which makes it
    // the last.
    EXPECT_EQ(parts.summary.rfind("\n  (quvaro-host is "), parts.summary.rfind('\n', parts.summary.size() - 2))
        << parts.summary;
    // Without scripts/run's log folder, the summary names none.
    const Result again = InRoot({"--module", module_});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("the build in"), std::string::npos) << CutMainJob(again.out).summary;
}

// On every release both menus stay in each pass: where the first menu has
// no entry, it says why (no first menu before 22000; no Drive item type
// before 22621).
TEST_P(HostToolRoads, MainJobSaysWhyAMenuHasNoEntry) {
    // The three builds stand on either side of the two limits: 22631 offers the package's entry in
    // both passes, 22000 has the first menu but not the item type a drive needs, and 19045 lacks
    // that menu altogether.
    struct Case {
        const char* build;
        const char* pass1Reason;  // null: the package's entry shows
        const char* pass2Reason;
    } const cases[] = {
        {"22631", nullptr, nullptr},
        {"22000", nullptr, "not offered: C:\\ matches only a desktop10 item type, which build 22000 does not read"},
        {"19045", "Windows build 19045 has no first menu of this kind", "Windows build 19045 has no first menu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        const Result result = InRoot({"--windows-build", c.build, "--module", module_});
        ASSERT_EQ(result.code, 0) << result.out << result.err;
        const MainJobParts parts = CutMainJob(result.out);
        ASSERT_NE(parts.summary, "") << result.out;
        for (const auto& [pass, reason] :
             {std::pair{&parts.pass1, c.pass1Reason}, std::pair{&parts.pass2, c.pass2Reason}}) {
            const size_t first = pass->find(kFirstMenuHeader), classic = pass->find(kClassicMenuHeader);
            ASSERT_NE(first, std::string::npos) << *pass;
            ASSERT_NE(classic, std::string::npos) << *pass;
            // From the first menu's header up to the classic one. An entry in the classic menu
            // must not count for the first, since the classic menu can show the same title when
            // the first has none.
            const std::string firstMenu = pass->substr(first, classic - first);
            if (reason == nullptr) {
                EXPECT_NE(firstMenu.find("entry \"Scan With Quvaro\""), std::string::npos) << firstMenu;
            } else {
                EXPECT_NE(firstMenu.find(reason), std::string::npos) << firstMenu;
                EXPECT_EQ(firstMenu.find("entry \""), std::string::npos) << firstMenu;
            }
            // The classic menu serves the scan on every release, through the
            // classic handler or the package's verb it lists.
            EXPECT_NE(pass->find("chose \"Scan With Quvaro\": "), std::string::npos) << *pass;
            EXPECT_NE(pass->find("\n  outcome:    started; it exited with code 0\n"), std::string::npos) << *pass;
        }
    }
}

// Runs the TEST_P cases once for each build of the module. The plain TEST_F cases use the host
// build alone, as they are about the tool and not about the extension.
INSTANTIATE_TEST_SUITE_P(Modules, HostToolRoads,
                         ::testing::Values(qvtest::ModuleBuild::Host, qvtest::ModuleBuild::Windows),
                         qvtest::ModuleBuildName);

}  // namespace
