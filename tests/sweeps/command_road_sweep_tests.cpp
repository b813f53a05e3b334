// The Explorer command's road through one Windows 11 menu with one call
// failed in turn: each task allocation, and each call of a shell item or
// item array (failed for want of memory, and failed otherwise), and each
// call of the command's site, its count found by a run without a fault. The selection is made as Explorer makes
// it, from identifier lists of files that exist, before the fault is armed.
// Every run answers within the allowed set, starts the scanner with the
// whole selection or not at all (an item whose path could not be had is
// left out, as one without a file-system path is; a failed site call
// leaves the launch without an owner window), and gives back everything it
// took, the shell items' and the site's references too. On both builds.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/extension/site_fakes.h"
#include "tests/server/entry_selections.h"
#include "tests/sweeps/sweep_fixture.h"

namespace qvtest {
namespace {

const std::u16string kItems[] = {u"C:\\Users\\Ann\\report.doc", u"C:\\Data\\two words", u"C:\\"};
const char16_t kParameters[] = u" \"C:\\Users\\Ann\\report.doc\" \"C:\\Data\\two words\" \"C:\\\\\" ";
// The strings of the selection less one item, which a path refused by a
// failure other than memory leaves.
const std::set<std::u16string> kLessOne = {
    u" \"C:\\Data\\two words\" \"C:\\\\\" ",
    u" \"C:\\Users\\Ann\\report.doc\" \"C:\\\\\" ",
    u" \"C:\\Users\\Ann\\report.doc\" \"C:\\Data\\two words\" ",
};

// The command's site, as Explorer places it: its browser's window is the
// owner of every launch whose way to it met no fault.
FakeSite& Site() {
    static FakeSite site(GetDesktopWindow());
    return site;
}

const CallSite kCommandSites[] = {
    {"task allocation", QvTestTaskAllocationCalls, QvTestFailTaskAllocation},
    {"shell-item call out of memory", QvTestShellItemCalls,
     [](ULONG n) { QvTestFailShellItemCall(n, nullptr, E_OUTOFMEMORY); }},
    {"shell-item call failed", QvTestShellItemCalls, [](ULONG n) { QvTestFailShellItemCall(n, nullptr, E_FAIL); }},
    {"site call failed", [] { return Site().Calls; }, [](ULONG n) { Site().FailCall(n, E_FAIL); }},
};

class CommandRoadSweep : public SweepTest,
                         public ::testing::WithParamInterface<std::tuple<CallSite, ModuleBuild>> {
protected:
    typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);

    void SetUp() override {
        Build = std::get<1>(GetParam());
        SweepTest::SetUp();
        if (IsSkipped()) return;
        InstallQuietScanner(Scanner);
        if (HasFatalFailure()) return;
        // The files Explorer's selection names exist.
        for (const std::u16string& item : {kItems[0], kItems[1]}) {
            char host[4096] = {};
            ASSERT_GT(QvTestHostPathFromWindows(reinterpret_cast<const WCHAR*>(item.c_str()), host, sizeof(host)), 0u);
            std::filesystem::create_directories(std::filesystem::path(host).parent_path());
            std::ofstream(host) << "sample\n";
            Made.push_back(host);
        }
        QvTestClearLaunchJournal();
        Baseline = LiveCounts::Now();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        QvTestFailShellItemCall(0, nullptr, S_OK);
        QvTestClearLaunchJournal();
        std::error_code ignored;
        for (const auto& file : Made) std::filesystem::remove(file, ignored);
        RemoveScanner(Scanner);
        SweepTest::TearDown();
    }

    // The selection's array, as Explorer builds it from identifier lists.
    static IShellItemArray* MakeSelection() {
        std::vector<LPCITEMIDLIST> lists;
        for (const std::u16string& item : kItems) {
            PIDLIST_ABSOLUTE list = nullptr;
            EXPECT_EQ(S_OK, SHParseDisplayName(reinterpret_cast<LPCWSTR>(item.c_str()), nullptr, &list, 0, nullptr));
            if (list != nullptr) lists.push_back(list);  // freed below
        }
        IShellItemArray* items = nullptr;
        EXPECT_EQ(S_OK, SHCreateShellItemArrayFromIDLists(static_cast<UINT>(lists.size()), lists.data(), &items));
        for (LPCITEMIDLIST list : lists) ILFree(reinterpret_cast<PIDLIST_RELATIVE>(const_cast<LPITEMIDLIST>(list)));
        return items;
    }

    static bool Allowed(HRESULT hr) { return AllowedAnswer(hr) || hr == E_FAIL; }

    // One road with the k-th call of the site failed (0: none), armed once
    // the module is loaded and the selection made; answers the site's calls
    // the road made.
    ULONG RunRoad(const CallSite& site, ULONG k) {
        ULONG calls = 0;
        const LONG liveItems = QvTestLiveShellItems();
        WithModule([&](HMODULE module) {
            auto getClassObject = Export<GetClassObjectFunction>(module, "DllGetClassObject");
            auto canUnloadNow = Export<ExportFunction>(module, "DllCanUnloadNow");
            ASSERT_NE(nullptr, getClassObject);
            ASSERT_NE(nullptr, canUnloadNow);
            Ref<IShellItemArray> selection(MakeSelection());
            ASSERT_TRUE(selection);

            const ULONG before = site.Calls();
            site.Fail(k);
            {
                Ref<IClassFactory> factory;
                HRESULT hr = getClassObject(CommandClassId, IID_IClassFactory, factory.Out());
                EXPECT_TRUE(Allowed(hr)) << "DllGetClassObject 0x" << std::hex << hr;
                Ref<IExplorerCommand> command;
                if (SUCCEEDED(hr)) {
                    hr = factory->CreateInstance(nullptr, IID_IExplorerCommand, command.Out());
                    EXPECT_TRUE(Allowed(hr)) << "CreateInstance 0x" << std::hex << hr;
                    EXPECT_EQ(SUCCEEDED(hr), static_cast<bool>(command)) << "a failed creation hands out nothing";
                    factory.Reset();
                }
                if (command) {
                    Road(command.Get(), selection.Get());
                    EXPECT_EQ(0u, command.Reset()) << "the final Release";
                }
                EXPECT_EQ(0u, Site().Held()) << "the site's references given back";
            }
            EXPECT_EQ(S_OK, canUnloadNow()) << "everything released";
            calls = site.Calls() - before;
            site.Fail(0);
            QvTestFailShellItemCall(0, nullptr, S_OK);
            EXPECT_EQ(0u, selection.Reset()) << "the array's references given back";
        });
        EXPECT_EQ(liveItems, QvTestLiveShellItems()) << "every shell item released";
        return calls;
    }

    // As Explorer takes the command: the state, and Invoke when it shows.
    void Road(IExplorerCommand* command, IShellItemArray* selection) {
        Ref<IObjectWithSite> withSite;
        HRESULT hr = command->QueryInterface(IID_IObjectWithSite, withSite.Out());
        ASSERT_EQ(S_OK, hr) << "QueryInterface(IID_IObjectWithSite) 0x" << std::hex << hr;
        EXPECT_EQ(S_OK, withSite->SetSite(&Site()));
        withSite.Reset();
        const ULONG faults = Site().Faults;
        EXPCMDSTATE state = ECS_DISABLED;
        hr = command->GetState(selection, FALSE, &state);
        EXPECT_TRUE(Allowed(hr)) << "GetState 0x" << std::hex << hr;
        EXPECT_EQ(static_cast<EXPCMDSTATE>(SUCCEEDED(hr) ? ECS_ENABLED : ECS_HIDDEN), state)
            << "a failed reading hides the command";
        if (state != ECS_ENABLED) return;
        hr = command->Invoke(selection, nullptr);
        EXPECT_TRUE(Allowed(hr)) << "Invoke 0x" << std::hex << hr;
        if (FAILED(hr)) {
            EXPECT_EQ(0u, QvTestLaunchCount()) << "a failed command starts nothing";
            return;
        }
        ASSERT_EQ(1u, QvTestLaunchCount());
        const QvTestLaunchInfo launch = QvTestLaunchAt(0);
        EXPECT_EQ(u"runas", launch.operation);
        // A failure on the way to the window leaves the prompt without an owner.
        EXPECT_EQ(Site().Faults == faults ? GetDesktopWindow() : nullptr, launch.ownerWindow);
        const bool whole = launch.parameters == kParameters;
        // Only a path refused otherwise than for memory is left out.
        const bool refusedOtherwise = std::get<0>(GetParam()).Name == kCommandSites[2].Name;
        EXPECT_TRUE(whole || (refusedOtherwise && kLessOne.count(launch.parameters) == 1))
            << "started with " << Utf8(launch.parameters);
        EXPECT_EQ(0u, QvTestWaitForLaunch(0, 10000));
        QvTestClearLaunchJournal();
    }

    std::filesystem::path Scanner;
    std::vector<std::string> Made;
};

TEST_P(CommandRoadSweep, EachCallFailedInTurnIsAnsweredAndLeavesNothing) {
    const CallSite& site = std::get<0>(GetParam());
    SweepEachCall(site, [&](ULONG k) { return RunRoad(site, k); });
}

INSTANTIATE_TEST_SUITE_P(Sites, CommandRoadSweep,
                         ::testing::Combine(::testing::ValuesIn(kCommandSites), ::testing::ValuesIn(kBothBuilds)),
                         SiteCaseName);

}  // namespace
}  // namespace qvtest
