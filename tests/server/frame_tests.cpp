// The server frame's classes used directly (linked into this executable),
// for what the exports cannot show: the records' lock set-up at load, exact
// lock counts, the interface lookup's argument checks and allocation
// failures of the creators.
#include <gtest/gtest.h>

#include "platform/test_control.h"
#include "server/class_factory.h"
#include "server/class_object_registry.h"
#include "server/extension_creator.h"
#include "server/interface_table.h"
#include "server/module.h"
#include "server/object_map.h"
#include "tests/server/server_fixture.h"
#include "tests/support/live_counts.h"

namespace qvtest {
namespace {

// Makes a module object of the test's own the current one, and puts the
// process's back afterwards.
class LocalModule {
public:
    // Nothing here assigns CurrentModule, so becoming the current module is left to the
    // constructor of CServerModule. Saved must therefore be read before the new runs.
    LocalModule() : Saved(CurrentModule), Module(new CServerModule) {}
    ~LocalModule() {
        // The module is deleted first, so its destructor still runs before the process's module is
        // put back as the current one.
        delete Module;
        CurrentModule = Saved;
    }
    // A copy would delete the same module a second time and restore CurrentModule twice.
    LocalModule(const LocalModule&) = delete;
    LocalModule& operator=(const LocalModule&) = delete;
    CServerModule* operator->() const { return Module; }
    CServerModule& operator*() const { return *Module; }

private:
    // Members are initialized in the order they are declared, so this one has to stay above
    // Module, or it would save the test's own module.
    CModuleBase* Saved;
    CServerModule* Module;
};

// Takes the live counts and the process module's lock count before each test and demands the same
// values afterwards. A test's locals are destroyed before TearDown runs, so references still held
// in a Ref at the end of the body are already released when the counts are compared.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the snapshot, so the baseline is not taken with a state the
        // previous test left behind.
        ResetPlatform();
        Live = test_support::LiveCounts::Now();
        // Tests on the process's module compare against this value, as Locks + 1 for example, and
        // do not assume that the count starts at zero.
        Locks = ServerModule->ServerLockCount();
    }
    void TearDown() override {
        test_support::ExpectCountsBack(
            Live, {&test_support::LiveCounts::TaskAllocations, &test_support::LiveCounts::CriticalSections});
        EXPECT_EQ(Locks, ServerModule->ServerLockCount());
        ResetPlatform();
    }
    test_support::LiveCounts Live;
    LONG Locks = 0;
};

TEST_F(FrameTest, RecordsWhoseLockFailsAtLoadKeepNoLock) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "set-up fails" : "set-up succeeds");
        // How many more critical sections must be live while the record exists: one after a good
        // set-up, none after a failed one.
        const LONG setUp = fail ? 0 : 1;
        {
            // The failure applies to the next set-up only, so it is armed directly before the
            // constructor that is to meet it.
            if (fail) QvTestFailNextCriticalSectionSetup();
            CClassObjectRegistry registry;
            EXPECT_EQ(fail, registry.RecordSize == 0);
            EXPECT_EQ(Live.CriticalSections + setUp, QvTestLiveCriticalSections());
        }
        EXPECT_EQ(Live.CriticalSections, QvTestLiveCriticalSections()) << "only a lock that was set up is torn down";
        {
            if (fail) QvTestFailNextCriticalSectionSetup();
            LocalModule module;
            // RecordSize is also the mark of a usable lock: the full size after a good set-up,
            // zero after a failed one. StopModule sets it back to zero, which is how the
            // destructor can tell that the lock is already gone.
            EXPECT_EQ(fail ? 0u : sizeof(ModuleCore), module->RecordSize);
            EXPECT_EQ(Live.CriticalSections + setUp, QvTestLiveCriticalSections());
            EXPECT_EQ(0, module->ServerLocks);
            EXPECT_EQ(nullptr, module->ClassEntries);
            EXPECT_EQ(nullptr, module->GlobalTable);
            module->StopModule();
            EXPECT_EQ(0u, module->RecordSize);
            EXPECT_EQ(Live.CriticalSections, QvTestLiveCriticalSections());
        }
        EXPECT_EQ(Live.CriticalSections, QvTestLiveCriticalSections()) << "the destructor finds nothing left to do";
    }
}

TEST_F(FrameTest, ModuleWithoutItsLockStillStopsItsClassObjects) {
    QvTestFailNextCriticalSectionSetup();
    LocalModule module;
    ASSERT_EQ(0u, module->RecordSize);
    const GUID library = {0x8AB81E65, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};
    EXPECT_EQ(S_OK, module->StartModule(ObjectMap, nullptr, &library));
    EXPECT_TRUE(IsEqualGUID(library, CModuleBase::TypeLibraryId));
    EXPECT_EQ(ObjectMap, module->ClassEntries);

    Ref<IClassFactory> factory;
    // The lookup leaves one reference in the map's cache and hands out another. The second
    // reference is what takes the module lock, so the count is 1 here; StopModule drops the cached
    // one, which brings the count to 0 while ours still keeps the object alive.
    ASSERT_EQ(S_OK, module->FindClassObject(ExtensionClassId, IID_IClassFactory, factory.Out()));
    EXPECT_EQ(1, module->ServerLockCount());
    module->StopModule();
    EXPECT_EQ(nullptr, ObjectMap[0].CachedClassObject.load());
    EXPECT_EQ(0, module->ServerLockCount()) << "the cached reference was released, ours is the last";
    EXPECT_EQ(0u, factory.Reset());
}

TEST_F(FrameTest, LockOperationsAnswerTheCountAfterTheChange) {
    LocalModule module;
    EXPECT_EQ(1, module->AddServerLock());
    EXPECT_EQ(2, module->AddServerLock());
    EXPECT_EQ(1, module->ReleaseServerLock());
    EXPECT_EQ(0, module->ReleaseServerLock());
    // The count is signed and does not stop at zero: one release too many answers -1 and the count
    // stays there.
    EXPECT_EQ(-1, module->ReleaseServerLock());
    EXPECT_EQ(-1, module->ServerLockCount());
    EXPECT_EQ(E_FAIL, module->RefusedOperationA());
    EXPECT_EQ(E_FAIL, module->RefusedOperationB());
}

TEST_F(FrameTest, GlobalTableIsCreatedOnceAndOwnedByTheModule) {
    LocalModule module;
    EXPECT_EQ(E_POINTER, module->GetGlobalTable(nullptr));
    // On a thread without COM the table cannot be had, and nothing is kept.
    IGlobalInterfaceTable* none = reinterpret_cast<IGlobalInterfaceTable*>(&none);
    // The pointer starts out as its own address, a value that is not null, so the null found
    // afterwards proves that the failed call cleared it.
    EXPECT_EQ(CO_E_NOTINITIALIZED, module->GetGlobalTable(&none));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(nullptr, module->GlobalTable);

    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    Ref<IGlobalInterfaceTable> first, second;
    ASSERT_EQ(S_OK, module->GetGlobalTable(reinterpret_cast<IGlobalInterfaceTable**>(first.Out())));
    ASSERT_EQ(S_OK, module->GetGlobalTable(reinterpret_cast<IGlobalInterfaceTable**>(second.Out())));
    ASSERT_NE(nullptr, first.Get());
    // The second call answers with the table the first one stored in GlobalTable, so all three
    // pointers are equal.
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(first.Get(), module->GlobalTable);
    CoUninitialize();
}

TEST_F(FrameTest, ClassFactoryLockServerMovesTheCountWithoutBalance) {
    Ref<IClassFactory> factory;
    ASSERT_EQ(S_OK, CreateFactoryObject(CreateExtensionNoOuter, IID_IClassFactory, factory.Out()));
    EXPECT_EQ(Locks, ServerModule->ServerLockCount()) << "the first reference takes no lock";
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    // Two locks and one unlock leave one more than at the start; the two unlocks below then take
    // the count to one less, since the factory does not check that calls are paired.
    EXPECT_EQ(Locks + 1, ServerModule->ServerLockCount());
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(Locks - 1, ServerModule->ServerLockCount());
    // Makes up for the surplus unlock; without it TearDown would find the count one too low.
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
}

TEST_F(FrameTest, ExtraClassObjectReferencesHoldOneLockBetweenThem) {
    Ref<IClassFactory> factory;
    ASSERT_EQ(S_OK, CreateFactoryObject(CreateExtensionNoOuter, IID_IClassFactory, factory.Out()));
    // Going from one reference to two takes the lock, and the third adds none. It is given back by
    // the time a single reference is left.
    EXPECT_EQ(2u, factory->AddRef());
    EXPECT_EQ(Locks + 1, ServerModule->ServerLockCount());
    EXPECT_EQ(3u, factory->AddRef());
    EXPECT_EQ(Locks + 1, ServerModule->ServerLockCount());
    EXPECT_EQ(2u, factory->Release());
    EXPECT_EQ(1u, factory->Release());
    EXPECT_EQ(Locks, ServerModule->ServerLockCount());
}

TEST_F(FrameTest, InstanceHoldsOneLockForItsLifetime) {
    Ref<IContextMenu> menu;
    ASSERT_EQ(S_OK, CreateExtensionObject(IID_IContextMenu, menu.Out()));
    EXPECT_EQ(Locks + 1, ServerModule->ServerLockCount());
    EXPECT_EQ(0u, menu.Reset());
    EXPECT_EQ(Locks, ServerModule->ServerLockCount());

    void* object = Sentinel;
    // The extension does not serve IClassFactory, so the creation fails at the interface lookup,
    // and the out pointer must change from Sentinel to null.
    EXPECT_EQ(E_NOINTERFACE, CreateExtensionObject(IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(Locks, ServerModule->ServerLockCount()) << "the refused instance gave its lock back";
}

// Every creator: a null out pointer, and an allocation that fails, create
// nothing and change no lock count.
struct CreatorCase {
    const char* Name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // Each one fixes the other arguments and passes on only the out pointer.
    HRESULT (*Create)(void** object);
};
// GoogleTest finds this overload through the namespace of CreatorCase and prints the name in place
// of the raw bytes.
void PrintTo(const CreatorCase& c, std::ostream* out) { *out << c.Name; }

class CreatorFailureTest : public FrameTest, public ::testing::WithParamInterface<CreatorCase> {};

TEST_P(CreatorFailureTest, FailureCreatesNothing) {
    EXPECT_EQ(E_POINTER, GetParam().Create(nullptr));
    // Armed only after the call with the null pointer, so the failure is there for the call that
    // follows.
    QvTestFailTaskAllocation(1);
    void* object = Sentinel;
    EXPECT_EQ(E_OUTOFMEMORY, GetParam().Create(&object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(Locks, ServerModule->ServerLockCount());
    EXPECT_EQ(Live.TaskAllocations, QvTestLiveTaskAllocations());
}

// The last argument turns Name into the end of the test's name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Creators, CreatorFailureTest,
    ::testing::Values(
        CreatorCase{"ClassObject",
                    [](void** object) { return CreateFactoryObject(CreateExtensionNoOuter, IID_IClassFactory, object); }},
        CreatorCase{"Instance", [](void** object) { return CreateExtensionObject(IID_IShellExtInit, object); }},
        CreatorCase{"InstanceWithoutOuter",
                    [](void** object) { return CreateExtensionNoOuter(nullptr, IID_IShellExtInit, object); }}),
    [](const ::testing::TestParamInfo<CreatorCase>& info) { return std::string(info.param.Name); });

TEST_F(FrameTest, ClassObjectWhoseLockFailsIsDestroyed) {
    // Here the memory is obtained and the lock set-up fails, yet the answer is the same
    // E_OUTOFMEMORY. That the memory is freed again shows in TearDown, which compares the task
    // allocations.
    QvTestFailNextCriticalSectionSetup();
    void* object = Sentinel;
    EXPECT_EQ(E_OUTOFMEMORY, CreateFactoryObject(CreateExtensionNoOuter, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
}

TEST_F(FrameTest, InterfaceLookupChecksItsArguments) {
    Ref<IClassFactory> factory;
    ASSERT_EQ(S_OK, CreateFactoryObject(CreateExtensionNoOuter, IID_IClassFactory, factory.Out()));
    const InterfaceTableEntry* table = CClassFactory::InterfaceTable();
    // Only the end row, so there is no first interface that could stand for the object's identity,
    // and even IUnknown is refused.
    const InterfaceTableEntry emptyTable[] = {{nullptr, 0, InterfaceEntryEnd}};
    struct Case {
        const char* Name;
        void* Start;
        const InterfaceTableEntry* Table;
        const IID* Iid;
        bool NullOut;
        HRESULT Expected;
    };
    const Case cases[] = {
        {"null object", nullptr, table, &IID_IClassFactory, false, E_INVALIDARG},
        {"null table", factory.Get(), nullptr, &IID_IClassFactory, false, E_INVALIDARG},
        {"null out", factory.Get(), table, &IID_IClassFactory, true, E_POINTER},
        {"unserved interface", factory.Get(), table, &IID_IShellExtInit, false, E_NOINTERFACE},
        {"identity of an empty table", factory.Get(), emptyTable, &IID_IUnknown, false, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        void* object = Sentinel;
        // For the null out row there is no pointer to inspect, so the second check compares null
        // with null and only the result code counts.
        EXPECT_EQ(c.Expected, FindInterface(c.Start, c.Table, *c.Iid, c.NullOut ? nullptr : &object)) << c.Name;
        // Arguments refused before the out pointer was looked at leave it alone.
        EXPECT_EQ(c.Expected == E_INVALIDARG ? Sentinel : nullptr, c.NullOut ? nullptr : object) << c.Name;
    }
    // AddRef answers 2 only if the count was still 1 after all the lookups; the Release below
    // takes the extra reference back.
    EXPECT_EQ(2u, factory->AddRef()) << "no failed lookup added a reference";
    EXPECT_EQ(1u, factory->Release());
}

}  // namespace
}  // namespace qvtest
