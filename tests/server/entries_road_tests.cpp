// Both entries of the loaded module over one table of selections: the
// classic handler as Explorer drives it (Initialize with the drop list,
// QueryContextMenu, InvokeCommand) and the Explorer command (GetState, then
// Invoke, with the selection as shell items). Each row must be offered by
// both or by neither, and both must start the same scanner with the same
// parameter string. On both builds.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/extension/shell_item_fakes.h"
#include "tests/registrar/registry_fixture.h"
#include "tests/server/entry_selections.h"
#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

// What one entry did with a selection.
struct EntryOutcome {
    bool Offered = false;
    HRESULT Invoked = E_FAIL;  // the command's answer when offered
    QvTestLaunchInfo Launch;   // when offered
    ULONG Launches = 0;
};

class EntriesRoadTest : public ScannerModuleTest {
protected:

    // The launch the entry's command made, waited for so that the scanner
    // has ended before the next row (or the test) removes it.
    void TakeLaunch(EntryOutcome& outcome) {
        outcome.Launches = QvTestLaunchCount();
        if (outcome.Launches == 1) {
            outcome.Launch = QvTestLaunchAt(0);
            if (outcome.Launch.started) {
                EXPECT_EQ(0u, QvTestWaitForLaunch(0, 10000));
            }
        }
        QvTestClearLaunchJournal();
    }

    EntryOutcome Classic(const EntrySelection& row) {
        EntryOutcome outcome;
        // Explorer's drop list holds file-system paths only.
        std::vector<const WCHAR*> paths;
        for (const auto& item : row.Items)
            if (item) paths.push_back(reinterpret_cast<const WCHAR*>(item->c_str()));
        Ref<IClassFactory> factory;
        EXPECT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IClassFactory, factory.Out()));
        Ref<IShellExtInit> init;
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IShellExtInit, init.Out()));
        Ref<IDataObject> selection;
        EXPECT_EQ(S_OK, QvTestCreateDropDataObject(paths.data(), static_cast<UINT>(paths.size()),
                                                   reinterpret_cast<IDataObject**>(selection.Out())));
        if (!init || !selection) return outcome;
        const HRESULT initialized = init->Initialize(nullptr, selection.Get(), nullptr);
        if (FAILED(initialized)) {
            EXPECT_EQ(E_INVALIDARG, initialized);
            return outcome;  // the shell offers no entry for a refused selection
        }
        Ref<IContextMenu> menu;
        EXPECT_EQ(S_OK, init->QueryInterface(IID_IContextMenu, menu.Out()));
        HMENU popup = CreatePopupMenu();
        outcome.Offered = menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL) == 1;
        DestroyMenu(popup);
        outcome.Invoked = InvokeFirstCommand(menu.Get());
        TakeLaunch(outcome);
        return outcome;
    }

    EntryOutcome Command(const EntrySelection& row) {
        FakeShellItemArray items(row.Items);
        const EntryOutcome outcome = CommandOver(&items);
        // Each item is asked once for its path by GetState and once by Invoke,
        // and a selection past the longest command line is given up early.
        EXPECT_LE(items.ItemCalls, 2 * items.Items.size());
        EXPECT_EQ(items.ItemCalls, items.NameCalls);
        EXPECT_EQ(0u, items.OutstandingItems()) << "every item released";
        EXPECT_EQ(1u, items.Count) << "the array's references given back";
        return outcome;
    }

    // GetState, then Invoke (which Explorer would not call for a hidden
    // command: it must refuse as InvokeCommand would a refused selection).
    EntryOutcome CommandOver(IShellItemArray* items) {
        EntryOutcome outcome;
        {
            Ref<IClassFactory> factory;
            EXPECT_EQ(S_OK, GetClassObject(CommandClassId, IID_IClassFactory, factory.Out()));
            Ref<IExplorerCommand> command;
            EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IExplorerCommand, command.Out()));
            if (!command) return outcome;
            EXPCMDSTATE state = ECS_DISABLED;
            // As Windows 11's first menu asks: with leave to be slow.
            EXPECT_EQ(S_OK, command->GetState(items, TRUE, &state));
            EXPECT_TRUE(state == ECS_ENABLED || state == ECS_HIDDEN) << state;
            outcome.Offered = state == ECS_ENABLED;
            outcome.Invoked = command->Invoke(items, nullptr);
            if (!outcome.Offered) {
                // As InvokeCommand would answer for a selection Initialize refused.
                EXPECT_EQ(E_INVALIDARG, outcome.Invoked);
                EXPECT_EQ(0u, QvTestLaunchCount());
            }
            TakeLaunch(outcome);
        }
        return outcome;
    }
};

TEST_P(EntriesRoadTest, BothEntriesStartTheSameScannerWithTheSameParameters) {
    const std::u16string scanner = reinterpret_cast<const char16_t*>(ScannerWindowsPath);
    // Both class objects made (and cached until unload) before counting.
    for (const GUID& id : {ExtensionClassId, CommandClassId}) {
        Ref<IClassFactory> factory;
        ASSERT_EQ(S_OK, GetClassObject(id, IID_IClassFactory, factory.Out()));
    }
    for (const EntrySelection& row : EntrySelections()) {
        SCOPED_TRACE(row.Name);
        const LONG tasks = QvTestLiveTaskAllocations();
        const EntryOutcome classic = Classic(row);
        const EntryOutcome command = Command(row);
        EXPECT_EQ(!row.Parameters.empty(), classic.Offered) << "the classic entry";
        EXPECT_EQ(!row.Parameters.empty(), command.Offered) << "the command: ECS_HIDDEN exactly where the classic "
                                                              "entry is not offered";
        for (const EntryOutcome* entry : {&classic, &command}) {
            if (!entry->Offered) continue;
            EXPECT_EQ(S_OK, entry->Invoked);
            ASSERT_EQ(1u, entry->Launches);
            EXPECT_EQ(row.Parameters, entry->Launch.parameters);
            EXPECT_EQ(scanner, entry->Launch.file);
            EXPECT_EQ(u"runas", entry->Launch.operation);
            EXPECT_TRUE(entry->Launch.elevated);
            EXPECT_TRUE(entry->Launch.started);
            EXPECT_FALSE(entry->Launch.hasDirectory);
            EXPECT_EQ(nullptr, entry->Launch.ownerWindow);
            EXPECT_EQ(SW_SHOWNORMAL, entry->Launch.showCommand);
        }
        EXPECT_EQ(tasks, QvTestLiveTaskAllocations()) << "every string given back";
        EXPECT_EQ(S_OK, CanUnloadNow());
    }
}

// The scanner's outcomes reach both entries' callers alike: a declined
// elevation is a command taken, a failed start is its error, and a scanner
// that is not where it is looked for starts nothing.
TEST_P(EntriesRoadTest, BothEntriesReportALaunchAlike) {
    const EntrySelection row = EntrySelections()[0];
    struct {
        const char* name;
        void (*arrange)();
        HRESULT expected;
    } const cases[] = {
        {"elevation declined", [] { QvTestSetElevationConsent(FALSE); }, S_OK},
        {"start failed", [] { QvTestFailNextLaunch(ERROR_ACCESS_DENIED); }, E_ACCESSDENIED},
        {"no Program Files folder",
         [] { QvTestSetSpecialFolder(CSIDL_PROGRAM_FILESX86, nullptr); },
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const EntryOutcome classic = Classic(row);
        c.arrange();
        const EntryOutcome command = Command(row);
        QvTestSetElevationConsent(TRUE);
        QvTestFailNextLaunch(0);
        QvTestResetSpecialFolders();
        EXPECT_EQ(c.expected, classic.Invoked);
        EXPECT_EQ(c.expected, command.Invoked);
        EXPECT_EQ(classic.Launches, command.Launches);
        EXPECT_EQ(classic.Launch.started, command.Launch.started);
    }
}

// The rows that can name real files, with the selection made as Explorer
// makes it: identifier lists of what exists on C:, then one array of them.
// The command answers them as it does the test's own array, and as the
// classic entry does.
TEST_P(EntriesRoadTest, ShellItemsMadeAsExplorerMakesThemGiveTheSameParameters) {
    size_t rows = 0;
    std::vector<std::filesystem::path> made;
    for (const EntrySelection& row : EntrySelections()) {
        // A name that exists on C:; a trailing backslash is a drive root's
        // alone (parsing drops any other, as Windows does).
        bool onDiskC = !row.Items.empty();
        for (const auto& item : row.Items)
            onDiskC = onDiskC && item && item->rfind(u"C:\\", 0) == 0 && item->find(u'"') == std::u16string::npos &&
                      (item->back() != u'\\' || item->size() == 3);
        if (!onDiskC) continue;
        SCOPED_TRACE(row.Name);
        ++rows;
        std::vector<LPCITEMIDLIST> lists;
        for (const auto& item : row.Items) {
            char host[8192] = {};
            ASSERT_GT(QvTestHostPathFromWindows(reinterpret_cast<const WCHAR*>(item->c_str()), host, sizeof(host)), 0u);
            // A last name with a dot is a file, any other a folder; what is
            // made is removed from its first new folder on.
            const std::filesystem::path path(host);
            std::filesystem::path first = path;
            while (!std::filesystem::exists(first.parent_path())) first = first.parent_path();
            if (!std::filesystem::exists(path)) {
                made.push_back(first);
                if (path.filename().string().find('.') != std::string::npos) {
                    std::filesystem::create_directories(path.parent_path());
                    std::ofstream(path) << "sample\n";
                } else {
                    std::filesystem::create_directories(path);
                }
            }
            PIDLIST_ABSOLUTE list = nullptr;
            ASSERT_EQ(S_OK, SHParseDisplayName(reinterpret_cast<LPCWSTR>(item->c_str()), nullptr, &list, 0, nullptr));
            lists.push_back(list);
        }
        Ref<IShellItemArray> items;
        ASSERT_EQ(S_OK, SHCreateShellItemArrayFromIDLists(static_cast<UINT>(lists.size()), lists.data(),
                                                            reinterpret_cast<IShellItemArray**>(items.Out())));
        for (LPCITEMIDLIST list : lists) ILFree(reinterpret_cast<PIDLIST_RELATIVE>(const_cast<LPITEMIDLIST>(list)));
        const LONG liveItems = QvTestLiveShellItems();
        const EntryOutcome command = CommandOver(items.Get());
        const EntryOutcome classic = Classic(row);
        EXPECT_EQ(liveItems, QvTestLiveShellItems()) << "every item released";
        EXPECT_EQ(0u, items.Reset());
        EXPECT_EQ(!row.Parameters.empty(), command.Offered);
        EXPECT_EQ(classic.Offered, command.Offered);
        EXPECT_EQ(row.Parameters, command.Launch.parameters);
        EXPECT_EQ(classic.Launch.parameters, command.Launch.parameters);
    }
    std::error_code ignored;
    for (auto it = made.rbegin(); it != made.rend(); ++it) std::filesystem::remove_all(*it, ignored);
    EXPECT_EQ(9u, rows) << "files, a folder, a drive root, a mixed selection, names best fit would break, the "
                           "longest command line and past it";
}

QV_INSTANTIATE_FOR_BOTH_MODULES(EntriesRoadTest);

}  // namespace
}  // namespace qvtest
