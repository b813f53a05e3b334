// The shell's road through one context menu with one platform call failed
// in turn: each task allocation, each GlobalLock, each LoadBitmapW and each
// resource call (the entry's strings, the bitmap's lookup) the
// road makes, its count found by a run without a fault. Every run answers
// within the allowed set, launches the scanner with the whole selection or
// not at all, and gives back everything it took. On both builds.
#include <filesystem>
#include <tuple>

#include "tests/sweeps/sweep_fixture.h"

namespace qvtest {
namespace {

const WCHAR* const kSelection[] = {W("C:\\Users\\Ann\\report.doc"), W("C:\\Data\\two words")};
const char16_t kParameters[] = u" \"C:\\Users\\Ann\\report.doc\" \"C:\\Data\\two words\" ";

class ShellRoadSweep : public SweepTest, public ::testing::WithParamInterface<std::tuple<CallSite, ModuleBuild>> {
protected:
    typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);

    void SetUp() override {
        Build = std::get<1>(GetParam());
        SweepTest::SetUp();
        if (IsSkipped()) return;
        InstallQuietScanner(Scanner);
        if (HasFatalFailure()) return;
        QvTestClearLaunchJournal();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        QvTestClearLaunchJournal();
        RemoveScanner(Scanner);
        SweepTest::TearDown();
    }

    static void ExpectAllowed(const char* step, HRESULT hr) {
        EXPECT_TRUE(AllowedAnswer(hr)) << step << " answered 0x" << std::hex << static_cast<unsigned>(hr);
    }

    // The menu, its strings and the command, as the shell takes them once
    // the selection is accepted.
    void MenuRoad(IShellExtInit* init, HMENU popup) {
        Ref<IContextMenu> menu;
        ASSERT_EQ(S_OK, init->QueryInterface(IID_IContextMenu, menu.Out()));
        HRESULT hr = Guarded("QueryContextMenu", [&] { return menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL); });
        ExpectAllowed("QueryContextMenu", hr);
        if (FAILED(hr) || (hr & 0xFFFF) == 0) return;
        WCHAR text[64] = {};
        EXPECT_GT(GetMenuStringW(popup, 100, text, 64, MF_BYCOMMAND), 0);
        EXPECT_EQ(u"Scan With Quvaro", std::u16string(reinterpret_cast<const char16_t*>(text)));

        WCHAR help[64] = {};
        hr = Guarded("GetCommandString", [&] {
            return menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help), 64);
        });
        ExpectAllowed("GetCommandString(GCS_HELPTEXTW)", hr);
        char verb[32] = {};
        hr = Guarded("GetCommandString", [&] { return menu->GetCommandString(0, GCS_VERBA, nullptr, verb, 32); });
        ExpectAllowed("GetCommandString(GCS_VERBA)", hr);

        CMINVOKECOMMANDINFO invoke = {};
        invoke.cbSize = sizeof(invoke);
        invoke.lpVerb = MAKEINTRESOURCEA(0);
        invoke.nShow = SW_SHOWNORMAL;
        hr = Guarded("InvokeCommand", [&] { return menu->InvokeCommand(&invoke); });
        ExpectAllowed("InvokeCommand", hr);
        if (FAILED(hr)) {
            // A failed choice starts nothing.
            for (ULONG i = 0; i < QvTestLaunchCount(); ++i) EXPECT_FALSE(QvTestLaunchAt(i).started);
            return;
        }
        // Started with the whole selection, never a part of it.
        ASSERT_EQ(1u, QvTestLaunchCount());
        const QvTestLaunchInfo launch = QvTestLaunchAt(0);
        EXPECT_EQ(u"runas", launch.operation);
        EXPECT_EQ(kParameters, launch.parameters);
        EXPECT_EQ(0u, QvTestWaitForLaunch(0, 10000));
        QvTestClearLaunchJournal();
    }

    // One road with the k-th call of the site failed (0: none), armed once
    // the module is loaded; answers the site's calls the road made.
    ULONG RunRoad(const CallSite& site, ULONG k) {
        ULONG calls = 0;
        WithModule([&](HMODULE module) {
            auto getClassObject = Export<GetClassObjectFunction>(module, "DllGetClassObject");
            auto canUnloadNow = Export<ExportFunction>(module, "DllCanUnloadNow");
            ASSERT_NE(nullptr, getClassObject);
            ASSERT_NE(nullptr, canUnloadNow);
            Ref<IDataObject> selection;
            ASSERT_EQ(S_OK, QvTestCreateDropDataObject(kSelection, 2, reinterpret_cast<IDataObject**>(selection.Out())));
            HMENU popup = CreatePopupMenu();
            ASSERT_NE(nullptr, popup);

            const ULONG before = site.Calls();
            site.Fail(k);
            {
                Ref<IClassFactory> factory;
                HRESULT hr = Guarded("DllGetClassObject", [&] {
                    return getClassObject(ExtensionClassId, IID_IClassFactory, factory.Out());
                });
                ExpectAllowed("DllGetClassObject", hr);
                Ref<IShellExtInit> init;
                if (SUCCEEDED(hr)) {
                    hr = Guarded("CreateInstance",
                                 [&] { return factory->CreateInstance(nullptr, IID_IShellExtInit, init.Out()); });
                    ExpectAllowed("CreateInstance", hr);
                    factory.Reset();
                    EXPECT_EQ(SUCCEEDED(hr), static_cast<bool>(init)) << "a failed creation hands out nothing";
                } else {
                    EXPECT_FALSE(factory) << "a failed lookup hands out nothing";
                }
                if (init) {
                    hr = Guarded("Initialize", [&] { return init->Initialize(nullptr, selection.Get(), nullptr); });
                    ExpectAllowed("Initialize", hr);
                    // The shell offers no menu for a selection the object refused.
                    if (SUCCEEDED(hr)) MenuRoad(init.Get(), popup);
                    EXPECT_EQ(0u, init.Reset()) << "the final Release";
                }
            }
            EXPECT_EQ(S_OK, Guarded("DllCanUnloadNow", [&] { return canUnloadNow(); })) << "everything released";
            calls = site.Calls() - before;
            site.Fail(0);

            EXPECT_TRUE(DestroyMenu(popup));
            EXPECT_EQ(0, QvTestDropDataOutstandingMedia(selection.Get())) << "every medium released";
        });
        return calls;
    }

    std::filesystem::path Scanner;
};

TEST_P(ShellRoadSweep, EachCallFailedInTurnIsAnsweredAndLeavesNothing) {
    const CallSite& site = std::get<0>(GetParam());
    SweepEachCall(site, [&](ULONG k) { return RunRoad(site, k); });
}

INSTANTIATE_TEST_SUITE_P(Sites, ShellRoadSweep,
                         ::testing::Combine(::testing::ValuesIn(kCallSites), ::testing::ValuesIn(kBothBuilds)),
                         SiteCaseName);

}  // namespace
}  // namespace qvtest
