// The classic handler's road with the package registered on Windows 11,
// where the handler finds out (once per load) whether the package's entry
// stands and tells the selection's kind: each task allocation and each
// registry call the road makes, failed in turn, its count found by a run
// without a fault. A fault that fails the parameter string fails
// Initialize; one that meets the check leaves it in doubt, and the classic
// entry stays (a second entry, never none). No run starts anything on its
// own, and every run gives back what it took. On both builds.
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/server/package_registration.h"
#include "tests/sweeps/sweep_fixture.h"

namespace qvtest {
namespace {

const WCHAR* const kSelection[] = {W("C:\\Quvaro sweep\\report.doc"), W("C:\\Quvaro sweep\\two words.txt")};

const CallSite kCheckSites[] = {
    {"task allocation", QvTestTaskAllocationCalls, QvTestFailTaskAllocation},
    {"registry call", QvTestRegistryCalls, [](ULONG n) { QvTestFailRegistryCall(n, nullptr, ERROR_ACCESS_DENIED); }},
};

class PackagedEntrySweep : public SweepTest,
                           public ::testing::WithParamInterface<std::tuple<CallSite, ModuleBuild>> {
protected:
    typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);

    void SetUp() override {
        Build = std::get<1>(GetParam());
        SweepTest::SetUp();
        if (IsSkipped()) return;
        for (const WCHAR* item : kSelection) {
            char host[4096] = {};
            ASSERT_GT(QvTestHostPathFromWindows(item, host, sizeof(host)), 0u);
            std::filesystem::create_directories(std::filesystem::path(host).parent_path());
            std::ofstream(host) << "sample\n";
            Made.push_back(host);
        }
        RegisterPackageForUser(ManifestIdentity(Build));
        QvTestSetWindowsBuild(22631);
        QvTestClearLaunchJournal();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        std::error_code ignored;
        for (const auto& file : Made) std::filesystem::remove(file, ignored);
        QvTestSetWindowsBuild(0);
        SweepTest::TearDown();
    }

    // One road with the k-th call of the site failed (0: none); answers the
    // site's calls it made.
    ULONG RunRoad(const CallSite& site, ULONG k) {
        ULONG calls = 0;
        WithModule([&](HMODULE module) {
            auto getClassObject = Export<GetClassObjectFunction>(module, "DllGetClassObject");
            auto canUnloadNow = Export<ExportFunction>(module, "DllCanUnloadNow");
            ASSERT_NE(nullptr, getClassObject);
            Ref<IDataObject> selection;
            ASSERT_EQ(S_OK, QvTestCreateDropDataObject(kSelection, 2, reinterpret_cast<IDataObject**>(selection.Out())));
            Ref<IClassFactory> factory;
            ASSERT_EQ(S_OK, getClassObject(ExtensionClassId, IID_IClassFactory, factory.Out()));
            Ref<IShellExtInit> init;
            ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IShellExtInit, init.Out()));
            Ref<IContextMenu> menu;
            ASSERT_EQ(S_OK, init->QueryInterface(IID_IContextMenu, menu.Out()));
            HMENU popup = CreatePopupMenu();

            const LONG handles = QvTestOpenRegistryHandles();
            const ULONG before = site.Calls();
            site.Fail(k);
            const HRESULT initialized =
                Guarded("Initialize", [&] { return init->Initialize(nullptr, selection.Get(), nullptr); });
            calls = site.Calls() - before;
            site.Fail(0);
            // A refused RegCloseKey leaves its key open (the stand-in cannot
            // give it back) and changes no answer.
            CloseRefused = QvTestOpenRegistryHandles() == handles + 1;
            EXPECT_TRUE(initialized == S_OK || initialized == E_OUTOFMEMORY) << std::hex << initialized;
            if (initialized == S_OK) {
                const HRESULT used = menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL);
                const bool faulted = k != 0 && k <= calls && !CloseRefused;
                // Without a fault the row is settled; a fault the string
                // survived met the check, which then keeps the entry.
                EXPECT_EQ(faulted ? 1 : 0, static_cast<int>(used & 0xFFFF)) << "entries of the classic handler";
                EXPECT_EQ(static_cast<int>(used & 0xFFFF), GetMenuItemCount(popup));
            }
            EXPECT_EQ(0u, QvTestLaunchCount()) << "a menu starts nothing";
            EXPECT_TRUE(DestroyMenu(popup));
            menu.Reset();
            EXPECT_EQ(0u, init.Reset()) << "the final Release";
            factory.Reset();
            EXPECT_EQ(S_OK, canUnloadNow()) << "everything released";
            EXPECT_EQ(0, QvTestDropDataOutstandingMedia(selection.Get())) << "every medium released";
        });
        return calls;
    }

    std::vector<std::string> Made;
    bool CloseRefused = false;
};

TEST_P(PackagedEntrySweep, EachCallFailedInTurnKeepsTheEntryOrFailsCleanly) {
    const CallSite& site = std::get<0>(GetParam());
    const ULONG sites = RunRoad(site, 0);
    ASSERT_FALSE(HasFailure()) << "the road without a fault";
    EXPECT_GT(sites, 0u) << "the road makes no " << site.Name;
    for (ULONG k = 1; k <= sites; ++k) {
        SCOPED_TRACE(std::string(site.Name) + " #" + std::to_string(k) + " of " + std::to_string(sites));
        LiveCounts before = LiveCounts::Now();
        EXPECT_GE(RunRoad(site, k), k) << "the failed call was reached";
        if (CloseRefused) {
            ++before.RegistryHandles;
            ++RefusedCloses;
        }
        EXPECT_EQ(before, LiveCounts::Now()) << "left open";
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Sites, PackagedEntrySweep,
                         ::testing::Combine(::testing::ValuesIn(kCheckSites), ::testing::ValuesIn(kBothBuilds)),
                         SiteCaseName);

}  // namespace
}  // namespace qvtest
