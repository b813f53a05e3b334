// COM runtime: task allocator with its fault injection, apartment set-up,
// and the global interface table reached through CoCreateInstance.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/test_control.h"

namespace {

// Compares live task blocks before and after each test. The count is kept as a baseline, so tests
// state their expectations as liveAtStart plus what they hold themselves.
class Com : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetKernelState();
        liveAtStart = QvTestLiveTaskAllocations();
    }
    void TearDown() override {
        // Reset before counting, as in SetUp, so that both counts are taken from the same state. A
        // block that a test forgets to free shows up here.
        QvTestResetKernelState();
        EXPECT_EQ(QvTestLiveTaskAllocations(), liveAtStart) << "every task block was freed";
    }
    LONG liveAtStart = 0;
};

// ---- Task allocator --------------------------------------------------------

TEST_F(Com, ReallocFollowsTheDocumentedEdgeCases) {
    void* block = CoTaskMemRealloc(nullptr, 8);  // NULL allocates
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(QvTestLiveTaskAllocations(), liveAtStart + 1);
    // Seven characters and the terminator fill the 8 bytes exactly.
    std::memcpy(block, "Quvaro!", 8);

    // Growing may move the block, so only the returned pointer is used from here on. The live
    // count stays at one more than the start because the new block replaces the old one.
    void* grown = CoTaskMemRealloc(block, 4096);
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(static_cast<char*>(grown), "Quvaro!") << "growing keeps the contents";
    EXPECT_EQ(QvTestLiveTaskAllocations(), liveAtStart + 1);

    // NULL is the success result here, unlike for a request with a size, and the block must not be
    // freed again.
    EXPECT_EQ(CoTaskMemRealloc(grown, 0), nullptr);  // 0 bytes frees
    EXPECT_EQ(QvTestLiveTaskAllocations(), liveAtStart);

    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr) << "a 0-byte request still gives a block";
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);
}

TEST_F(Com, InjectedFailureHitsExactlyTheNthAllocatingCall) {
    // The call counter is read as a difference, so calls made before this test do not matter.
    const ULONG callsBefore = QvTestTaskAllocationCalls();
    // Counting starts at this call: the first allocation is call 1, the second is call 2 and
    // fails, and the third succeeds because the fault is spent.
    QvTestFailTaskAllocation(2);
    void* first = CoTaskMemAlloc(16);
    void* second = CoTaskMemAlloc(16);
    void* third = CoTaskMemAlloc(16);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(QvTestTaskAllocationCalls() - callsBefore, 3u) << "the failed call counts too";
    EXPECT_EQ(QvTestLiveTaskAllocations(), liveAtStart + 2);
    CoTaskMemFree(first);
    CoTaskMemFree(third);
}

TEST_F(Com, FailedReallocLeavesTheBlockAsItWas) {
    auto* block = static_cast<char*>(CoTaskMemAlloc(6));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "HKCR\\", 6);
    QvTestFailTaskAllocation(1);
    // A failed realloc returns NULL but leaves the old block with the caller. Writing the result
    // over the only pointer to it would leak the block, so block is kept and freed below.
    EXPECT_EQ(CoTaskMemRealloc(block, 1 << 16), nullptr);
    EXPECT_STREQ(block, "HKCR\\");
    EXPECT_EQ(QvTestLiveTaskAllocations(), liveAtStart + 1);
    CoTaskMemFree(block);
}

TEST_F(Com, FailingFromACallOnFailsEveryLaterOneUntilCancelled) {
    // Allocated before the fault is set, so it is not numbered: beforeTheFault is call 1 and
    // succeeds, and the loop starts at call 2, where the failures begin.
    void* kept = CoTaskMemAlloc(4);
    QvTestFailTaskAllocationsFrom(2);
    void* beforeTheFault = CoTaskMemAlloc(4);
    EXPECT_NE(beforeTheFault, nullptr);
    CoTaskMemFree(beforeTheFault);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CoTaskMemAlloc(4), nullptr);
    // A realloc from NULL is an allocating call, so it fails as well.
    EXPECT_EQ(CoTaskMemRealloc(nullptr, 4), nullptr);
    const ULONG calls = QvTestTaskAllocationCalls();
    EXPECT_EQ(CoTaskMemRealloc(kept, 0), nullptr) << "freeing by realloc never fails";
    EXPECT_EQ(QvTestTaskAllocationCalls(), calls) << "and is no allocating call";
    // Zero cancels the fault.
    QvTestFailTaskAllocation(0);
    void* again = CoTaskMemAlloc(4);
    EXPECT_NE(again, nullptr);
    CoTaskMemFree(again);
}

TEST_F(Com, CountsStayExactUnderConcurrentUse) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The four threads make 2000 rounds in all, each ending with its block freed. An update
        // lost between threads would leave the live count off its baseline after the joins.
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                void* p = CoTaskMemAlloc(32);
                p = CoTaskMemRealloc(p, 64);
                CoTaskMemFree(p);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(QvTestLiveTaskAllocations(), liveAtStart);
}

// ---- Apartments ------------------------------------------------------------

TEST_F(Com, InitialisationIsCountedPerThread) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE is a success that counts as well, so this thread owes two CoUninitialize calls.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    HRESULT other = E_FAIL;
    std::thread([&] {
        // The model is chosen per thread, so this one may join the multithreaded apartment while
        // the outer thread is in a single-threaded one.
        other = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK);
    CoUninitialize();
    CoUninitialize();
    // S_OK, not S_FALSE, shows that the two calls above brought the thread's count back to zero.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

// CoCreateInstance needs COM on the calling thread, or a multithreaded
// apartment in the process that the thread then belongs to implicitly.
TEST_F(Com, CreationNeedsAnApartment) {
    // Points at itself just to be non-null, so that the check below can see the failed call clear
    // it.
    void* object = &object;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);

    // Tries a creation and gives back any reference at once, so that only the result code remains
    // to compare.
    auto creates = [] {
        void* table = nullptr;
        const HRESULT hr =
            CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &table);
        if (table != nullptr) static_cast<IUnknown*>(table)->Release();
        return hr;
    };
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(creates(), S_OK) << "in a single-threaded apartment";
    CoUninitialize();
    EXPECT_EQ(creates(), CO_E_NOTINITIALIZED) << "after leaving it";

    // While another thread holds the multithreaded apartment, this one is in
    // it implicitly; once that thread leaves (or ends), no longer.
    std::mutex lock;
    std::condition_variable changed;
    // Handshake between the threads: 1 means the member is in its apartment, 2 lets it finish.
    int stage = 0;
    std::thread member([&] {
        // Not a fatal assertion: returning here would leave stage at 0 and the main thread waiting
        // for ever.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        std::unique_lock<std::mutex> guard(lock);
        stage = 1;
        changed.notify_all();
        // Waiting gives up the lock and keeps the thread, and with it the apartment, alive while
        // the main thread creates. The predicates on both sides cover a notification sent before
        // the other side waits.
        changed.wait(guard, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stage == 1; });
    }
    EXPECT_EQ(creates(), S_OK) << "in the implicit multithreaded apartment";
    {
        std::lock_guard<std::mutex> guard(lock);
        stage = 2;
    }
    changed.notify_all();
    member.join();  // ends without CoUninitialize
    EXPECT_EQ(creates(), CO_E_NOTINITIALIZED) << "the apartment ended with its thread";
}

// A thread keeps the model it first chose; the refused call counts nothing.
TEST_F(Com, ModelChangeIsRefused) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // One call balances the one accepted initialisation. Had the refused call counted, the thread
    // would still be in its apartment and the creation below would succeed.
    CoUninitialize();
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // CoInitialize asks for a single-threaded apartment, so it is refused here, while the repeated
    // multithreaded request is accepted and needs its own CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
}

// ---- Global interface table ------------------------------------------------

// The table's clients run in a single-threaded apartment, as the shell's do.
class ComTable : public Com {
protected:
    // The base resets the state first and the apartment is entered after it. TearDown undoes this
    // in reverse, leaving the apartment before the base resets and counts.
    void SetUp() override {
        Com::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        Com::TearDown();
    }
};

// An object that counts its references and answers IUnknown only.
class CountedObject : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Does not delete at zero, so a test can keep the object on the stack and read refs
    // afterwards. The count starts at 1 for the test's own reference.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
};

// Returns a reference that the caller must release, or null if creation failed. The failure is
// only recorded here, so callers assert on the pointer before using it.
IGlobalInterfaceTable* CreateTable() {
    IGlobalInterfaceTable* table = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                               reinterpret_cast<void**>(&table)),
              S_OK);
    return table;
}

TEST_F(ComTable, CreationRequestsOutsideTheTableAreRefused) {
    const CLSID other = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};
    CountedObject outer;
    // Each row departs from a valid request in one respect, so the expected code can be put down
    // to that argument.
    struct {
        const char* name;
        const CLSID* clsid;
        IUnknown* outer;
        DWORD context;
        const IID* iid;
        HRESULT expected;
    } const cases[] = {
        {"unknown class", &other, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"out-of-process only", &CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_LOCAL_SERVER, &IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"aggregation", &CLSID_StdGlobalInterfaceTable, &outer, CLSCTX_INPROC_SERVER, &IID_IUnknown,
         CLASS_E_NOAGGREGATION},
        {"interface it lacks", &CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, &IID_IClassFactory, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        void* object = &outer;  // must be nulled
        EXPECT_EQ(CoCreateInstance(*c.clsid, c.outer, c.context, *c.iid, &object), c.expected) << c.name;
        EXPECT_EQ(object, nullptr) << c.name;
    }
    // Stands apart from the rows because the loop always passes a place for the result.
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
    // The refused aggregation has kept no reference to the outer object.
    EXPECT_EQ(outer.refs, 1u);
}

TEST_F(ComTable, TableIsOneProcessWideObject) {
    IGlobalInterfaceTable* first = CreateTable();
    IGlobalInterfaceTable* second = CreateTable();
    ASSERT_NE(first, nullptr);
    // Two creations give the same pointer but two references, so each is released below, along
    // with the one from QueryInterface.
    EXPECT_EQ(first, second);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(first));
    unknown->Release();
    second->Release();
    first->Release();
}

TEST_F(ComTable, RegistrationHoldsAReferenceUntilRevoked) {
    IGlobalInterfaceTable* table = CreateTable();
    ASSERT_NE(table, nullptr);
    CountedObject object;
    // Registering one object twice must give two separate entries with their own non-zero cookies.
    DWORD cookie = 0, secondCookie = 0;
    ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IUnknown, &cookie), S_OK);
    ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IUnknown, &secondCookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_NE(cookie, secondCookie);
    // One reference of the test's own and one for each of the two registrations.
    EXPECT_EQ(object.refs, 3u);
    EXPECT_EQ(QvTestGlobalInterfaceTableEntries(), 2u);

    IUnknown* got = nullptr;
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IUnknown, reinterpret_cast<void**>(&got)), S_OK);
    EXPECT_EQ(got, &object);
    EXPECT_EQ(object.refs, 4u) << "the caller owns one reference";
    got->Release();

    // Starts non-null so that the failed lookup can be seen to clear it.
    void* missing = &object;
    EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IClassFactory, &missing), E_NOINTERFACE);
    EXPECT_EQ(missing, nullptr);

    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
    // Back to 4 - 1 = 3 after got was released, and to 2 with the first registration gone. The
    // second one still holds its reference.
    EXPECT_EQ(object.refs, 2u);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG) << "a cookie is revoked once";
    void* gone = &object;
    EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IUnknown, &gone), E_INVALIDARG);
    EXPECT_EQ(gone, nullptr);
    // Neither the second revocation nor the failed lookup has changed the count.
    EXPECT_EQ(object.refs, 2u);

    QvTestResetKernelState();  // releases what is still registered
    EXPECT_EQ(object.refs, 1u);
    EXPECT_EQ(QvTestGlobalInterfaceTableEntries(), 0u);
    table->Release();
}

// How a C client declares the interface: a table of plain functions in the
// published slot order and calling convention, each taking the object first.
struct CGlobalInterfaceTableVtbl {
    // The order of these members is the contract: each call goes through the slot at its position,
    // so moving one would call a different method with the wrong arguments.
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(void* self);
    ULONG(STDMETHODCALLTYPE* Release)(void* self);
    HRESULT(STDMETHODCALLTYPE* RegisterInterfaceInGlobal)(void* self, IUnknown* unknown, REFIID riid, DWORD* cookie);
    HRESULT(STDMETHODCALLTYPE* RevokeInterfaceFromGlobal)(void* self, DWORD cookie);
    HRESULT(STDMETHODCALLTYPE* GetInterfaceFromGlobal)(void* self, DWORD cookie, REFIID riid, void** ppv);
};

TEST_F(ComTable, TableAnswersThroughAClientsOwnDeclaration) {
    IGlobalInterfaceTable* table = CreateTable();
    ASSERT_NE(table, nullptr);
    // A COM object starts with the pointer to its table of functions. Reading that pointer lets
    // the calls below go through the slots as C code would make them, with the object passed
    // explicitly.
    const auto* slots = *reinterpret_cast<CGlobalInterfaceTableVtbl* const*>(table);
    CountedObject object;
    DWORD cookie = 0;
    ASSERT_EQ(slots->RegisterInterfaceInGlobal(table, &object, IID_IUnknown, &cookie), S_OK);
    EXPECT_EQ(QvTestGlobalInterfaceTableEntries(), 1u);
    void* got = nullptr;
    ASSERT_EQ(slots->GetInterfaceFromGlobal(table, cookie, IID_IUnknown, &got), S_OK);
    EXPECT_EQ(got, static_cast<IUnknown*>(&object));
    static_cast<IUnknown*>(got)->Release();
    EXPECT_EQ(slots->RevokeInterfaceFromGlobal(table, cookie), S_OK);
    EXPECT_EQ(object.refs, 1u);

    void* unknown = nullptr;
    ASSERT_EQ(slots->QueryInterface(table, IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<void*>(table));
    // The table's absolute count is not assumed; only the step is checked, as Release must return
    // one less than AddRef did.
    const ULONG afterAddRef = slots->AddRef(table);
    EXPECT_EQ(slots->Release(unknown), afterAddRef - 1);
    // Two references are left to return: the one from QueryInterface and the one from CreateTable.
    slots->Release(unknown);
    slots->Release(table);
}

TEST_F(ComTable, RegistrationRefusesNullArguments) {
    IGlobalInterfaceTable* table = CreateTable();
    ASSERT_NE(table, nullptr);
    // A non-zero start makes it visible that the refused call sets the cookie to 0.
    DWORD cookie = 77;
    EXPECT_EQ(table->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &cookie), E_INVALIDARG);
    EXPECT_EQ(cookie, 0u);
    CountedObject object;
    EXPECT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IUnknown, nullptr), E_INVALIDARG);
    // With nowhere to return a cookie the entry could never be revoked, so the refusal must leave
    // neither a reference nor an entry behind.
    EXPECT_EQ(object.refs, 1u);
    EXPECT_EQ(QvTestGlobalInterfaceTableEntries(), 0u);
    table->Release();
}

}  // namespace
