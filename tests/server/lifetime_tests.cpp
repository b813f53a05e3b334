// The module's lifetime through its real exports: the lock count as
// DllCanUnloadNow reports it, DllMain's notifications and the unload.
#include <thread>
#include <vector>

#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

// Neither build carries a C runtime of its own: the module's two locks are
// the only critical sections it sets up.
class ModuleLifetimeTest : public LoadedModuleTest {};

TEST_P(ModuleLifetimeTest, UnloadAnswerFollowsInstancesAndHandedOutClassObjects) {
    EXPECT_EQ(S_OK, CanUnloadNow()) << "right after load and attach";

    Ref<IClassFactory> first, second;
    GetFactory(first);
    EXPECT_EQ(S_FALSE, CanUnloadNow()) << "a caller holds the class object";
    GetFactory(second);
    EXPECT_EQ(first.Get(), second.Get());
    second.Reset();
    EXPECT_EQ(S_FALSE, CanUnloadNow()) << "one handed-out reference remains";

    Ref<IShellExtInit> instance;
    ASSERT_EQ(S_OK, first->CreateInstance(nullptr, IID_IShellExtInit, instance.Out()));
    first.Reset();
    EXPECT_EQ(S_FALSE, CanUnloadNow()) << "a live instance";
    EXPECT_EQ(0u, instance.Reset());
    EXPECT_EQ(S_OK, CanUnloadNow()) << "the cached class object alone keeps no lock";

    // The class object is still the cached one.
    const LONG liveBlocks = QvTestLiveTaskAllocations();
    GetFactory(first);
    EXPECT_EQ(liveBlocks, QvTestLiveTaskAllocations());
}

TEST_P(ModuleLifetimeTest, LockServerImbalanceDrivesTheCountBelowZero) {
    Ref<IClassFactory> factory;
    GetFactory(factory);  // +1 while held
    struct Step {
        BOOL Lock;
        HRESULT Expected;
    };
    const Step steps[] = {
        {FALSE, S_OK},     // 0: the held class object's lock is cancelled out
        {FALSE, S_FALSE},  // -1: nothing corrects it
        {TRUE, S_OK},      // 0
        {TRUE, S_FALSE},   // 1
        {TRUE, S_FALSE},   // 2
        {FALSE, S_FALSE},  // 1: still one higher than after the held reference alone
    };
    for (const Step& step : steps) {
        EXPECT_EQ(S_OK, factory->LockServer(step.Lock));
        EXPECT_EQ(step.Expected, CanUnloadNow()) << "LockServer(" << step.Lock << ")";
    }
    factory.Reset();
    EXPECT_EQ(S_OK, CanUnloadNow()) << "releasing the class object gives back its own lock";
}

TEST_P(ModuleLifetimeTest, ThreadNotificationsAreIgnored) {
    // DllMain turns thread notifications off, and the loader honours it on
    // both builds: the DLL has no TLS directory, for which Windows would
    // refuse that and keep notifying.
    EXPECT_TRUE(QvTestThreadLibraryCallsDisabled(Module));
    Ref<IClassFactory> factory;
    GetFactory(factory);
    for (DWORD reason : {DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH}}) {
        EXPECT_TRUE(Main(reinterpret_cast<HINSTANCE>(Module), reason, nullptr));
        EXPECT_EQ(S_FALSE, CanUnloadNow()) << "reason " << reason;
        Ref<IClassFactory> again;
        GetFactory(again);
        EXPECT_EQ(factory.Get(), again.Get()) << "reason " << reason;
    }
    // A thread started after the load reaches neither DllMain nor any
    // callback of the module, and finds the module's state the same.
    const LONG before = QvTestThreadNotifications(Module);
    void* seen = nullptr;
    std::thread([&] {
        EXPECT_NE(0u, GetCurrentThreadId());
        EXPECT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IClassFactory, &seen));
    }).join();
    EXPECT_EQ(before, QvTestThreadNotifications(Module));
    EXPECT_EQ(static_cast<void*>(factory.Get()), seen);
    if (seen != nullptr) static_cast<IUnknown*>(seen)->Release();
    EXPECT_EQ(S_FALSE, CanUnloadNow());
}

TEST_P(ModuleLifetimeTest, ProcessDetachReleasesTheCachedClassObject) {
    Ref<IClassFactory> factory;
    GetFactory(factory);
    EXPECT_EQ(S_FALSE, CanUnloadNow());
    EXPECT_TRUE(Main(reinterpret_cast<HINSTANCE>(Module), DLL_PROCESS_DETACH, nullptr));
    // The cached reference is gone: ours is the last, and no longer locks.
    EXPECT_EQ(S_OK, CanUnloadNow());
    EXPECT_EQ(0u, factory.Reset());
    // Attach again so that the unload finds a started module.
    EXPECT_TRUE(Main(reinterpret_cast<HINSTANCE>(Module), DLL_PROCESS_ATTACH, nullptr));
}

TEST_P(ModuleLifetimeTest, UnloadDestroysTheCachedClassObjectAndTearsDownEveryLock) {
    const LONG loadedSections = QvTestLiveCriticalSections();
    EXPECT_EQ(Live.CriticalSections + 2, loadedSections) << "the creation lock and the module lock";
    {
        Ref<IClassFactory> factory;
        GetFactory(factory);
    }
    EXPECT_EQ(Live.TaskAllocations + 1, QvTestLiveTaskAllocations()) << "the cached class object";
    EXPECT_EQ(loadedSections + 1, QvTestLiveCriticalSections()) << "its object lock";
    // TearDown unloads and checks that all of it is gone.
}

TEST_P(ModuleLifetimeTest, MissingCreationLockAnswersUnexpectedForEveryClass) {
    Unload();
    QvTestFailNextCriticalSectionSetup();  // the first record built at load
    Load();
    EXPECT_EQ(Live.CriticalSections + 1, QvTestLiveCriticalSections()) << "only the module lock was set up";

    const GUID otherClass = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    for (const GUID* classId : {&ExtensionClassId, &otherClass}) {
        void* object = Sentinel;
        EXPECT_EQ(E_UNEXPECTED, GetClassObject(*classId, IID_IClassFactory, &object));
        EXPECT_EQ(nullptr, object);
    }
    EXPECT_EQ(Live.TaskAllocations, QvTestLiveTaskAllocations()) << "no class object was made";
    EXPECT_EQ(S_OK, CanUnloadNow());
}

QV_INSTANTIATE_FOR_BOTH_MODULES(ModuleLifetimeTest);

}  // namespace
}  // namespace qvtest
