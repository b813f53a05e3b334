// How many "Scan With Quvaro" entries each of Explorer's menus shows, as
// quvaro-host plays them, for each kind of selection, with the classic
// handler registered (regsvr32), the package registered (package add) or
// both, on Windows 10 22H2 (19045), the first Windows 11 (22000) and
// Windows 11 23H2 (22631). One row a line of data; each menu is a process
// of its own, so the module decides afresh, as in a new Explorer. Where
// both are registered, the classic entry steps aside only on settled rows
// (Windows 11, files or folders, drive roots from 22621); everywhere else
// it stays, a second entry rather than none. On both builds.
#include <gtest/gtest.h>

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
using test_support::Output;
using test_support::Quoted;
using test_support::Shell;

enum class Registered { Classic, Package, Both };
enum class Kind { File, Folder, DriveRoot, Mixed };

constexpr int kNoFirstMenu = -1;

struct MenuRow {
    Kind kind;
    Registered registered;
    DWORD build;
    int classic;  // entries of the classic menu ("Show more options", Windows 10's only menu)
    int first;    // entries of Windows 11's first menu; kNoFirstMenu before 22000
};

// clang-format off
const MenuRow kRows[] = {
    // The classic handler alone: its entry in the classic menu, always.
    {Kind::File,      Registered::Classic, 19045, 1, kNoFirstMenu},
    {Kind::Folder,    Registered::Classic, 19045, 1, kNoFirstMenu},
    {Kind::DriveRoot, Registered::Classic, 19045, 1, kNoFirstMenu},
    {Kind::Mixed,     Registered::Classic, 19045, 1, kNoFirstMenu},
    {Kind::File,      Registered::Classic, 22000, 1, 0},
    {Kind::Folder,    Registered::Classic, 22000, 1, 0},
    {Kind::DriveRoot, Registered::Classic, 22000, 1, 0},
    {Kind::Mixed,     Registered::Classic, 22000, 1, 0},
    {Kind::File,      Registered::Classic, 22631, 1, 0},
    {Kind::Folder,    Registered::Classic, 22631, 1, 0},
    {Kind::DriveRoot, Registered::Classic, 22631, 1, 0},
    {Kind::Mixed,     Registered::Classic, 22631, 1, 0},
    // The package alone: its verb in both menus where its item types
    // match; Drive is a desktop10 type, read from 22621 on.
    {Kind::File,      Registered::Package, 19045, 1, kNoFirstMenu},
    {Kind::Folder,    Registered::Package, 19045, 1, kNoFirstMenu},
    {Kind::DriveRoot, Registered::Package, 19045, 0, kNoFirstMenu},
    {Kind::Mixed,     Registered::Package, 19045, 1, kNoFirstMenu},
    {Kind::File,      Registered::Package, 22000, 1, 1},
    {Kind::Folder,    Registered::Package, 22000, 1, 1},
    {Kind::DriveRoot, Registered::Package, 22000, 0, 0},
    {Kind::Mixed,     Registered::Package, 22000, 1, 1},
    {Kind::File,      Registered::Package, 22631, 1, 1},
    {Kind::Folder,    Registered::Package, 22631, 1, 1},
    {Kind::DriveRoot, Registered::Package, 22631, 1, 1},
    {Kind::Mixed,     Registered::Package, 22631, 1, 1},
    // Both: Windows 10 shows the two in its one menu; Windows 11 one in
    // each menu where it is settled, and the classic entry beside the
    // packaged verb where it is not (a drive before 22621, a mixed
    // selection).
    {Kind::File,      Registered::Both,    19045, 2, kNoFirstMenu},
    {Kind::Folder,    Registered::Both,    19045, 2, kNoFirstMenu},
    {Kind::DriveRoot, Registered::Both,    19045, 1, kNoFirstMenu},
    {Kind::Mixed,     Registered::Both,    19045, 2, kNoFirstMenu},
    {Kind::File,      Registered::Both,    22000, 1, 1},
    {Kind::Folder,    Registered::Both,    22000, 1, 1},
    {Kind::DriveRoot, Registered::Both,    22000, 1, 0},
    {Kind::Mixed,     Registered::Both,    22000, 2, 1},
    {Kind::File,      Registered::Both,    22631, 1, 1},
    {Kind::Folder,    Registered::Both,    22631, 1, 1},
    {Kind::DriveRoot, Registered::Both,    22631, 1, 1},
    {Kind::Mixed,     Registered::Both,    22631, 2, 1},
};
// clang-format on

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::File: return "a file";
        case Kind::Folder: return "a folder";
        case Kind::DriveRoot: return "a drive root";
        case Kind::Mixed: return "a file and a folder";
    }
    return "?";
}

const char* RegisteredName(Registered registered) {
    switch (registered) {
        case Registered::Classic: return "classic handler only";
        case Registered::Package: return "package only";
        case Registered::Both: return "both";
    }
    return "?";
}

int EntriesIn(const std::string& text) {
    int entries = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("entry \"Scan With Quvaro\"", 0) == 0) ++entries;
    return entries;
}

class Windows11Menus : public ::testing::TestWithParam<qvtest::ModuleBuild> {
protected:
    void SetUp() override {
        if (GetParam() == qvtest::ModuleBuild::Windows) {
            const std::string missing = qvtest::MissingDllReason();
            if (!missing.empty()) GTEST_SKIP() << missing;
        }
        module_ = qvtest::ModuleFile(GetParam());
        manifest_ = (fs::path(module_).parent_path() / "AppxManifest.xml").string();
    }

    // The tool in the root of `registered`, made on first use.
    Output Tool(Registered registered, const std::vector<std::string>& arguments) {
        const fs::path root = base_ / RegisteredName(registered);
        std::string command = "env -u QUVARO_PLATFORM_ROOT -u QUVARO_NOT_ELEVATED -u QUVARO_WINDOWS_BUILD HOME=" +
                              Quoted((base_ / "home").string()) + " " + Quoted(QV_HOST_TOOL) + " --root " +
                              Quoted(root.string()) + " --module " + Quoted(module_);
        for (const std::string& argument : arguments) command += " " + Quoted(argument);
        return Shell(command + " </dev/null");
    }

    void Prepare(Registered registered) {
        fs::create_directories(base_ / "home");
        fs::create_directories(base_ / RegisteredName(registered) / "drive_c" / "Quvaro samples" / "photos");
        std::ofstream(base_ / RegisteredName(registered) / "drive_c" / "Quvaro samples" / "notes.txt") << "sample\n";
        const fs::path scanner =
            base_ / RegisteredName(registered) / "drive_c" / "Program Files (x86)" / "QUVARO" / "QV\u0394RTP.exe";
        fs::create_directories(scanner.parent_path());
        fs::copy_file(QV_SCANNER_FILE, scanner);
        if (registered != Registered::Package) {
            const Output added = Tool(registered, {"regsvr32", module_});
            ASSERT_EQ(added.code, 0) << added.text;
        }
        if (registered != Registered::Classic) {
            const Output added = Tool(registered, {"package", "add", manifest_});
            ASSERT_EQ(added.code, 0) << added.text;
        }
    }

    static std::vector<std::string> Selection(Kind kind) {
        const std::string file = "C:\\Quvaro samples\\notes.txt", folder = "C:\\Quvaro samples\\photos";
        switch (kind) {
            case Kind::File: return {file};
            case Kind::Folder: return {folder};
            case Kind::DriveRoot: return {"C:\\"};
            case Kind::Mixed: return {file, folder};
        }
        return {};
    }

    test_support::ScratchFolder scratch_{"qv-windows11-menus"};
    const fs::path base_ = scratch_.path();
    std::string module_, manifest_;
};

TEST_P(Windows11Menus, OneScanWithQuvaroInEachMenuWhereverItIsSettled) {
    for (Registered registered : {Registered::Classic, Registered::Package, Registered::Both}) {
        ASSERT_NO_FATAL_FAILURE(Prepare(registered));
    }
    for (const MenuRow& row : kRows) {
        SCOPED_TRACE(std::string(KindName(row.kind)) + ", " + RegisteredName(row.registered) + ", build " +
                     std::to_string(row.build));
        std::vector<std::string> classic{"--windows-build", std::to_string(row.build), "menu"};
        std::vector<std::string> first{"--windows-build", std::to_string(row.build), "menu", "--windows11"};
        for (const std::string& item : Selection(row.kind)) {
            classic.push_back(item);
            first.push_back(item);
        }
        const Output classicMenu = Tool(row.registered, classic);
        ASSERT_EQ(classicMenu.code, 0) << classicMenu.text;
        EXPECT_EQ(row.classic, EntriesIn(classicMenu.text)) << classicMenu.text;
        const Output firstMenu = Tool(row.registered, first);
        if (row.first == kNoFirstMenu) {
            EXPECT_NE(firstMenu.code, 0) << firstMenu.text;
            EXPECT_NE(firstMenu.text.find("has no first menu"), std::string::npos) << firstMenu.text;
            continue;
        }
        ASSERT_EQ(firstMenu.code, 0) << firstMenu.text;
        EXPECT_EQ(row.first, EntriesIn(firstMenu.text)) << firstMenu.text;
    }
}

// The classic menu asks a packaged command without leave to be slow; over a
// large selection the command answers E_PENDING, having read nothing but
// the count, and the menu is shown at once. The answer asked for again with
// leave arrives from the command's apartment thread after the whole
// selection was read; a selection the scanner cannot take (a command line
// too long) then leaves the menu, one it can stays and is chosen.
TEST_P(Windows11Menus, TheClassicMenuIsNotHeldUpByALargeSelection) {
    ASSERT_NO_FATAL_FAILURE(Prepare(Registered::Package));
    const fs::path folder = base_ / RegisteredName(Registered::Package) / "drive_c" / "many";
    fs::create_directories(folder);
    std::vector<std::string> menu{"menu"};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "file " + std::to_string(i) + ".txt";
        std::ofstream(folder / name) << "sample\n";
        menu.push_back("C:\\many\\" + name);
    }
    const Output shown = Tool(Registered::Package, menu);
    ASSERT_EQ(shown.code, 0) << shown.text;
    const size_t pending = shown.text.find("  GetState answers E_PENDING, the menu having waited for 1 shell-item calls;");
    const size_t entry = shown.text.find("  state:     enabled (until the answer)\n");
    const std::regex answer(R"(the answer to GetState with fOkToBeSlow TRUE for "Scan With Quvaro" \(verb QuvaroExt\) )"
                            R"(arrived from the command's apartment thread, after (\d+) shell-item calls: enabled\n)");
    std::smatch arrived;
    ASSERT_TRUE(std::regex_search(shown.text, arrived, answer)) << shown.text;
    EXPECT_NE(pending, std::string::npos) << shown.text;
    EXPECT_LT(pending, entry) << "asked first, shown while the answer is out";
    EXPECT_LT(entry, static_cast<size_t>(arrived.position(0))) << "the entry was shown before the answer came";
    EXPECT_EQ(std::stoi(arrived[1].str()), 1 + 2 * 40) << "the whole selection read, on the apartment's thread";

    // Chosen once the menu is up: the launch has the site's window as owner.
    std::vector<std::string> invoke{"invoke", "QuvaroExt"};
    invoke.insert(invoke.end(), menu.begin() + 1, menu.end());
    const Output chosen = Tool(Registered::Package, invoke);
    ASSERT_EQ(chosen.code, 0) << chosen.text;
    EXPECT_NE(chosen.text.find("chose \"Scan With Quvaro\": Invoke succeeded"), std::string::npos) << chosen.text;
    EXPECT_NE(chosen.text.find("  owner:      the desktop window ("), std::string::npos) << chosen.text;

    // Paths long enough that the scanner's command line would pass 32,767
    // characters: asked again, the command hides its entry.
    std::vector<std::string> tooLong{"menu"};
    const std::string longName(200, 'x');
    for (int i = 0; i < 170; ++i) {
        const std::string name = longName + std::to_string(i);
        std::ofstream(folder / name) << "sample\n";
        tooLong.push_back("C:\\many\\" + name);
    }
    const Output hidden = Tool(Registered::Package, tooLong);
    ASSERT_EQ(hidden.code, 0) << hidden.text;
    EXPECT_NE(hidden.text.find("GetState answers E_PENDING, the menu having waited for 1 shell-item calls;"),
              std::string::npos)
        << hidden.text;
    EXPECT_NE(hidden.text.find("shell-item calls: hidden\n  the entry leaves the menu\n"), std::string::npos)
        << hidden.text;
}

// The owner window in the launch journal: the site's window on the first
// menu's command, none on the classic road.
TEST_P(Windows11Menus, TheLaunchIsOwnedByTheSitesWindowOnlyOnThePackagedRoad) {
    ASSERT_NO_FATAL_FAILURE(Prepare(Registered::Both));
    const std::string file = "C:\\Quvaro samples\\notes.txt";
    // A mixed selection keeps the classic entry beside the packaged verb.
    const std::string folder = "C:\\Quvaro samples\\photos";
    const Output packaged = Tool(Registered::Both, {"invoke", "--windows11", "QuvaroExt", file});
    ASSERT_EQ(packaged.code, 0) << packaged.text;
    EXPECT_NE(packaged.text.find("  site:      the folder view, whose browser's window is the desktop window ("),
              std::string::npos)
        << packaged.text;
    EXPECT_NE(packaged.text.find("  owner:      the desktop window ("), std::string::npos) << packaged.text;
    const Output classic = Tool(Registered::Both, {"invoke", "QuvaroExt", file, folder});
    ASSERT_EQ(classic.code, 0) << classic.text;
    EXPECT_NE(classic.text.find("chose \"Scan With Quvaro\": InvokeCommand succeeded"), std::string::npos)
        << classic.text;
    EXPECT_NE(classic.text.find("  owner:      none\n"), std::string::npos) << classic.text;
}

INSTANTIATE_TEST_SUITE_P(Modules, Windows11Menus,
                         ::testing::Values(qvtest::ModuleBuild::Host, qvtest::ModuleBuild::Windows),
                         qvtest::ModuleBuildName);

}  // namespace
