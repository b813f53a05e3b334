// The Explorer command through the loaded module's exports: its class
// object and lifetime, its texts, icon and flags, and how it answers
// selections the shell item array cannot give whole. On both builds.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/extension/shell_item_fakes.h"
#include "tests/extension/site_fakes.h"
#include "tests/server/entry_selections.h"
#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

// {06086741-31A2-40EE-99FB-98A4836B910B}
constexpr GUID kCanonicalName = {0x06086741, 0x31A2, 0x40EE, {0x99, 0xFB, 0x98, 0xA4, 0x83, 0x6B, 0x91, 0x0B}};

class CommandTest : public ScannerModuleTest {
protected:
    void SetUp() override {
        ScannerModuleTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        Ref<IClassFactory> factory;
        ASSERT_EQ(S_OK, GetClassObject(CommandClassId, IID_IClassFactory, factory.Out()));
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IExplorerCommand, Command.Out()));
    }
    void TearDown() override {
        Command.Reset();
        ScannerModuleTest::TearDown();
    }

    // A text the command hands out, freed as its caller must.
    static std::u16string Take(LPWSTR text) {
        std::u16string owned = text != nullptr ? reinterpret_cast<const char16_t*>(text) : u"(null)";
        CoTaskMemFree(text);
        return owned;
    }

    Ref<IExplorerCommand> Command;
};

TEST_P(CommandTest, ServedBesideTheClassicClassAndCountedAsItIs) {
    // One command alive (the fixture's): the module stays.
    EXPECT_EQ(S_FALSE, CanUnloadNow());
    Ref<IUnknown> unknown;
    ASSERT_EQ(S_OK, Command->QueryInterface(IID_IUnknown, unknown.Out()));
    EXPECT_EQ(static_cast<void*>(Command.Get()), static_cast<void*>(unknown.Get())) << "one interface, one identity";
    void* other = Sentinel;
    EXPECT_EQ(E_NOINTERFACE, Command->QueryInterface(IID_IContextMenu, &other));
    EXPECT_EQ(nullptr, other);
    other = Sentinel;
    EXPECT_EQ(E_NOINTERFACE, Command->QueryInterface(IID_IShellExtInit, &other));
    unknown.Reset();
    EXPECT_EQ(0u, Command.Reset()) << "the final Release";
    EXPECT_EQ(S_OK, CanUnloadNow());

    Ref<IClassFactory> factory;
    ASSERT_EQ(S_OK, GetClassObject(CommandClassId, IID_IClassFactory, factory.Out()));
    Ref<IClassFactory> again;
    ASSERT_EQ(S_OK, GetClassObject(CommandClassId, IID_IClassFactory, again.Out()));
    EXPECT_EQ(factory.Get(), again.Get()) << "one class object, kept";
    Ref<IClassFactory> classic;
    ASSERT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IClassFactory, classic.Out()));
    EXPECT_NE(factory.Get(), classic.Get());
    void* aggregated = Sentinel;
    IUnknown* outer = reinterpret_cast<IUnknown*>(factory.Get());
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IUnknown, &aggregated));
    EXPECT_EQ(nullptr, aggregated);
    void* refused = Sentinel;
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IShellExtInit, &refused));
    EXPECT_EQ(nullptr, refused);
    again.Reset();
    classic.Reset();
    factory.Reset();
    EXPECT_EQ(S_OK, CanUnloadNow()) << "a refused instance holds no lock";
}

TEST_P(CommandTest, TextsIconNameAndFlags) {
    LPWSTR text = nullptr;
    ASSERT_EQ(S_OK, Command->GetTitle(nullptr, &text));
    EXPECT_EQ(u"Scan With Quvaro", Take(text));
    ASSERT_EQ(S_OK, Command->GetToolTip(nullptr, &text));
    EXPECT_EQ(u"Scan file(s) with Quvaro", Take(text));
    // The module's own file, as the shell reads an icon location.
    ASSERT_EQ(S_OK, Command->GetIcon(nullptr, &text));
    EXPECT_EQ(ModuleWindowsPath() + u",-202", Take(text));

    GUID name = {};
    ASSERT_EQ(S_OK, Command->GetCanonicalName(&name));
    EXPECT_TRUE(IsEqualGUID(kCanonicalName, name));
    EXPCMDFLAGS flags = 0xFFFF;
    ASSERT_EQ(S_OK, Command->GetFlags(&flags));
    EXPECT_EQ(static_cast<EXPCMDFLAGS>(ECF_DEFAULT), flags);
    IEnumExplorerCommand* sub = reinterpret_cast<IEnumExplorerCommand*>(Sentinel);
    EXPECT_EQ(E_NOTIMPL, Command->EnumSubCommands(&sub));
    EXPECT_EQ(nullptr, sub);
}

TEST_P(CommandTest, NullOutPointersAndAFailedCopyHandOutNothing) {
    EXPCMDSTATE state = ECS_ENABLED;
    FakeShellItemArray items({u"C:\\a"});
    EXPECT_EQ(E_POINTER, Command->GetTitle(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, Command->GetToolTip(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, Command->GetIcon(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, Command->GetCanonicalName(nullptr));
    EXPECT_EQ(E_POINTER, Command->GetFlags(nullptr));
    EXPECT_EQ(E_POINTER, Command->GetState(&items, FALSE, nullptr));
    EXPECT_EQ(E_NOTIMPL, Command->EnumSubCommands(nullptr));
    // No selection at all: nothing to offer, nothing to start.
    EXPECT_EQ(S_OK, Command->GetState(nullptr, FALSE, &state));
    EXPECT_EQ(static_cast<EXPCMDSTATE>(ECS_HIDDEN), state);
    EXPECT_EQ(E_INVALIDARG, Command->Invoke(nullptr, nullptr));

    using Getter = HRESULT (STDMETHODCALLTYPE IExplorerCommand::*)(IShellItemArray*, LPWSTR*);
    for (Getter getter : {&IExplorerCommand::GetTitle, &IExplorerCommand::GetToolTip, &IExplorerCommand::GetIcon}) {
        const LONG live = QvTestLiveTaskAllocations();
        LPWSTR text = reinterpret_cast<LPWSTR>(Sentinel);
        QvTestFailTaskAllocation(1);
        EXPECT_EQ(E_OUTOFMEMORY, (Command.Get()->*getter)(nullptr, &text));
        QvTestFailTaskAllocation(0);
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ(live, QvTestLiveTaskAllocations());
    }
    EXPECT_EQ(0u, QvTestLaunchCount());
}

// GetState runs at every menu opening: one pass, each item asked once for
// its path, none built, and reading stops where the command line would
// pass its limit. (A selection of more than 16 items is read only when the
// caller may be slow, below.)
TEST_P(CommandTest, GetStateReadsEachItemOnceAndStopsAtTheLimit) {
    struct {
        const char* name;
        std::vector<ItemPath> paths;
        EXPCMDSTATE expected;
        ULONG itemsRead;
    } const cases[] = {
        {"three items", {u"C:\\a", std::nullopt, u"D:\\"}, ECS_ENABLED, 3},
        // Each takes 7 characters: the 4,675th passes the limit.
        {"ten thousand short paths", std::vector<ItemPath>(10000, u"C:\\a"), ECS_HIDDEN,
         static_cast<ULONG>((LongestParameters - 1) / 7 + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShellItemArray items(c.paths);
        const ULONG allocations = QvTestTaskAllocationCalls();
        EXPCMDSTATE state = ECS_DISABLED;
        EXPECT_EQ(S_OK, Command->GetState(&items, c.paths.size() > 16, &state));
        EXPECT_EQ(c.expected, state);
        EXPECT_EQ(1u, items.CountCalls);
        EXPECT_EQ(c.itemsRead, items.ItemCalls);
        EXPECT_EQ(c.itemsRead, items.NameCalls);
        // The paths' own copies only: the string is measured, not built.
        const ULONG named = static_cast<ULONG>(std::count(c.paths.begin(), c.paths.begin() + c.itemsRead, std::nullopt));
        EXPECT_EQ(c.itemsRead - named, QvTestTaskAllocationCalls() - allocations);
        EXPECT_EQ(0u, items.OutstandingItems());
    }
}

// What the array cannot give is never passed over: a failure to count the
// items or to hand one out, or a path that cannot be had for want of
// memory, fails the whole command (hidden, nothing started) rather than
// scan less than was chosen. An item without a file-system path is left
// out, whatever its refusal.
TEST_P(CommandTest, TheArraysFailuresHideTheCommandAndStartNothing) {
    struct {
        const char* name;
        ULONG failingCall;  // of GetCount, GetItemAt and GetDisplayName in turn
        HRESULT failure;
        HRESULT expected;  // S_OK: the item is left out
    } const cases[] = {
        {"GetCount", 1, E_FAIL, E_FAIL},
        {"GetItemAt", 2, E_UNEXPECTED, E_UNEXPECTED},
        {"the second GetItemAt", 4, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"GetDisplayName out of memory", 5, E_OUTOFMEMORY, E_OUTOFMEMORY},
        {"GetDisplayName without a path", 5, E_NOTIMPL, S_OK},
        {"GetDisplayName refused", 3, E_ACCESSDENIED, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShellItemArray items({u"C:\\a", u"C:\\b"});
        const LONG live = QvTestLiveTaskAllocations();
        items.FailCall(c.failingCall, c.failure);
        EXPCMDSTATE state = ECS_DISABLED;
        EXPECT_EQ(c.expected, Command->GetState(&items, TRUE, &state));
        EXPECT_EQ(static_cast<EXPCMDSTATE>(c.expected == S_OK ? ECS_ENABLED : ECS_HIDDEN), state);
        items.FailCall(c.failingCall, c.failure);
        EXPECT_EQ(c.expected, Command->Invoke(&items, nullptr));
        EXPECT_EQ(0u, items.OutstandingItems());
        EXPECT_EQ(1u, items.Count);
        EXPECT_EQ(live, QvTestLiveTaskAllocations());
        if (c.expected != S_OK) {
            EXPECT_EQ(0u, QvTestLaunchCount());
            continue;
        }
        // The one item that kept its path is scanned alone.
        ASSERT_EQ(1u, QvTestLaunchCount());
        const std::u16string kept = c.failingCall == 3 ? u" \"C:\\b\" " : u" \"C:\\a\" ";
        EXPECT_EQ(kept, QvTestLaunchAt(0).parameters);
        EXPECT_EQ(0u, QvTestWaitForLaunch(0, 10000));
        QvTestClearLaunchJournal();
    }
}

// Every allocation of Invoke may fail: E_OUTOFMEMORY, nothing started,
// nothing kept.
TEST_P(CommandTest, EachFailedAllocationOfInvokeStartsNothing) {
    FakeShellItemArray items({u"C:\\Users\\Ann\\report.doc", u"D:\\", u"C:\\Data\\two words"});
    const ULONG before = QvTestTaskAllocationCalls();
    ASSERT_EQ(S_OK, Command->Invoke(&items, nullptr));
    const ULONG allocations = QvTestTaskAllocationCalls() - before;
    ASSERT_EQ(1u, QvTestLaunchCount());
    EXPECT_EQ(0u, QvTestWaitForLaunch(0, 10000));
    QvTestClearLaunchJournal();
    EXPECT_GE(allocations, 4u) << "the string and each item's path";
    for (ULONG k = 1; k <= allocations; ++k) {
        SCOPED_TRACE(k);
        const LONG live = QvTestLiveTaskAllocations();
        QvTestFailTaskAllocation(k);
        EXPECT_EQ(E_OUTOFMEMORY, Command->Invoke(&items, nullptr));
        QvTestFailTaskAllocation(0);
        EXPECT_EQ(0u, QvTestLaunchCount());
        EXPECT_EQ(live, QvTestLiveTaskAllocations());
        EXPECT_EQ(0u, items.OutstandingItems());
    }
}

// Without leave to be slow, a selection of more than 16 items is not read:
// only counted, E_PENDING with the entry shown (what a caller that never
// asks again keeps), and the call again with TRUE decides as ever. Up to
// 16 items the first call decides at once.
TEST_P(CommandTest, GetStateWithoutLeaveToBeSlowDefersLargeSelections) {
    const ItemPath unpassable = u"C:\\say \"hi\".txt";  // a double quote: nothing the scanner can take
    struct {
        const char* name;
        std::vector<ItemPath> paths;
        HRESULT quick;             // the answer with fOkToBeSlow FALSE
        EXPCMDSTATE quickState;
        ULONG quickItemsRead;
        EXPCMDSTATE decided;       // with TRUE
    } const cases[] = {
        {"sixteen items", std::vector<ItemPath>(16, u"C:\\a"), S_OK, ECS_ENABLED, 16, ECS_ENABLED},
        {"sixteen unpassable items", std::vector<ItemPath>(16, unpassable), S_OK, ECS_HIDDEN, 16, ECS_HIDDEN},
        {"seventeen items", std::vector<ItemPath>(17, u"C:\\a"), E_PENDING, ECS_ENABLED, 0, ECS_ENABLED},
        {"seventeen unpassable items", std::vector<ItemPath>(17, unpassable), E_PENDING, ECS_ENABLED, 0, ECS_HIDDEN},
        {"ten thousand items", std::vector<ItemPath>(10000, u"C:\\a"), E_PENDING, ECS_ENABLED, 0, ECS_HIDDEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShellItemArray items(c.paths);
        const LONG live = QvTestLiveTaskAllocations();
        EXPCMDSTATE state = ECS_DISABLED;
        EXPECT_EQ(c.quick, Command->GetState(&items, FALSE, &state));
        EXPECT_EQ(c.quickState, state);
        EXPECT_EQ(1u, items.CountCalls);
        EXPECT_EQ(c.quickItemsRead, items.ItemCalls);
        EXPECT_EQ(live, QvTestLiveTaskAllocations());
        state = ECS_DISABLED;
        EXPECT_EQ(S_OK, Command->GetState(&items, TRUE, &state));
        EXPECT_EQ(c.decided, state);
        EXPECT_EQ(0u, items.OutstandingItems());
        // A caller that kept the pending entry and clicks it: Invoke decides,
        // and starts nothing for what it refuses.
        const HRESULT invoked = Command->Invoke(&items, nullptr);
        EXPECT_EQ(c.decided == ECS_ENABLED ? S_OK : E_INVALIDARG, invoked);
        EXPECT_EQ(c.decided == ECS_ENABLED ? 1u : 0u, QvTestLaunchCount());
        for (ULONG i = 0; i < QvTestLaunchCount(); ++i) EXPECT_EQ(0u, QvTestWaitForLaunch(i, 10000));
        QvTestClearLaunchJournal();
    }
    // An array that cannot be counted is a failure at once, hidden.
    FakeShellItemArray items({u"C:\\a"});
    items.FailCall(1, E_UNEXPECTED);
    EXPCMDSTATE state = ECS_ENABLED;
    EXPECT_EQ(E_UNEXPECTED, Command->GetState(&items, FALSE, &state));
    EXPECT_EQ(static_cast<EXPCMDSTATE>(ECS_HIDDEN), state);
}

// The command in a site: GetSite gives back what SetSite holds, and the
// site's references all come back at SetSite(NULL), at a new site, and at
// the final Release.
TEST_P(CommandTest, TheSiteIsHeldUntilReplacedClearedOrReleased) {
    Ref<IObjectWithSite> withSite;
    ASSERT_EQ(S_OK, Command->QueryInterface(IID_IObjectWithSite, withSite.Out()));
    Ref<IUnknown> identity;
    ASSERT_EQ(S_OK, withSite->QueryInterface(IID_IUnknown, identity.Out()));
    EXPECT_EQ(static_cast<void*>(Command.Get()), static_cast<void*>(identity.Get())) << "one object";
    identity.Reset();

    void* got = Sentinel;
    EXPECT_EQ(E_FAIL, withSite->GetSite(IID_IUnknown, &got)) << "no site yet";
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(E_POINTER, withSite->GetSite(IID_IUnknown, nullptr));

    FakeSite site(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4242)));
    FakeSite other(nullptr);
    EXPECT_EQ(S_OK, withSite->SetSite(&site));
    EXPECT_EQ(1u, site.Held());
    ASSERT_EQ(S_OK, withSite->GetSite(IID_IServiceProvider, &got));
    EXPECT_EQ(static_cast<void*>(static_cast<IServiceProvider*>(&site)), got);
    static_cast<IUnknown*>(got)->Release();
    got = Sentinel;
    EXPECT_EQ(E_NOINTERFACE, withSite->GetSite(IID_IOleWindow, &got)) << "an interface the site lacks";
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(S_OK, withSite->SetSite(&site)) << "the same site again";
    EXPECT_EQ(1u, site.Held());
    EXPECT_EQ(S_OK, withSite->SetSite(&other));
    EXPECT_EQ(0u, site.Held()) << "the earlier site released";
    EXPECT_EQ(1u, other.Held());
    EXPECT_EQ(S_OK, withSite->SetSite(nullptr));
    EXPECT_EQ(0u, other.Held()) << "SetSite(NULL) releases it";
    got = Sentinel;
    EXPECT_EQ(E_FAIL, withSite->GetSite(IID_IUnknown, &got));
    EXPECT_EQ(nullptr, got);

    // A command released while it sits in its site gives the site back.
    EXPECT_EQ(S_OK, withSite->SetSite(&site));
    withSite.Reset();
    EXPECT_EQ(1u, site.Held());
    EXPECT_EQ(0u, Command.Reset()) << "the final Release";
    EXPECT_EQ(0u, site.Held());
    EXPECT_EQ(S_OK, CanUnloadNow());
}

// The elevation prompt's owner: the window of the site's top-level
// browser. Any step that fails or answers nothing leaves the prompt
// without an owner, as without a site; the launch goes ahead either way and
// the site's references come back.
TEST_P(CommandTest, InvokeGivesTheLaunchTheBrowsersWindowAsOwner) {
    const HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4242));
    struct {
        const char* name;
        bool placed;          // a site is set at all
        bool servesProvider;  // it answers IServiceProvider
        bool answersNoBrowser;
        ULONG failingCall;  // of its QueryInterface, QueryService and GetWindow together
        HWND owner;
    } const cases[] = {
        {"no site", false, true, false, 0, nullptr},
        {"a site with a browser", true, true, false, 0, window},
        {"a site without IServiceProvider", true, false, false, 0, nullptr},
        {"a site whose QueryInterface fails", true, true, false, 1, nullptr},
        {"a site without a top-level browser", true, true, false, 2, nullptr},
        {"a site that answers no browser", true, true, true, 0, nullptr},
        {"a browser whose GetWindow fails", true, true, false, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSite site(window);
        site.ServesProvider = c.servesProvider;
        site.AnswersNoBrowser = c.answersNoBrowser;
        Ref<IObjectWithSite> withSite;
        ASSERT_EQ(S_OK, Command->QueryInterface(IID_IObjectWithSite, withSite.Out()));
        if (c.placed) {
            ASSERT_EQ(S_OK, withSite->SetSite(&site));
        }
        site.FailCall(c.failingCall, E_FAIL);
        FakeShellItemArray items({u"C:\\a b"});
        EXPECT_EQ(S_OK, Command->Invoke(&items, nullptr));
        ASSERT_EQ(1u, QvTestLaunchCount());
        const QvTestLaunchInfo launch = QvTestLaunchAt(0);
        EXPECT_EQ(c.owner, launch.ownerWindow);
        EXPECT_EQ(u" \"C:\\a b\" ", launch.parameters);
        EXPECT_EQ(0u, QvTestWaitForLaunch(0, 10000));
        QvTestClearLaunchJournal();
        EXPECT_EQ(c.placed ? 1u : 0u, site.Held()) << "nothing but the site itself stays held";
        EXPECT_EQ(S_OK, withSite->SetSite(nullptr));
        EXPECT_EQ(0u, site.Held());
    }
}

QV_INSTANTIATE_FOR_BOTH_MODULES(CommandTest);

}  // namespace
}  // namespace qvtest
