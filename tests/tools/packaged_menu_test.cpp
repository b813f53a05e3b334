// quvaro-host's Windows 11 first menu, run as a process: the package
// manifest the build wrote beside each module, the Explorer command it names
// created through that module, shown and invoked; the same selections give
// the scanner what the classic entry gives it. Each case in a fresh platform
// root and home folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"
#include "tests/support/processes.h"

namespace {

namespace fs = std::filesystem;
using test_support::Contents;
using test_support::Output;
using test_support::Shell;
using test_support::Quoted;
using qvtest::ModuleBuild;
using qvtest::ModuleBuildName;

// Bare, without braces: the tool's output and its messages wrap the class in braces, so those
// checks add them, while the manifest replacements search for it as it stands. It is 36 characters
// long, so substr(0, 35) plus another digit gives a well-formed class that differs in the last
// place alone.
const std::string kCommandClass = "77BD104D-036E-454D-8163-75D32AE43A61";

// Works on its own copy of the text. The search goes on behind the inserted text, so a replacement
// that contains what it replaces is not replaced again. from must not be empty: an empty string is
// found at every position and the loop would not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The lines of the output that start with prefix, the prefix cut off.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // rfind with position 0 can match at the start of the line alone, so a prefix further in does
    // not count. A line equal to the prefix gives an empty string, and repeated lines are all
    // kept, which lets callers use the size of the result as a count of entries.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
}

using test_support::WindowsPathOfHost;

// The parameter says which build of the module is under test. Calls of Tool within one test share
// the root folder, so what one call registers, the next one finds; a new test starts from SetUp's
// registration and nothing else.
class PackagedMenu : public ::testing::TestWithParam<qvtest::ModuleBuild> {
protected:
    // The order matters: the manifest is looked up beside module_, and Tool needs module_ and the
    // folders. A skip or a failed assertion here keeps the test body from running, so the bodies
    // can count on a registered package.
    void SetUp() override {
        // An empty reason means that what the Windows build needs is there. Otherwise the reason
        // becomes the skip message, and the test counts as skipped, not failed.
        if (GetParam() == qvtest::ModuleBuild::Windows) {
            const std::string missing = qvtest::MissingDllReason();
            if (!missing.empty()) GTEST_SKIP() << missing;
        }
        module_ = qvtest::ModuleFile(GetParam());
        manifest_ = fs::path(module_).parent_path() / "AppxManifest.xml";
        if (!fs::exists(manifest_)) GTEST_SKIP() << "no package manifest beside " << module_ << ": the build writes one";
        fs::create_directories(base_ / "home");
        const fs::path scanner = base_ / "root" / "drive_c" / "Program Files (x86)" / "QUVARO" / "QV\u0394RTP.exe";
        // copy_file does not create parent folders, so this has to come first. A copy that fails
        // throws, and the test fails before its body starts.
        fs::create_directories(scanner.parent_path());
        fs::copy_file(QV_SCANNER_FILE, scanner);
        // Windows shows the verbs of registered packages only.
        const Output added = Tool({"package", "add", manifest_.string()});
        ASSERT_EQ(added.code, 0) << added.text;
    }
    // The tool in the fixture's root, with the module given; the platform's
    // settings of the test's environment left out.
    Output Tool(const std::vector<std::string>& arguments, const std::string& module = {},
                const std::string& uiLanguage = {}) {
        // env takes its -u options first and the assignments after them, so a language passed in
        // uiLanguage stands although the variable of the same name was just removed. With an empty
        // uiLanguage the variable stays unset. --root and --module go ahead of the caller's
        // arguments, which begin with further options or the command.
        std::string command = "env -u QUVARO_PLATFORM_ROOT -u QUVARO_NOT_ELEVATED -u QUVARO_UI_LANGUAGE " +
                              (uiLanguage.empty() ? std::string() : "QUVARO_UI_LANGUAGE=" + Quoted(uiLanguage) + " ") +
                              "HOME=" +
                              Quoted((base_ / "home").string()) + " QUVARO_WAIT_SECONDS=20 " + Quoted(QV_HOST_TOOL) +
                              " --root " + Quoted((base_ / "root").string()) + " --module " +
                              Quoted(module.empty() ? module_ : module);
        // Quoted one by one, so that a path with spaces or an apostrophe, such as "it's mine.txt",
        // reaches the tool as a single argument.
        for (const std::string& argument : arguments) command += " " + Quoted(argument);
        // With its input at end of file, the tool cannot wait for somebody to type.
        return Shell(command + " </dev/null");
    }

    // A file or folder under C: of the root; its Windows path.
    std::string MakeItem(const std::string& relative, bool folder = false) {
        // relative is written with forward slashes, which serve the host path as they are and are
        // turned round for the result: "Quvaro samples/photos" gives "C:\Quvaro samples\photos".
        // For a file the parent folders alone are created, since the file itself must not become a
        // folder.
        const fs::path host = base_ / "root" / "drive_c" / relative;
        fs::create_directories(folder ? host : host.parent_path());
        if (!folder) std::ofstream(host) << "sample\n";
        return "C:\\" + Replaced(relative, "/", "\\");
    }

    // A manifest of the test's own: the built one with each replacement made.
    std::string ManifestWith(const std::vector<std::pair<std::string, std::string>>& changes) {
        // Reads the built manifest anew for every call, so changes do not add up between calls.
        // Within one call they are made in order, each on the result of the one before.
        std::string text = Contents(manifest_);
        for (const auto& [from, to] : changes) {
            // Without this check a search text that the built manifest no longer contains would
            // leave the manifest unchanged, and the test would go on with the wrong input.
            EXPECT_NE(text.find(from), std::string::npos) << from;
            // Every occurrence is replaced. A search text that should hit one place must therefore
            // carry its surroundings, as in "Clsid=\"" before the class; the bare class changes
            // the com:Class and the verb's Clsid together.
            text = Replaced(text, from, to);
        }
        // The counter gives manifest0.xml, manifest1.xml and so on, so a test can hold several
        // manifests at once. The stream is a temporary, closed at the end of its statement, so the
        // text is on disk before the tool reads it.
        const fs::path file = base_ / ("manifest" + std::to_string(manifests_++) + ".xml");
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

    // The paths of the log in the order they were written, collected over all starts since the
    // last ForgetScans.
    std::vector<std::string> ScannedTargets() {
        std::vector<std::string> targets;
        std::istringstream log(Contents(base_ / "root" / "scanner.log"));
        for (std::string line; std::getline(log, line);) {
            // Splits at the first colon followed by a space. The colon of a drive is followed by a
            // backslash, so "target 1: C:\notes.txt" gives "C:\notes.txt" whole. Lines that do not
            // start with "target " are passed over.
            const size_t colon = line.find(": ");
            if (line.rfind("target ", 0) == 0 && colon != std::string::npos) targets.push_back(line.substr(colon + 2));
        }
        return targets;
    }
    // Removing a log that does not exist is no error, so this can be called before the first scan.
    void ForgetScans() { fs::remove(base_ / "root" / "scanner.log"); }

    // Has to stay ahead of base_: members are initialized in the order of their declaration, and
    // base_ takes its path from this one.
    test_support::ScratchFolder scratch_{"qv-packaged-menu"};
    const fs::path base_ = scratch_.path();
    fs::path manifest_;
    std::string module_;
    int manifests_ = 0;
};

TEST_P(PackagedMenu, MenuShowsTheEntryOfTheBuiltManifestThroughItsModule) {
    const std::string file = MakeItem("notes.txt");
    // No --manifest, so the entry must come from the package that SetUp registered.
    const Output menu = Tool({"menu", "--windows11", file});
    ASSERT_EQ(menu.code, 0) << menu.text;
    const std::string module = WindowsPathOfHost(module_);
    EXPECT_NE(menu.text.find("the first menu shows package Quvaro.ShellExtension_1.2.0.0_x64__evjxj5d9qnfre "
                             "(registered for the user): Quvaro.ShellExtension 1.2.0.0"),
              std::string::npos)
        << menu.text;
    EXPECT_NE(menu.text.find("  module: " + module + ", ThreadingModel STA\n"), std::string::npos) << menu.text;
    // One string over four lines, so the check also covers that the lines follow each other
    // directly and in this order. The icon is named by the module's Windows path, which is why
    // module is put in twice in this test.
    EXPECT_NE(menu.text.find("entry \"Scan With Quvaro\" from {" + kCommandClass + "}, verb QuvaroExt\n"
                             "  tooltip:   Scan file(s) with Quvaro\n"
                             "  icon:      " + module + ",-202 (group icon 202 of the file: 4 images, 16, 20, 24, 32 pixels)\n"
                             "  state:     enabled\n"),
              std::string::npos)
        << menu.text;
    // Opening a menu starts nothing.
    EXPECT_FALSE(fs::exists(base_ / "root" / "scanner.log"));
}

TEST_P(PackagedMenu, InvokeStartsWhatTheClassicEntryStartsForTheSameSelection) {
    const std::string spaces = MakeItem("Quvaro samples/quarterly report.txt");
    const std::string apostrophe = MakeItem("Quvaro samples/it's mine.txt");
    const std::string folder = MakeItem("Quvaro samples/photos", true);
    // The classic entry needs the module registered by regsvr32; the packaged one rests on the
    // package from SetUp. Both registrations live side by side in the same root.
    const Output registered = Tool({"regsvr32", module_});
    ASSERT_EQ(registered.code, 0) << registered.text;
    // One file, one folder, a mix, and a mix with the folder first. The last one shows that the
    // order of the selection is kept, since the targets are compared as ordered lists.
    const std::vector<std::vector<std::string>> selections = {
        {spaces}, {folder}, {spaces, apostrophe, folder}, {folder, spaces}};
    for (const std::vector<std::string>& selection : selections) {
        SCOPED_TRACE(selection.front() + " and " + std::to_string(selection.size() - 1) + " more");
        std::vector<std::string> classic{"invoke", "QuvaroExt"}, packaged{"invoke", "--windows11", "QuvaroExt"};
        // The verb is in place already, so the selected paths follow it on both command lines, the
        // same paths in the same order.
        classic.insert(classic.end(), selection.begin(), selection.end());
        packaged.insert(packaged.end(), selection.begin(), selection.end());

        ForgetScans();
        const Output first = Tool(classic);
        ASSERT_EQ(first.code, 0) << first.text;
        // Has to be read before the next ForgetScans, which deletes the log it comes from.
        const std::vector<std::string> classicTargets = ScannedTargets();
        ForgetScans();
        const Output second = Tool(packaged);
        ASSERT_EQ(second.code, 0) << second.text;
        EXPECT_NE(second.text.find("chose \"Scan With Quvaro\": Invoke succeeded"), std::string::npos) << second.text;

        // Compared with the selection as well as with the classic run; two menus that lose the
        // same path would agree with each other and still fail here.
        EXPECT_EQ(selection, ScannedTargets());
        EXPECT_EQ(classicTargets, ScannedTargets());
        for (const char* line : {"  operation:  ", "  file:       ", "  parameters: ", "  elevated:   "}) {
            const std::vector<std::string> expected = LinesAfter(first.text, line);
            // Exactly one line of each kind means that one process was started for the whole
            // selection, not one for each item. It also keeps the next comparison from passing on
            // two empty lists.
            EXPECT_EQ(1u, expected.size()) << line;
            EXPECT_EQ(expected, LinesAfter(second.text, line)) << line;
        }
    }
}

// A selection from Explorer is always a full, normal path in the case the
// names are stored in; every spelling Windows reads as that path reaches the
// scanner as it, on either menu.
TEST_P(PackagedMenu, EverySpellingOfAPathReachesTheScannerAsExplorersFullPath) {
    // Creates the file and with it the folders, in the case that the full column below expects.
    // The typed spellings differ from it in case, slashes, dot segments, doubled separators,
    // trailing dots and spaces, or a trailing backslash.
    const std::string file = MakeItem("Users/Public/notes.txt");
    const Output registered = Tool({"regsvr32", module_});
    ASSERT_EQ(registered.code, 0) << registered.text;
    const struct {
        const char* typed;
        const char* full;
    } cases[] = {
        {"c:\\users\\public\\NOTES.TXT", "C:\\Users\\Public\\notes.txt"},
        {"C:/Users/Public/notes.txt", "C:\\Users\\Public\\notes.txt"},
        {"C:\\Users\\..\\Users\\.\\Public\\notes.txt", "C:\\Users\\Public\\notes.txt"},
        {"C:\\Users\\\\Public//notes.txt", "C:\\Users\\Public\\notes.txt"},
        {"C:\\Users\\Public.\\notes.txt. .", "C:\\Users\\Public\\notes.txt"},
        {"c:\\users\\public", "C:\\Users\\Public"},
        {"C:\\Users\\Public\\", "C:\\Users\\Public"},
    };
    for (const auto& c : cases) {
        for (const bool windows11 : {false, true}) {
            SCOPED_TRACE(std::string(c.typed) + (windows11 ? " on the first menu" : " on the classic menu"));
            std::vector<std::string> arguments{"invoke", "QuvaroExt", c.typed};
            // Inserted behind "invoke", which gives invoke --windows11 QuvaroExt and the path.
            // Without the option the same line addresses the classic menu.
            if (windows11) arguments.insert(arguments.begin() + 1, "--windows11");
            // The log must go before every call; otherwise the target of the spelling before,
            // which is often the same full path, could stand in for a scan that never started.
            ForgetScans();
            const Output invoked = Tool(arguments);
            EXPECT_EQ(invoked.code, 0) << invoked.text;
            EXPECT_EQ(ScannedTargets(), std::vector<std::string>{c.full});
        }
    }
    // Ties the expected column to the item the fixture really made, should one of the two be
    // changed alone.
    EXPECT_EQ(file, "C:\\Users\\Public\\notes.txt");
}

// A verb shows when every item matches an item type it is declared under:
// a file "*" or its extension, a folder "Directory", a drive root "Drive"
// (desktop10, read from build 22621 on).
TEST_P(PackagedMenu, TheVerbShowsWhereEveryItemMatchesOneOfItsItemTypes) {
    // README has no extension, so "*" is the one file type that can match it.
    const std::string text = MakeItem("a.txt"), log = MakeItem("b.log"), bare = MakeItem("README"),
                      folder = MakeItem("folder", true);
    const std::string built = manifest_.string();
    // Takes away both general types: files match by .TXT or .md, and folders match nothing. The
    // capitals are deliberate work for the test, as a.txt must still match .TXT. The Drive type is
    // left as it was.
    const std::string textsOnly = ManifestWith({{"Type=\"*\"", "Type=\".TXT\""}, {"Type=\"Directory\"", "Type=\".md\""}});
    // build comes last with a default, so the rows can leave it out. The drive root appears with
    // 22621 and 22000, the two sides of the limit at which desktop10 is read.
    struct Case {
        std::string manifest;
        std::vector<std::string> selection;
        const char* why;  // "" when the entry shows
        std::string build = "22631";
    } const cases[] = {
        {built, {text}, ""},
        {built, {folder}, ""},
        {built, {text, folder, log}, ""},
        {built, {"C:\\"}, ""},
        {built, {text, "C:\\"}, ""},
        {built, {"C:\\"}, "", "22621"},
        {built, {"C:\\"}, "C:\\ matches only a desktop10 item type, which build 22000 does not read", "22000"},
        {built, {text}, "", "22000"},
        {textsOnly, {text}, ""},
        {textsOnly, {log}, "is a file, and the verb is declared for neither * nor its extension"},
        {textsOnly, {bare}, "is a file, and the verb is declared for neither * nor its extension"},
        {textsOnly, {text, folder}, "is a folder, and the verb is not declared for Directory"},
    };
    for (const Case& c : cases) {
        // The build is an option of the tool and stands before the command; the manifest is an
        // option of the menu and stands behind it.
        std::vector<std::string> arguments{"--windows-build", c.build, "menu", "--windows11", "--manifest", c.manifest};
        arguments.insert(arguments.end(), c.selection.begin(), c.selection.end());
        const Output menu = Tool(arguments);
        SCOPED_TRACE(menu.text);
        EXPECT_EQ(menu.code, 0);
        const bool shown = std::string(c.why).empty();
        // Compared as two truth values, so an entry that shows when it should not fails just like
        // one that is absent.
        EXPECT_EQ(shown, menu.text.find("entry \"Scan With Quvaro\"") != std::string::npos);
        if (!shown) {
            EXPECT_NE(menu.text.find("  not offered: "), std::string::npos);
            EXPECT_NE(menu.text.find(c.why), std::string::npos);
            EXPECT_NE(menu.text.find("the first menu holds no entry from the package"), std::string::npos);
        }
    }
    // No entry, nothing to choose.
    const Output drive = Tool({"--windows-build", "22000", "invoke", "--windows11", "QuvaroExt", "C:\\"});
    EXPECT_EQ(drive.code, 6) << drive.text;
    EXPECT_NE(drive.text.find("no entry of the first menu has the verb QuvaroExt"), std::string::npos) << drive.text;
    EXPECT_TRUE(ScannedTargets().empty());
}

TEST_P(PackagedMenu, AClassTheModuleDoesNotServeIsAnErrorAndStartsNothing) {
    const std::string other = "77BD104D-036E-454D-8163-75D32AE43A62";
    // The class is replaced wherever it occurs, so the manifest stays consistent in itself: its
    // com:Class and its verb name the same class. The failure comes when the module is asked for
    // that class, which differs from its own in the last digit.
    const std::string manifest = ManifestWith({{kCommandClass, other}});
    const std::string file = MakeItem("notes.txt");
    for (const char* command : {"menu", "invoke"}) {
        std::vector<std::string> arguments{command, "--windows11", "--manifest", manifest};
        // invoke takes the verb before the paths; menu takes paths alone.
        if (std::string(command) == "invoke") arguments.push_back("QuvaroExt");
        arguments.push_back(file);
        const Output result = Tool(arguments);
        SCOPED_TRACE(result.text);
        // Here the code is 5, for a module that does not deliver, as against the 6 that the tests
        // below expect for a manifest that cannot be used.
        EXPECT_EQ(result.code, 5);
        EXPECT_NE(result.text.find("verb QuvaroExt: class {" + other + "}"), std::string::npos);
        EXPECT_NE(result.text.find("skipped: the module does not serve the class: DllGetClassObject failed: "
                                   "0x80040111 CLASS_E_CLASSNOTAVAILABLE"),
                  std::string::npos);
        EXPECT_EQ(result.text.find("entry \"Scan With Quvaro\""), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(base_ / "root" / "scanner.log"));
}

// GetState hides the entry where the classic handler refuses the selection:
// the scanner's command line would pass 32,767 characters.
TEST_P(PackagedMenu, ASelectionTooLongForTheScannerHidesTheEntry) {
    std::vector<std::string> arguments{"menu", "--windows11"};
    // Each path has 126 characters: 8 for "C:\long\", 110 for the n's, 4 for the number and 4 for
    // ".txt". 300 of them make 37,800, past the limit before any quotes or separators are added.
    // Counting from 1000 keeps the numbers at four digits, so all names are different and equally
    // long.
    for (int i = 0; i < 300; ++i)
        arguments.push_back(MakeItem("long/" + std::string(110, 'n') + std::to_string(1000 + i) + ".txt"));
    const Output menu = Tool(arguments);
    // A hidden entry is no error, hence 0. The output can name all 300 paths, so a failure prints
    // its last 2,000 characters at most.
    EXPECT_EQ(menu.code, 0) << menu.text.substr(menu.text.size() > 2000 ? menu.text.size() - 2000 : 0);
    EXPECT_NE(menu.text.find("  hidden: GetState answers ECS_HIDDEN\n"), std::string::npos);
    EXPECT_NE(menu.text.find("the 300 paths make the scanner's command line"), std::string::npos);
    EXPECT_EQ(menu.text.find("entry \"Scan With Quvaro\""), std::string::npos);
}

TEST_P(PackagedMenu, TheMainJobShowsBothMenusForItsFirstSelection) {
    // Gets no selection from the test; the paths expected at the end are those the job itself
    // scans.
    const Output run = Tool({"run"});
    ASSERT_EQ(run.code, 0) << run.text;
    const size_t first = run.text.find("Windows 11's first menu");
    const size_t packaged = run.text.find("entry \"Scan With Quvaro\" from {" + kCommandClass + "}");
    const size_t classic = run.text.find("The classic menu (\"Show more options\")");
    // Files alone on Windows 11: the classic menu lists the package's entry,
    // and the classic handler adds none beside it.
    const size_t listed = run.text.find("entry \"Scan With Quvaro\" from {" + kCommandClass + "}", classic);
    ASSERT_NE(first, std::string::npos) << run.text;
    // npos is the largest value of its type. A missing packaged entry therefore passes this line
    // but fails the next one, where it would have to be smaller than classic.
    EXPECT_LT(first, packaged);
    EXPECT_LT(packaged, classic);
    EXPECT_NE(listed, std::string::npos) << run.text;
    EXPECT_EQ(run.text.find("entry \"Scan With Quvaro\" from {8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}"), std::string::npos)
        << run.text;
    // The log has not been cleared since the start of the test, so this also says that the whole
    // job scanned this one selection and no other.
    EXPECT_EQ(ScannedTargets(), (std::vector<std::string>{"C:\\Users\\Public\\Quvaro samples\\quarterly report.txt",
                                                          "C:\\Users\\Public\\Quvaro samples\\it's mine.txt", "C:\\"}));
}

// The main job plays the UI language it is given: both menus show the
// entry in that language, and the scan is the same.
TEST_P(PackagedMenu, TheMainJobShowsBothMenusInTheLanguageItPlays) {
    const Output run = Tool({"--ui-language", "ja-JP", "run"});
    ASSERT_EQ(run.code, 0) << run.text;
    EXPECT_NE(run.text.find("UI language: ja-JP\n"), std::string::npos) << run.text;
    // Verb and tooltip are part of the search text, so title and tooltip have to be in the same
    // language within one entry.
    const size_t packaged = run.text.find("entry \"Quvaro でスキャン\" from {" + kCommandClass +
                                          "}, verb QuvaroExt\n  tooltip:   Quvaro でファイルをスキャン\n");
    const size_t classic = run.text.find("The classic menu (\"Show more options\")");
    const size_t listed = run.text.find("entry \"Quvaro でスキャン\" from {" + kCommandClass + "}", classic);
    ASSERT_NE(packaged, std::string::npos) << run.text;
    EXPECT_LT(packaged, classic);
    EXPECT_NE(listed, std::string::npos) << run.text;
    // Begins at listed, so the tooltip of the first menu, which stands earlier in the output,
    // cannot satisfy it.
    EXPECT_NE(run.text.find("  tooltip:   Quvaro でファイルをスキャン\n", listed), std::string::npos) << run.text;
    EXPECT_EQ(run.text.find("Scan With Quvaro"), std::string::npos) << "no English entry";
    EXPECT_NE(run.text.find("chose \"Quvaro でスキャン\": Invoke succeeded"), std::string::npos) << run.text;
    EXPECT_EQ(ScannedTargets(), (std::vector<std::string>{"C:\\Users\\Public\\Quvaro samples\\quarterly report.txt",
                                                          "C:\\Users\\Public\\Quvaro samples\\it's mine.txt", "C:\\"}));
}

// QUVARO_UI_LANGUAGE plays the user's UI language when --ui-language is
// not given; a name nobody knows is refused before anything runs.
TEST_P(PackagedMenu, TheUILanguageComesFromTheOptionOrTheEnvironment) {
    const std::string file = MakeItem("notes.txt");
    // The empty second argument keeps the fixture's module; the third sets the environment
    // variable for this one call.
    const Output german = Tool({"menu", "--windows11", file}, {}, "de-DE");
    ASSERT_EQ(german.code, 0) << german.text;
    EXPECT_NE(german.text.find("entry \"Mit Quvaro scannen\" from {" + kCommandClass + "}"), std::string::npos)
        << german.text;
    // Option and environment name different languages, so the Portuguese title can come from the
    // option alone.
    const Output option = Tool({"--ui-language", "pt-BR", "menu", "--windows11", file}, {}, "de-DE");
    ASSERT_EQ(option.code, 0) << option.text;
    EXPECT_NE(option.text.find("entry \"Verificar com Quvaro\""), std::string::npos) << "the option goes first";
    const Output refused = Tool({"--ui-language", "xx-YY", "menu", "--windows11", file});
    // 1 is the code of a command line that is refused, unlike 5 and 6, which stand for things that
    // went wrong with a package, a class or a manifest.
    EXPECT_EQ(refused.code, 1) << refused.text;
    EXPECT_NE(refused.text.find("--ui-language xx-YY names no language"), std::string::npos) << refused.text;
}

// The tests above run once for each module build; the ones below have a suite of their own and run
// for the host build alone.
QV_INSTANTIATE_FOR_BOTH_MODULES(PackagedMenu);

// Manifests the tool cannot use, and command lines it refuses, each said
// with its reason; none needs more than the host module.
class PackagedMenuRefusals : public PackagedMenu {};

TEST_P(PackagedMenuRefusals, AManifestItCannotUseIsRefusedWithItsReason) {
    const std::string file = MakeItem("notes.txt");
    // The folder exists but holds no module, for the last case, which names a module file there
    // that does not exist.
    fs::create_directories(base_ / "elsewhere");
    std::ofstream(base_ / "broken.xml") << "<?xml version=\"1.0\"?>\n<Package>\n  <Identity>\n</Package>\n";
    std::ofstream(base_ / "other.xml") << "<Package xmlns=\"urn:someone-else\"/>\n";
    // Each manifest is spoilt in one place, so that its own reason is the one reported. An empty
    // module makes Tool fall back on the fixture's. The code is 6 where manifest or verb is at
    // fault and 1 where the options do not go together.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string says;
        std::string module = {};
    } const cases[] = {
        {{"menu", "--windows11", "--manifest", (base_ / "missing.xml").string(), file}, 6,
         "cannot use the package manifest: no such file or folder: "},
        {{"menu", "--windows11", "--manifest", (base_ / "broken.xml").string(), file}, 6,
         "broken.xml: it is not XML: line 4: "},
        {{"menu", "--windows11", "--manifest", (base_ / "other.xml").string(), file}, 6,
         "it is not a package manifest: its root is not a Package element of "
         "http://schemas.microsoft.com/appx/manifest/foundation/windows10"},
        {{"menu", "--windows11", "--manifest", ManifestWith({{"<Identity ", "<Identified "}}), file}, 6,
         "it has no Identity"},
        {{"menu", "--windows11", "--manifest",
          ManifestWith({{"windows.fileExplorerContextMenus", "windows.somethingElse"}}), file},
         6, "it declares no verb of windows.fileExplorerContextMenus"},
        {{"menu", "--windows11", "--manifest", ManifestWith({{"Clsid=\"" + kCommandClass, "Clsid=\"not-a-class"}}),
          file},
         6, "the Clsid \"not-a-class"},
        {{"menu", "--windows11", "--manifest",
          ManifestWith({{"Path=\"" + fs::path(module_).filename().string(), "Path=\"..\\elsewhere\\x"}}), file},
         6, "is not inside the install folder"},
        {{"menu", "--windows11", "--manifest", ManifestWith({{"com:Class Id=\"" + kCommandClass, "com:Class Id=\"" +
                                                                                                   kCommandClass.substr(0, 35) + "0"}}),
          file},
         6, "the manifest declares no com:Class " + kCommandClass},
        {{"invoke", "--windows11", "Scan", file}, 6, "the manifest declares no verb Scan (it declares QuvaroExt)"},
        {{"menu", "--manifest", manifest_.string(), file}, 1, "--manifest names the package manifest of --windows11"},
        {{"menu", "--windows11", "--manifest", manifest_.string(), file}, 6,
         "the install folder of a preview is the module's, and no such file or folder",
         (base_ / "elsewhere" / "QuvaroExt.so").string()},
    };
    for (const Case& c : cases) {
        const Output result = Tool(c.arguments, c.module);
        EXPECT_EQ(result.code, c.code) << result.text;
        // Looks for a part of the message, since the paths in it change with the scratch folder.
        EXPECT_NE(result.text.find(c.says), std::string::npos) << "expected: " << c.says << "\n" << result.text;
        // An unknown verb still shows the menu it was looked for in.
        if (c.arguments.front() == "menu") {
            EXPECT_EQ(result.text.find("entry \""), std::string::npos) << result.text;
        }
    }
    EXPECT_FALSE(fs::exists(base_ / "root" / "scanner.log"));
}

// Registrations Windows refuses, each with its code and reason, and none
// changes what is registered.
TEST_P(PackagedMenuRefusals, RegistrationsWindowsRefusesAreRefusedWithItsCodes) {
    const std::string lower = ManifestWith({{"Version=\"1.2.0.0\"", "Version=\"1.1.0.0\""}});
    const std::string otherContents = ManifestWith({{"<DisplayName>Quvaro shell extension", "<DisplayName>Other"}});
    const std::string higher = ManifestWith({{"Version=\"1.2.0.0\"", "Version=\"1.3.0.0\""}});
    fs::create_directories(base_ / "nologo");
    // The module is there but its logo is not, so the missing logo is what the refusal has to be
    // about.
    fs::copy_file(module_, base_ / "nologo" / fs::path(module_).filename());
    // The test's manifests lie elsewhere; the module's folder holds the files.
    const std::string location = fs::path(module_).parent_path().string();
    // The code is 6 where the manifest itself breaks the schema, and 5 where the manifest can be
    // read but the registration is refused.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string says;
    } const cases[] = {
        {{"package", "add", ManifestWith({{"Publisher=\"CN=Quvaro Development\"", "Publisher=\"CN=Quvaro,O=Quvaro\""}}), "--external-location", location},
         6, "0x80080204 APPX_E_INVALID_MANIFEST: the package manifest is not valid: the Publisher \"CN=Quvaro,O=Quvaro\" "
            "does not match the Windows 10 schema's pattern"},
        {{"package", "add", otherContents, "--external-location", location}, 5,
         "0x80073CFB ERROR_PACKAGE_ALREADY_EXISTS: a package of that version is registered with other contents: "
         "Quvaro.ShellExtension_1.2.0.0_x64__evjxj5d9qnfre is registered for the user with other contents"},
        {{"package", "add", lower, "--external-location", location}, 5,
         "0x80073D06 ERROR_INSTALL_PACKAGE_DOWNGRADE: a higher version of the package is registered"},
        {{"package", "add", ManifestWith({{"com:Class Id=\"" + kCommandClass,
                                           "com:Class Id=\"" + kCommandClass.substr(0, 35) + "0"}}),
          "--external-location", location},
         5, "0x80073CF6 ERROR_INSTALL_REGISTRATION_FAILURE: the package cannot be registered: the verb QuvaroExt names "
            "the class {" + kCommandClass + "}, which no com:Class of a windows.comServer extension declares"},
        {{"package", "add", higher, "--external-location", (base_ / "nologo").string()}, 5,
         "the logo Assets\\StoreLogo.png is not a file in the external location"},
        {{"package", "add", ManifestWith({{"Path=\"" + fs::path(module_).filename().string(), "Path=\"Missing.so"}}),
          "--external-location", location},
         5, "the module Missing.so of com:Class " + kCommandClass + " is not a file in the external location"},
        {{"package", "add", ManifestWith({{"desktop10:ItemType Type=\"Drive\">\n              <desktop10:Verb",
                                           "desktop5:ItemType Type=\"Drive\">\n              <desktop5:Verb"},
                                          {"</desktop10:ItemType>", "</desktop5:ItemType>"}}),
          "--external-location", location},
         6, "a desktop5:ItemType has the Type Drive, which the desktop5 schema does not allow"},
        {{"--not-elevated", "package", "add", higher, "--all-users", "--external-location", location}, 5,
         "0x80070005 E_ACCESSDENIED: access denied; run elevated: a package is registered for all users only from an "
         "elevated process"},
        {{"package", "remove", "Other.Package"}, 5, "0x80073CF1 ERROR_INSTALL_PACKAGE_NOT_FOUND"},
    };
    // Taken once, before the first case. Comparing after every case shows which refusal left
    // something behind.
    const std::string before = Tool({"package", "list"}).text;
    for (const Case& c : cases) {
        const Output result = Tool(c.arguments);
        EXPECT_EQ(result.code, c.code) << result.text;
        EXPECT_NE(result.text.find(c.says), std::string::npos) << "expected: " << c.says << "\n" << result.text;
        EXPECT_EQ(before, Tool({"package", "list"}).text) << "a refusal changes nothing";
    }
    // The identical package again is registered again; a higher version
    // replaces the lower.
    const Output again = Tool({"package", "add", manifest_.string()});
    EXPECT_EQ(again.code, 0) << again.text;
    EXPECT_NE(again.text.find("registered again (the same package): Quvaro.ShellExtension_1.2.0.0_x64__evjxj5d9qnfre"),
              std::string::npos)
        << again.text;
    // The same manifest was refused above, once for the folder without a logo and once for all
    // users without elevation. That it is accepted now shows that those conditions were the
    // reason.
    const Output update = Tool({"package", "add", higher, "--external-location", location});
    EXPECT_EQ(update.code, 0) << update.text;
    EXPECT_NE(update.text.find("updated from Quvaro.ShellExtension_1.2.0.0_x64__evjxj5d9qnfre"), std::string::npos);
    const Output list = Tool({"package", "list"});
    // The last part of a package's full name is derived from its publisher, which the change of
    // version leaves alone. Both versions therefore belong to one family, and the update takes the
    // place of the old one.
    EXPECT_NE(list.text.find("Quvaro.ShellExtension_1.3.0.0_x64__evjxj5d9qnfre (for the user)\n"
                             "  family:            Quvaro.ShellExtension_evjxj5d9qnfre\n"),
              std::string::npos)
        << list.text;
    EXPECT_EQ(list.text.find("1.2.0.0"), std::string::npos) << list.text;
}

// For the user or for all users, in the stand-in's own keys; removed by
// name or full name.
TEST_P(PackagedMenuRefusals, RegistrationsAreKeptPerUserOrForAllAndRemovedByNameOrFullName) {
    // Name, version, architecture, resource id and publisher id, joined by underscores. The
    // resource id is empty, which makes the double underscore.
    const std::string full = "Quvaro.ShellExtension_1.2.0.0_x64__evjxj5d9qnfre";
    // SetUp added the package without --all-users, so its key is under HKCU.
    const Output user = Tool({"reg", "query", "HKCU\\Software\\Quvaro Platform\\AppModel\\Packages\\" + full});
    EXPECT_EQ(user.code, 0) << user.text;
    EXPECT_NE(user.text.find("    FamilyName    REG_SZ    Quvaro.ShellExtension_evjxj5d9qnfre\n"), std::string::npos)
        << user.text;
    EXPECT_NE(user.text.find("    ExternalLocation    REG_SZ    " + WindowsPathOfHost(fs::path(module_).parent_path().string()) +
                             "\\\n"),
              std::string::npos)
        << user.text;
    // Adds a second registration beside the user's. The later steps depend on both being there.
    const Output all = Tool({"package", "add", "--all-users", manifest_.string()});
    EXPECT_EQ(all.code, 0) << all.text;
    EXPECT_EQ(Tool({"reg", "query", "HKLM\\SOFTWARE\\Quvaro Platform\\AppModel\\Packages\\" + full}).code, 0);
    const std::string file = MakeItem("notes.txt");
    // One package for the menu, however many registrations it has.
    const Output menu = Tool({"menu", "--windows11", file});
    EXPECT_EQ(1u, LinesAfter(menu.text, "entry \"Scan With Quvaro\"").size()) << menu.text;

    // Without --all-users this takes away the user's registration and leaves the one for all
    // users, as the list after it shows.
    EXPECT_EQ(Tool({"package", "remove", "quvaro.shellextension"}).code, 0) << "by name, in any case";
    const Output left = Tool({"package", "list"});
    EXPECT_NE(left.text.find(full + " (for all users)"), std::string::npos) << left.text;
    EXPECT_EQ(left.text.find("(for the user)"), std::string::npos) << left.text;
    // Has to fail and leave the registration in place, because the next line removes the same
    // package with elevation and expects success.
    EXPECT_EQ(Tool({"--not-elevated", "package", "remove", "--all-users", full}).code, 5);
    EXPECT_EQ(Tool({"package", "remove", "--all-users", full}).code, 0) << "by full name";
    EXPECT_NE(Tool({"package", "list"}).text.find("no package is registered"), std::string::npos);
    const Output none = Tool({"menu", "--windows11", file});
    // A menu without any package is a valid answer, not an error, so the code is 0 and the text
    // gives the reason.
    EXPECT_EQ(none.code, 0) << none.text;
    EXPECT_NE(none.text.find("no package is registered for the user"), std::string::npos) << none.text;
    EXPECT_EQ(none.text.find("entry \""), std::string::npos) << none.text;
}

// The release played decides whether there is a first menu and whether the
// classic menu lists the packaged verb.
TEST_P(PackagedMenuRefusals, TheWindowsBuildDecidesTheMenusOfPackagedVerbs) {
    const std::string file = MakeItem("notes.txt");
    // Registers the classic handler, which makes up one of the counted entries; the packaged verb
    // comes from SetUp.
    ASSERT_EQ(Tool({"regsvr32", module_}).code, 0);
    struct Case {
        std::string build;
        // Counts entries in the classic menu. 18363 gives 1, the handler alone; 19041 gives 2,
        // handler and packaged verb; 22000 gives 1 again, this time the packaged verb, since the
        // handler steps aside.
        bool firstMenu;
        // the classic handler's, and the packaged verb's where it shows; on
        // Windows 11 the classic handler steps aside for a file
        size_t classicEntries;
    } const cases[] = {{"18363", false, 1}, {"19041", false, 2}, {"19045", false, 2}, {"22000", true, 1},
                       {"22631", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        const Output first = Tool({"--windows-build", c.build, "menu", "--windows11", file});
        // Asking for the first menu on a build that has none is an error with code 6, not an empty
        // menu.
        EXPECT_EQ(first.code, c.firstMenu ? 0 : 6) << first.text;
        EXPECT_EQ(c.firstMenu, first.text.find("entry \"Scan With Quvaro\"") != std::string::npos) << first.text;
        // Runs the tool directly, as Tool has no parameter for this variable. The build is given
        // here by the environment and in the call before by --windows-build, so both ways are
        // covered. No --module is passed; the root's registrations have to lead to the entries.
        const Output classic = Shell("env QUVARO_WINDOWS_BUILD=" + c.build + " " + Quoted(QV_HOST_TOOL) + " --root " +
                                     Quoted((base_ / "root").string()) + " menu " + Quoted(file) + " </dev/null");
        EXPECT_EQ(c.classicEntries, LinesAfter(classic.text, "entry \"Scan With Quvaro\"").size()) << classic.text;
    }
    const Output bad = Shell("env QUVARO_WINDOWS_BUILD=eleven " + Quoted(QV_HOST_TOOL) + " package list </dev/null");
    EXPECT_EQ(bad.code, 1) << bad.text;
    EXPECT_NE(bad.text.find("QUVARO_WINDOWS_BUILD=eleven is not a Windows build number"), std::string::npos);
}

// The item types a manifest declares, one a line, for a test to compare
// with the module's own list.
TEST_P(PackagedMenuRefusals, ItemTypesArePrintedOneALine) {
    const Output types = Tool({"package", "item-types", manifest_.string()});
    EXPECT_EQ(types.code, 0) << types.text;
    // Compared as a whole, so order, spacing and the final newline count too. Each line gives the
    // schema prefix, the item type and the verb.
    EXPECT_EQ(types.text, "desktop5 * QuvaroExt\ndesktop5 Directory QuvaroExt\ndesktop10 Drive QuvaroExt\n");
}

INSTANTIATE_TEST_SUITE_P(Module, PackagedMenuRefusals, ::testing::Values(qvtest::ModuleBuild::Host),
                         qvtest::ModuleBuildName);

}  // namespace
