// COM runtime: interface identifiers, the task allocator with fault
// injection, apartment set-up and CoCreateInstance of the global interface
// table.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/internal/thread_state.h"
#include "platform/test_control.h"

// Provides a small in-process part of COM whose pieces share process-wide state. CoTaskMem calls
// place a header before each block to check ownership, while atomic counters number the allocating
// calls, pick those that fail and track live blocks. CoInitializeEx and CoUninitialize keep a
// count per thread and a total of multithreaded members, and CoCreateInstance consults both before
// handing out the one interface table. That table maps cookies to objects it holds references on,
// under a mutex. The test functions arm faults and read the counters.
EXTERN_GUID_DECL(IID_IUnknown) = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_GUID_DECL(IID_IClassFactory) = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_GUID_DECL(IID_IGlobalInterfaceTable) = {
    0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_GUID_DECL(CLSID_StdGlobalInterfaceTable) = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_GUID_DECL(IID_IObjectWithSite) = {0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};
EXTERN_GUID_DECL(IID_IServiceProvider) = {0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
EXTERN_GUID_DECL(IID_IOleWindow) = {0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// ---- Task allocator --------------------------------------------------------

// Each block carries a header with its size and a tag, so a foreign or
// twice-freed pointer is caught instead of corrupting the heap silently.
struct alignas(16) TaskHeader {
    uint64_t tag;
    SIZE_T size;
};
static_assert(sizeof(TaskHeader) == 16, "the header keeps 16-byte alignment of the block");
constexpr uint64_t kLiveTag = 0x51565441534B4D45ull;  // "QVTASKME"
constexpr uint64_t kFreedTag = 0x46524545444D454Dull;

struct TaskFaults {
    // Numbers allocating calls from 1, failed ones included. Arming or clearing a fault leaves it
    // running, which is why failAt is an absolute number.
    std::atomic<ULONG> calls{0};
    std::atomic<ULONG> failAt{0};  // absolute call number; 0 = none
    std::atomic<bool> failFromThere{false};
    // Blocks handed out and not yet freed. A successful realloc leaves it alone, since one block
    // replaces another.
    std::atomic<LONG> live{0};
};

TaskFaults& Faults() {
    static TaskFaults faults;
    return faults;
}

// Counts one allocating call and answers whether it is to fail.
bool NextAllocationFails() {
    auto& faults = Faults();
    const ULONG call = faults.calls.fetch_add(1) + 1;
    const ULONG failAt = faults.failAt.load();
    if (failAt == 0) return false;
    // With failAt 5, call 5 alone fails, or calls 5, 6, 7 and so on when failFromThere is set.
    return call == failAt || (faults.failFromThere.load() && call > failAt);
}

// Expects a non-null pointer that an allocating call returned; the callers deal with null first.
TaskHeader* HeaderOf(void* pv) {
    auto* header = static_cast<TaskHeader*>(pv) - 1;
    if (header->tag != kLiveTag) {
        std::fputs("qvplatform: CoTaskMem call with a block the task allocator does not own\n", stderr);
        std::abort();
    }
    return header;
}

void ArmFault(ULONG n, bool fromThere) {
    auto& faults = Faults();
    faults.failFromThere.store(fromThere);
    // Turns the relative n into a call number: after 7 calls, n = 1 stores 8, so the very next
    // call fails. The mode is stored first, so a thread that sees the new number also sees its
    // mode.
    faults.failAt.store(n == 0 ? 0 : faults.calls.load() + n);
}

// ---- Apartments ------------------------------------------------------------

// Per thread: how often COM was initialised and in which model. A thread
// that ends leaves its apartment, as it cannot call CoUninitialize later.
enum class Apartment { None, SingleThreaded, MultiThreaded };

// Threads in the multithreaded apartment: while there is one, a thread that
// never initialised COM belongs to it implicitly.
std::atomic<LONG>& MultiThreadedMembers() {
    static std::atomic<LONG> members{0};
    return members;
}

struct ThreadApartment {
    ULONG count = 0;
    Apartment model = Apartment::None;
    ~ThreadApartment() {
        // A thread is one member however often it initialised, so a single decrement settles
        // nested calls. After balanced CoUninitialize calls the count is 0 and nothing is
        // subtracted twice.
        if (count > 0 && model == Apartment::MultiThreaded) MultiThreadedMembers()--;
    }
};
QV_THREAD_STATE(ThreadApartment, CurrentApartment)

// ---- Global interface table ------------------------------------------------

// One process-wide object; it is never destroyed, so its count only guards
// against unbalanced clients.
class CStdGlobalInterfaceTable final : public IGlobalInterfaceTable {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IGlobalInterfaceTable)) return E_NOINTERFACE;
        *ppvObject = static_cast<IGlobalInterfaceTable*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Lowers the count only while it is above 1, so surplus releases leave it at 1. A failed
        // exchange reloads count and the test runs again; on success count still holds the old
        // value, so going from 3 to 2 returns 2.
        ULONG count = refs_.load();
        while (count > 1 && !refs_.compare_exchange_weak(count, count - 1)) {
        }
        return count > 1 ? count - 1 : 1;
    }

    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
        if (pdwCookie == nullptr) return E_INVALIDARG;
        *pdwCookie = 0;
        if (pUnk == nullptr) return E_INVALIDARG;
        // This reference belongs to the table entry. It is taken before the lock, so the object's
        // own code does not run while the mutex is held.
        pUnk->AddRef();
        std::lock_guard<std::mutex> guard(lock_);
        // The search starts after the last cookie issued, so a revoked one is not reused at once.
        // It wraps from 0xFFFFFFFF to 0x100 and skips cookies still registered; 0 is therefore
        // never issued and can mark failure.
        DWORD cookie = nextCookie_;
        do {
            cookie = cookie == 0xFFFFFFFFu ? 0x100 : cookie + 1;
        } while (entries_.count(cookie) != 0);
        nextCookie_ = cookie;
        entries_.emplace(cookie, Entry{pUnk, riid});
        *pdwCookie = cookie;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) override {
        IUnknown* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = entries_.find(dwCookie);
            if (it == entries_.end()) return E_INVALIDARG;
            // Takes over the entry's reference. Finding and erasing under one lock means that of
            // two concurrent revokes only one gets the object, and the other returns E_INVALIDARG.
            object = it->second.object;
            entries_.erase(it);
        }
        object->Release();  // outside the lock: the object's teardown may call back
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_INVALIDARG;
        *ppv = nullptr;
        IUnknown* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = entries_.find(dwCookie);
            if (it == entries_.end()) return E_INVALIDARG;
            object = it->second.object;
            object->AddRef();  // keeps it alive past a concurrent revoke
        }
        // Runs outside the lock because the object's code may call back into this table, whose
        // mutex is not recursive. The caller keeps the reference QueryInterface gives; the
        // temporary one is dropped next.
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }

    // Empties the table under the lock and releases the objects after it, so a teardown that calls
    // back cannot deadlock. nextCookie_ is kept, so old cookies are not handed out again straight
    // away.
    void Reset() {
        std::unordered_map<DWORD, Entry> entries;
        {
            std::lock_guard<std::mutex> guard(lock_);
            entries.swap(entries_);
        }
        for (auto& [cookie, entry] : entries) entry.object->Release();
    }

    ULONG EntryCount() {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<ULONG>(entries_.size());
    }

private:
    struct Entry {
        IUnknown* object;  // one reference, given back on revoke
        IID iid;
    };
    std::atomic<ULONG> refs_{1};
    std::mutex lock_;
    std::unordered_map<DWORD, Entry> entries_;
    // Holds the last cookie issued rather than the next one: the first registration gets 0x101.
    DWORD nextCookie_ = 0x100;
};

CStdGlobalInterfaceTable& GlobalTable() {
    static auto* table = new CStdGlobalInterfaceTable;  // clients may release it from static destructors
    return *table;
}

}  // namespace

namespace qvp {
void ResetTaskAllocatorFaults() {
    // Clears the armed fault only; the call number and the live count carry on.
    ArmFault(0, false);
}
void ResetGlobalInterfaceTable() {
    GlobalTable().Reset();
}
}  // namespace qvp

// ---- Task allocator --------------------------------------------------------

WINOLEAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) {
    // The fault check comes first, so an oversized request also uses up a call number. The size
    // limit keeps the sum from wrapping: SIZE_MAX - 15 plus the 16-byte header would be 0. A cb of
    // 0 still yields a non-null block.
    if (NextAllocationFails() || cb > SIZE_MAX - sizeof(TaskHeader)) return nullptr;
    auto* header = static_cast<TaskHeader*>(std::malloc(sizeof(TaskHeader) + cb));
    if (header == nullptr) return nullptr;
    header->tag = kLiveTag;
    header->size = cb;
    Faults().live.fetch_add(1);
    return header + 1;
}

WINOLEAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (pv == nullptr) return CoTaskMemAlloc(cb);
    // Resizing to zero frees the block and counts as no allocating call.
    if (cb == 0) {
        CoTaskMemFree(pv);
        return nullptr;
    }
    TaskHeader* header = HeaderOf(pv);
    // On failure here or in realloc the old block stays valid and still belongs to the caller.
    if (NextAllocationFails() || cb > SIZE_MAX - sizeof(TaskHeader)) return nullptr;
    auto* moved = static_cast<TaskHeader*>(std::realloc(header, sizeof(TaskHeader) + cb));
    if (moved == nullptr) return nullptr;
    // realloc carried the header along, tag included, so only the size needs updating.
    moved->size = cb;
    return moved + 1;
}

WINOLEAPI_(void) CoTaskMemFree(LPVOID pv) {
    if (pv == nullptr) return;
    TaskHeader* header = HeaderOf(pv);
    header->tag = kFreedTag;
    Faults().live.fetch_sub(1);
    std::free(header);
}

// ---- Apartments ------------------------------------------------------------

WINOLEAPI CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

WINOLEAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    (void)pvReserved;
    // Any value without the apartment-threaded flag selects the multithreaded model, 0 included.
    const Apartment model =
        (dwCoInit & COINIT_APARTMENTTHREADED) != 0 ? Apartment::SingleThreaded : Apartment::MultiThreaded;
    ThreadApartment& apartment = CurrentApartment();
    if (apartment.count > 0) {
        // A thread keeps its first model; the refused call needs no
        // CoUninitialize.
        if (apartment.model != model) return RPC_E_CHANGED_MODE;
        // S_FALSE is a success and needs its own CoUninitialize.
        ++apartment.count;
        return S_FALSE;
    }
    apartment.count = 1;
    apartment.model = model;
    if (model == Apartment::MultiThreaded) MultiThreadedMembers()++;
    return S_OK;
}

WINOLEAPI_(void) CoUninitialize(void) {
    ThreadApartment& apartment = CurrentApartment();
    if (apartment.count == 0) return;
    if (--apartment.count == 0) {
        // Must come before the model is reset, as the test reads it.
        if (apartment.model == Apartment::MultiThreaded) MultiThreadedMembers()--;
        apartment.model = Apartment::None;
    }
}

// ---- Activation ------------------------------------------------------------

WINOLEAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // A thread that never initialised COM still passes while some other thread is in the
    // multithreaded apartment.
    if (CurrentApartment().count == 0 && MultiThreadedMembers().load() == 0) return CO_E_NOTINITIALIZED;
    if (!IsEqualCLSID(rclsid, CLSID_StdGlobalInterfaceTable) || (dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    // QueryInterface adds the caller's reference, or leaves *ppv null and returns E_NOINTERFACE.
    return GlobalTable().QueryInterface(riid, ppv);
}

// ---- Test control ----------------------------------------------------------

QV_PLATFORM_EXPORT void QvTestFailTaskAllocation(ULONG n) {
    // Counts from now: 1 fails the next allocating call, 0 disarms.
    ArmFault(n, false);
}
QV_PLATFORM_EXPORT void QvTestFailTaskAllocationsFrom(ULONG n) {
    ArmFault(n, true);
}
QV_PLATFORM_EXPORT ULONG QvTestTaskAllocationCalls(void) {
    return Faults().calls.load();
}
QV_PLATFORM_EXPORT LONG QvTestLiveTaskAllocations(void) {
    return Faults().live.load();
}
QV_PLATFORM_EXPORT ULONG QvTestGlobalInterfaceTableEntries(void) {
    return GlobalTable().EntryCount();
}
