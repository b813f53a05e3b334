// Class-object lookup and instance creation through the module's exports.
#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

// Drives one class id, ExtensionClassId, from lookup to the last release of an instance. The tests
// judge results by returned pointers, by the balance of live task allocations against the baseline
// in Live, and by CanUnloadNow. A class object stays cached once made, so it counts as one block
// above that baseline, yet it doesn't keep the module loaded. Tests that end by asking
// CanUnloadNow drop their references first, so that S_OK speaks for the instances.
class ClassObjectTest : public LoadedModuleTest {};

TEST_P(ClassObjectTest, EveryRequestAnswersTheOneCachedObject) {
    Ref<IClassFactory> factory, again;
    Ref<IUnknown> identity;
    GetFactory(factory);
    GetFactory(again);
    ASSERT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IUnknown, identity.Out()));
    EXPECT_EQ(factory.Get(), again.Get());
    EXPECT_EQ(static_cast<IUnknown*>(factory.Get()), identity.Get());
    EXPECT_EQ(Live.TaskAllocations + 1, QvTestLiveTaskAllocations()) << "one class object";
}

TEST_P(ClassObjectTest, UnservedInterfaceKeepsTheClassObjectCached) {
    // Starting from a non-null value makes the null check below prove that the call wrote to the
    // pointer.
    void* object = Sentinel;
    EXPECT_EQ(E_NOINTERFACE, GetClassObject(ExtensionClassId, IID_IContextMenu, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(Live.TaskAllocations + 1, QvTestLiveTaskAllocations()) << "made and kept";
    // The cached object is still allocated here, so S_OK shows that the cache alone does not hold
    // the module.
    EXPECT_EQ(S_OK, CanUnloadNow());

    Ref<IClassFactory> factory;
    GetFactory(factory);
    EXPECT_EQ(Live.TaskAllocations + 1, QvTestLiveTaskAllocations()) << "the same object serves the next request";
}

TEST_P(ClassObjectTest, FailedLookupsNullTheCallersPointer) {
    struct Case {
        const char* Name;
        GUID ClassId;
        HRESULT Expected;
    };
    GUID lastBitDiffers = ExtensionClassId;
    // Flips the lowest bit of the id's final byte, while the next variant flips the top bit of its
    // first field. A comparison that skipped either end would take one of them for the real class.
    lastBitDiffers.Data4[7] ^= 0x01;
    GUID firstWordDiffers = ExtensionClassId;
    firstWordDiffers.Data1 ^= 0x80000000u;
    const Case cases[] = {
        {"null class", GUID{}, CLASS_E_CLASSNOTAVAILABLE},
        {"last bit differs", lastBitDiffers, CLASS_E_CLASSNOTAVAILABLE},
        {"first word differs", firstWordDiffers, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        void* object = Sentinel;
        EXPECT_EQ(c.Expected, GetClassObject(c.ClassId, IID_IClassFactory, &object)) << c.Name;
        EXPECT_EQ(nullptr, object) << c.Name;
    }
    EXPECT_EQ(E_POINTER, GetClassObject(ExtensionClassId, IID_IClassFactory, nullptr));
    // Holds only because no lookup in this test succeeds: a single success would leave a cached
    // object and raise the balance by one.
    EXPECT_EQ(Live.TaskAllocations, QvTestLiveTaskAllocations()) << "no class object for a failed lookup";
}

TEST_P(ClassObjectTest, FailedClassObjectCreationCachesNothingAndIsRetried) {
    struct Case {
        const char* Name;
        void (*InjectFault)();
    };
    const Case cases[] = {
        {"object allocation", [] { QvTestFailTaskAllocation(1); }},
        {"object lock set-up", [] { QvTestFailNextCriticalSectionSetup(); }},
    };
    for (const Case& c : cases) {
        // The fault must meet a lookup that has to build the object. Had the first case left one
        // cached, the second lookup could succeed without setting up a lock.
        c.InjectFault();
        void* object = Sentinel;
        EXPECT_EQ(E_OUTOFMEMORY, GetClassObject(ExtensionClassId, IID_IClassFactory, &object)) << c.Name;
        EXPECT_EQ(nullptr, object) << c.Name;
        EXPECT_EQ(Live.TaskAllocations, QvTestLiveTaskAllocations()) << c.Name;
        EXPECT_EQ(S_OK, CanUnloadNow()) << c.Name;
    }
    // Nothing disarms the faults, so each must have been used up by its own lookup for this one to
    // succeed.
    Ref<IClassFactory> factory;
    GetFactory(factory);
}

TEST_P(ClassObjectTest, AggregationIsRefusedForEveryInterface) {
    Ref<IClassFactory> factory;
    GetFactory(factory);
    Ref<IUnknown> outer;
    ASSERT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IUnknown, outer.Out()));  // any non-null object
    // IID_IUnknown is included because it is the one interface COM lets an aggregating caller ask
    // for; even that is refused.
    for (const IID* iid : {&IID_IUnknown, &IID_IShellExtInit, &IID_IContextMenu}) {
        void* object = Sentinel;
        EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.Get(), *iid, &object));
        EXPECT_EQ(nullptr, object);
    }
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IShellExtInit, nullptr));
    factory.Reset();
    outer.Reset();
    EXPECT_EQ(S_OK, CanUnloadNow()) << "no instance was left behind";
}

TEST_P(ClassObjectTest, UnservedInstanceInterfaceLeavesNothingBehind) {
    Ref<IClassFactory> factory;
    GetFactory(factory);
    // Taken after the factory exists, so its block is already counted and any rise comes from the
    // instance.
    const LONG liveBlocks = QvTestLiveTaskAllocations();
    void* object = Sentinel;
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(liveBlocks, QvTestLiveTaskAllocations()) << "the new instance was destroyed";
    factory.Reset();
    EXPECT_EQ(S_OK, CanUnloadNow()) << "and gave its lock back";
}

TEST_P(ClassObjectTest, BothInterfacesOfAnInstanceShareIdentityAndCount) {
    Ref<IClassFactory> factory;
    GetFactory(factory);
    // Raw pointers, because the releases below are counted by hand and an owning Ref would release
    // again.
    IContextMenu* menu = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&menu)));
    // From here on only the instance can keep the module loaded.
    factory.Reset();

    IUnknown* identity = nullptr;
    IShellExtInit* init = nullptr;
    IContextMenu* menuAgain = nullptr;
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));  // 2
    ASSERT_EQ(S_OK, menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)));  // 3
    ASSERT_EQ(S_OK, init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menuAgain)));  // 4
    EXPECT_NE(static_cast<void*>(menu), static_cast<void*>(identity)) << "two tables";
    EXPECT_EQ(static_cast<void*>(init), static_cast<void*>(identity)) << "identity is the first table";
    EXPECT_EQ(menu, menuAgain);
    void* object = Sentinel;
    EXPECT_EQ(E_NOINTERFACE, menu->QueryInterface(IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);

    // One count behind both tables.
    EXPECT_EQ(5u, menu->AddRef());
    // Creation and three queries gave 4 and the refused query added nothing, so AddRef through one
    // table gives 5 and through the other 6.
    EXPECT_EQ(6u, init->AddRef());
    EXPECT_EQ(5u, identity->Release());
    EXPECT_EQ(4u, menu->Release());
    EXPECT_EQ(3u, menuAgain->Release());
    EXPECT_EQ(2u, init->Release());
    // Pairs with the extra AddRef on init, leaving one reference, which is enough for S_FALSE
    // below.
    EXPECT_EQ(1u, init->Release());
    EXPECT_EQ(S_FALSE, CanUnloadNow());
    EXPECT_EQ(0u, menu->Release());
    EXPECT_EQ(S_OK, CanUnloadNow());
}

QV_INSTANTIATE_FOR_BOTH_MODULES(ClassObjectTest);

}  // namespace
}  // namespace qvtest
