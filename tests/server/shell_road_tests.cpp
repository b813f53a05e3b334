// The shell's whole road through one context menu, against the loaded
// module: class object, instance, selection, menu entry, strings, command.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/internal/strings.h"
#include "tests/server/server_fixture.h"
#include "tests/support/narrow_reading.h"

namespace qvtest {
namespace {


using ShellRoadTest = ScannerModuleTest;

TEST_P(ShellRoadTest, ContextMenuFromClassObjectToLaunchAndUnload) {
    const LONG liveMenus = QvTestLiveMenus();
    const LONG liveGdi = QvTestLiveGdiObjects();
    const LONG liveGlobal = QvTestLiveGlobalBlocks();
    const LONG liveData = QvTestLiveDropDataObjects();
    {
        // The references live in this block so that closing it releases the instance; the unload
        // answer is checked once inside and once after it.
        Ref<IClassFactory> factory;
        GetFactory(factory);
        Ref<IShellExtInit> init;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IShellExtInit, init.Out()));
        // Released early: the instance has to work, and keep the module loaded, without the test's
        // reference to its class object.
        factory.Reset();

        const WCHAR* paths[] = {W("C:\\Users\\Ann\\report.doc"), W("C:\\Data\\two words")};
        Ref<IDataObject> selection;
        ASSERT_EQ(S_OK, QvTestCreateDropDataObject(paths, 2, reinterpret_cast<IDataObject**>(selection.Out())));
        ASSERT_EQ(S_OK, init->Initialize(nullptr, selection.Get(), nullptr));
        // The test gives up its own reference before the menu is asked for, so the command cannot
        // lean on the caller keeping the selection.
        selection.Reset();

        Ref<IContextMenu> menu;
        ASSERT_EQ(S_OK, init->QueryInterface(IID_IContextMenu, menu.Out()));
        HMENU popup = CreatePopupMenu();
        ASSERT_NE(nullptr, popup);
        // Identifiers 100 to 200 are on offer. The low word of a successful answer is the highest
        // offset used plus one, so 1 means that only offset 0, identifier 100, was taken.
        const HRESULT inserted = menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL);
        EXPECT_TRUE(SUCCEEDED(inserted));
        EXPECT_EQ(1, inserted & 0xFFFF) << "one command identifier used";
        WCHAR text[64] = {};
        EXPECT_GT(GetMenuStringW(popup, 100, text, 64, MF_BYCOMMAND), 0);
        EXPECT_EQ(std::u16string(u"Scan With Quvaro"), std::u16string(reinterpret_cast<const char16_t*>(text)));

        WCHAR help[64] = {};
        // The command is named by its offset, 0, not by the menu identifier 100. The wide form
        // still goes through a CHAR pointer, and 64 counts characters, not bytes.
        ASSERT_EQ(S_OK, menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help), 64));
        EXPECT_EQ(std::u16string(u"Scan file(s) with Quvaro"), std::u16string(reinterpret_cast<const char16_t*>(help)));
        char verb[32] = {};
        ASSERT_EQ(S_OK, menu->GetCommandString(0, GCS_VERBA, nullptr, verb, 32));
        EXPECT_STREQ("QuvaroExt", verb);

        EXPECT_EQ(S_OK, InvokeFirstCommand(menu.Get()));
        ASSERT_EQ(1u, QvTestLaunchCount());
        const QvTestLaunchInfo launch = QvTestLaunchAt(0);
        EXPECT_EQ(u"runas", launch.operation);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(ScannerWindowsPath)), launch.file);
        EXPECT_TRUE(launch.elevated);
        EXPECT_TRUE(launch.started);
        // Each path stands in quotes, whether it holds a space or not, with one space before,
        // between and after them.
        EXPECT_EQ(u" \"C:\\Users\\Ann\\report.doc\" \"C:\\Data\\two words\" ", launch.parameters);
        // The scanner must have run to its end before the test removes it.
        EXPECT_EQ(0u, QvTestWaitForLaunch(0, 10000));

        EXPECT_TRUE(DestroyMenu(popup));
        // The instance is still held through init and menu here, so the module must refuse to
        // unload.
        EXPECT_EQ(S_FALSE, CanUnloadNow());
    }
    EXPECT_EQ(S_OK, CanUnloadNow());
    EXPECT_EQ(liveMenus, QvTestLiveMenus());
    EXPECT_EQ(liveGdi, QvTestLiveGdiObjects()) << "the instance deleted its bitmap";
    EXPECT_EQ(liveGlobal, QvTestLiveGlobalBlocks());
    EXPECT_EQ(liveData, QvTestLiveDropDataObjects());
}

// An elevated start carries only the selection of the last Initialize: one
// that fails leaves nothing armed, so the command then starts no scanner on
// paths the user did not choose this time.
TEST_P(ShellRoadTest, AFailedInitializeLeavesNoEarlierSelectionArmed) {
    const WCHAR* chosen[] = {W("C:\\Users\\Ann\\report.doc")};
    // A quote inside the path would end the quoted argument early, so this path is left out, and
    // with it nothing of the selection remains.
    const WCHAR* nothingPassable[] = {W("C:\\x\"y")};
    struct {
        const char* name;
        const WCHAR** paths;
        UINT count;
    } const refused[] = {{"an empty selection", nullptr, 0}, {"nothing that can be passed", nothingPassable, 1}};
    for (const auto& second : refused) {
        SCOPED_TRACE(second.name);
        Ref<IClassFactory> factory;
        GetFactory(factory);
        Ref<IShellExtInit> init;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IShellExtInit, init.Out()));
        Ref<IDataObject> first;
        ASSERT_EQ(S_OK, QvTestCreateDropDataObject(chosen, 1, reinterpret_cast<IDataObject**>(first.Out())));
        // This first selection must succeed, or the refusal below would have no earlier one to
        // clear.
        ASSERT_EQ(S_OK, init->Initialize(nullptr, first.Get(), nullptr));
        Ref<IDataObject> then;
        ASSERT_EQ(S_OK, QvTestCreateDropDataObject(second.paths, second.count,
                                                   reinterpret_cast<IDataObject**>(then.Out())));
        // The same instance is initialized again; a new one would have no earlier selection and
        // prove nothing.
        EXPECT_EQ(E_INVALIDARG, init->Initialize(nullptr, then.Get(), nullptr));

        Ref<IContextMenu> menu;
        ASSERT_EQ(S_OK, init->QueryInterface(IID_IContextMenu, menu.Out()));
        EXPECT_EQ(E_UNEXPECTED, InvokeFirstCommand(menu.Get()));
        EXPECT_EQ(0u, QvTestLaunchCount()) << "nothing started";
        // Runs no round when the test passes. If a scanner did start, it is waited for before the
        // journal is cleared, and the next round then counts from zero.
        for (ULONG i = 0; i < QvTestLaunchCount(); ++i) QvTestWaitForLaunch(i, 10000);
        QvTestClearLaunchJournal();
    }
}

// The real stand-in scanner, started through the module's command, reading
// its command line in UTF-16 and, as a narrow main does, in the ANSI code
// page with best fit: either way it must receive exactly the selected paths
// that are passed, each one argument, elevated. A path whose best fit would
// change the split (a quote, or a backslash before the closing quote) is
// left out whichever way the scanner reads.
TEST_P(ShellRoadTest, TheScannerReceivesExactlyTheSelectedPaths) {
#ifndef QV_SCANNER_FILE
    GTEST_SKIP() << "the stand-in scanner qvscanner is not built";
#else
    std::filesystem::copy_file(QV_SCANNER_FILE, Scanner, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(0, chmod(Scanner.c_str(), 0755));
    char log[4096] = {};
    ASSERT_GT(QvTestHostPathFromWindows(W("C:\\scanner.log"), log, sizeof(log)), 0u);

    struct Item {
        std::u16string path;
        // True unless a row says otherwise, so only the paths that must be left out carry a flag.
        bool passed = true;
    };
    struct {
        const char* name;
        UINT codePage;  // the system's ANSI code page
        // Example in 1252: "C:\dir", U+FF3C and a backslash. Quoting doubles the last backslash,
        // and U+FF3C fits to a third; an odd number before the closing quote makes that quote
        // literal, so the path is left out. In "C:\a", U+FF3C, "b.txt" the fitted backslash meets
        // no quote, so the path passes.
        std::vector<Item> items;
    } const cases[] = {
        {"1252",
         1252,
         {{u"D:\\"},
          {u"C:\\dl\\a -x b.txt"},
          {u"\\\\server\\share\\"},
          {u"E:\\a\u0394\u00e9.doc"},
          {u"C:\\" + std::u16string(300, u'n') + u".txt"},
          {u"C:\\x\uFF02 --evil \uFF02y.txt", false},
          {u"C:\\dir\uFF3C", false},
          {u"C:\\dir\uFF3C\\", false},
          {u"C:\\a\uFF3Cb.txt"},
          {u"C:\\\uFF3Cdir\\"},
          {u"C:\\last"}}},
        {"932",
         932,
         {{u"C:\\a\u00A5", false},
          {u"C:\\\u8868", false},  // its second byte is 0x5C
          {u"C:\\\u8868.txt"},
          {u"C:\\\u65E5\u672C\\"},
          {u"C:\\x\uFF02y"}}},  // a character of 932: nothing fitted
        {"949", 949, {{u"C:\\won\u20A9", false}, {u"C:\\\uD55C\uAD6D"}}},
    };
    // The flags in the table are the same for both readings, because the module cannot know how
    // the scanner will read its line.
    for (const bool narrow : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (narrow ? ", read narrow" : ", read in UTF-16"));
            // Set before the selection is initialized and before ReadNarrow works out the expected
            // text, since both must go by the same code page.
            QvTestSetAnsiCodePage(c.codePage);
            // Without this, a scanner that wrote nothing could be matched against the lines of an
            // earlier round.
            std::filesystem::remove(log);
            ASSERT_EQ(0, setenv("QUVARO_SCANNER_LOG", log, 1));
            ASSERT_EQ(0, setenv("QVSCANNER_NARROW", narrow ? "1" : "0", 1));
            std::vector<const WCHAR*> selected;
            // The whole row is selected, the paths to be left out as well; the pointers stay good
            // because they point into the table's own strings.
            for (const Item& item : c.items) selected.push_back(reinterpret_cast<const WCHAR*>(item.path.c_str()));
            {
                Ref<IClassFactory> factory;
                GetFactory(factory);
                Ref<IShellExtInit> init;
                ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IShellExtInit, init.Out()));
                Ref<IDataObject> selection;
                ASSERT_EQ(S_OK, QvTestCreateDropDataObject(selected.data(), UINT(selected.size()),
                                                           reinterpret_cast<IDataObject**>(selection.Out())));
                // Succeeds although some paths are left out, since each row has at least one that
                // can be passed.
                ASSERT_EQ(S_OK, init->Initialize(nullptr, selection.Get(), nullptr));
                Ref<IContextMenu> menu;
                ASSERT_EQ(S_OK, init->QueryInterface(IID_IContextMenu, menu.Out()));
                EXPECT_EQ(S_OK, InvokeFirstCommand(menu.Get()));
            }
            // The log is complete only once the scanner has ended. The exit code is kept and
            // checked after the journal and the environment are cleaned up.
            const DWORD exitCode = QvTestWaitForLaunch(0, 60000);
            QvTestClearLaunchJournal();
            unsetenv("QUVARO_SCANNER_LOG");
            unsetenv("QVSCANNER_NARROW");
            ASSERT_EQ(0u, exitCode);
            std::ifstream in(log);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            std::vector<std::string> received;
            for (const Item& item : c.items)
                if (item.passed) received.push_back(qvp::ToUtf8(narrow ? test_support::ReadNarrow(item.path) : item.path));
            // Added last because it needs the count of passed paths: the 949 row selects two and
            // passes one, so the log must be "qvscanner 1 elevated=1" and then that path. The
            // comparison holds the order too.
            received.insert(received.begin(), "qvscanner " + std::to_string(received.size()) + " elevated=1");
            EXPECT_EQ(received, lines);
        }
    }
    QvTestSetAnsiCodePage(0);
    std::filesystem::remove(log);
#endif
}

QV_INSTANTIATE_FOR_BOTH_MODULES(ShellRoadTest);

}  // namespace
}  // namespace qvtest
