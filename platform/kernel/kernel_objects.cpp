// Kernel objects (semaphores, waits, handles), thread local storage,
// virtual-memory queries and code-page lead bytes.
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/internal/thread_state.h"
#include "platform/internal/images.h"
#include "platform/test_control.h"

namespace {

// ---- Semaphores --------------------------------------------------------------

struct Semaphore {
    std::mutex lock;
    std::condition_variable released;
    LONG count = 0;
    LONG maximum = 0;
};

// Maps handles to shared semaphores. The table's lock covers only lookup, insertion and removal; a
// semaphore's count has its own lock, so a waiting thread does not block work on other handles.
struct ObjectTable {
    std::mutex lock;
    std::map<HANDLE, std::shared_ptr<Semaphore>> semaphores;
    // It only moves forward, by 4 for each semaphore (0x104, 0x108 and so on), so a closed
    // handle's value is not given out again.
    uintptr_t next = 0x104;  // handles are multiples of 4, as on Windows
};
ObjectTable& Objects() {
    static auto* table = new ObjectTable;  // images may close handles at exit
    return *table;
}

// Returns a shared owner rather than a bare pointer: if another thread closes the handle during a
// wait or release, the semaphore lives on until that call ends. Null means an unknown or closed
// handle, and the last error is left to the caller.
std::shared_ptr<Semaphore> SemaphoreOf(HANDLE handle) {
    ObjectTable& table = Objects();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.semaphores.find(handle);
    return found == table.semaphores.end() ? nullptr : found->second;
}

// ---- Thread local storage ------------------------------------------------------

constexpr DWORD kTlsIndexes = 1088;

// Which indexes are taken, and a generation for each that TlsAlloc and TlsFree both raise. An
// index that is allocated, freed and allocated again goes through generations 1, 2 and 3, so a
// value stored under 1 no longer matches. TlsFree thus needs no access to the other threads'
// values.
struct TlsIndexTable {
    std::mutex lock;
    bool used[kTlsIndexes] = {};
    uint64_t generation[kTlsIndexes] = {};  // a value set under another generation reads NULL
};
TlsIndexTable& TlsIndexes() {
    static auto* table = new TlsIndexTable;
    return *table;
}

// One thread's value for one index. Generation 0 marks a slot never set; it cannot match an index
// in use, whose generation is at least 1.
struct TlsValue {
    uint64_t Generation = 0;
    void* Value = nullptr;
};
QV_THREAD_STATE(std::vector<TlsValue>, ThreadTlsValues)

// The generation of an index in use; false with ERROR_INVALID_PARAMETER for
// an index that is not.
bool TlsGeneration(DWORD index, uint64_t& generation) {
    TlsIndexTable& table = TlsIndexes();
    std::lock_guard<std::mutex> hold(table.lock);
    if (index >= kTlsIndexes || !table.used[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    generation = table.generation[index];
    return true;
}

// ---- Virtual memory --------------------------------------------------------------

struct Mapping {
    uintptr_t start = 0, end = 0;
    int protection = 0;
    bool found = false;
};

// Finds the mapping that contains an address by scanning the kernel's list for this process. The
// start is inclusive and the end exclusive. When the list cannot be opened or no entry matches,
// found stays false.
Mapping MappingAt(uintptr_t address) {
    Mapping result;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return result;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (address < start || address >= end) continue;
        result.start = start;
        result.end = end;
        result.protection = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                            (perms[2] == 'x' ? PROT_EXEC : 0);
        result.found = true;
        break;
    }
    std::fclose(maps);
    return result;
}

// Windows has no write-only page, so write access is reported as read and write, with or without
// the read bit.
DWORD PageProtection(int protection) {
    bool r = protection & PROT_READ, w = protection & PROT_WRITE, x = protection & PROT_EXEC;
    if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    if (w) return PAGE_READWRITE;
    return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// Translates a Windows page protection to mprotect bits. The mask drops modifiers above the low
// byte, such as PAGE_GUARD, and the rest must be exactly one base constant. The two copy-on-write
// forms become plain writable ones, so a later query reports PAGE_READWRITE or
// PAGE_EXECUTE_READWRITE for them.
bool HostProtection(DWORD protect, int& protection) {
    switch (protect & 0xFF) {
        case PAGE_NOACCESS: protection = PROT_NONE; return true;
        case PAGE_READONLY: protection = PROT_READ; return true;
        case PAGE_READWRITE:
        case PAGE_WRITECOPY: protection = PROT_READ | PROT_WRITE; return true;
        case PAGE_EXECUTE: protection = PROT_EXEC; return true;
        case PAGE_EXECUTE_READ: protection = PROT_READ | PROT_EXEC; return true;
        case PAGE_EXECUTE_READWRITE:
        case PAGE_EXECUTE_WRITECOPY: protection = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
        default: return false;
    }
}

constexpr uintptr_t kPage = 4096;

}  // namespace

// ---- Semaphores and waits ------------------------------------------------------------

WINBASEAPI HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount,
                                          LPCWSTR lpName) {
    // Named semaphores are refused rather than created unnamed, which would leave two callers
    // using the same name with separate objects.
    if (lpName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Establishes 0 <= count <= maximum, which ReleaseSemaphore and WaitForSingleObject then keep.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto semaphore = std::make_shared<Semaphore>();
    semaphore->count = lInitialCount;
    semaphore->maximum = lMaximumCount;
    ObjectTable& table = Objects();
    std::lock_guard<std::mutex> hold(table.lock);
    auto handle = reinterpret_cast<HANDLE>(table.next);
    table.next += 4;
    table.semaphores.emplace(handle, std::move(semaphore));
    return handle;
}

WINBASEAPI BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    std::shared_ptr<Semaphore> semaphore = SemaphoreOf(hSemaphore);
    if (semaphore == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lReleaseCount < 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(semaphore->lock);
    // Compares with the room left instead of adding first, as the sum could overflow a LONG. With
    // maximum 5 and count 3, releasing 3 fails and changes nothing, while releasing 2 fills it.
    if (lReleaseCount > semaphore->maximum - semaphore->count) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (lpPreviousCount != nullptr) *lpPreviousCount = semaphore->count;
    semaphore->count += lReleaseCount;
    // One release can add several units, so all waiters are woken; each checks the count again
    // under the lock, and those that find it at zero go on waiting.
    semaphore->released.notify_all();
    return TRUE;
}

WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    std::shared_ptr<Semaphore> semaphore = SemaphoreOf(hHandle);
    if (semaphore == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> hold(semaphore->lock);
    // The condition is tested before the first sleep and after every wake-up, so spurious wake-ups
    // do no harm and a timeout of 0 simply polls.
    auto available = [&] { return semaphore->count > 0; };
    if (dwMilliseconds == INFINITE) {
        semaphore->released.wait(hold, available);
    } else if (!semaphore->released.wait_for(hold, std::chrono::milliseconds(dwMilliseconds), available)) {
        return WAIT_TIMEOUT;
    }
    // The lock is held again when the wait returns, so no other thread can take the unit between
    // the test and this decrement.
    --semaphore->count;
    return WAIT_OBJECT_0;
}

WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject) {
    ObjectTable& table = Objects();
    std::lock_guard<std::mutex> hold(table.lock);
    // Removes the table's reference only. A thread already waiting on the semaphore keeps it
    // alive, but new calls with this handle fail.
    if (table.semaphores.erase(hObject) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

QV_PLATFORM_EXPORT LONG QvTestLiveKernelHandles(void) {
    ObjectTable& table = Objects();
    std::lock_guard<std::mutex> hold(table.lock);
    return LONG(table.semaphores.size());
}

// ---- Thread local storage ----------------------------------------------------------

WINBASEAPI DWORD WINAPI TlsAlloc(VOID) {
    TlsIndexTable& table = TlsIndexes();
    std::lock_guard<std::mutex> hold(table.lock);
    // The lowest free index is taken, so a freed index is soon reused; raising its generation
    // makes values from its earlier use read as null.
    for (DWORD i = 0; i < kTlsIndexes; ++i) {
        if (table.used[i]) continue;
        table.used[i] = true;
        ++table.generation[i];
        return i;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

WINBASEAPI BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
    TlsIndexTable& table = TlsIndexes();
    std::lock_guard<std::mutex> hold(table.lock);
    if (dwTlsIndex >= kTlsIndexes || !table.used[dwTlsIndex]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    table.used[dwTlsIndex] = false;
    ++table.generation[dwTlsIndex];
    return TRUE;
}

WINBASEAPI LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
    uint64_t generation;
    if (!TlsGeneration(dwTlsIndex, generation)) return nullptr;
    // A stored null and a failed call both return null. Clearing the last error on success lets
    // the caller tell them apart.
    SetLastError(ERROR_SUCCESS);
    auto& values = ThreadTlsValues();
    // Covers a thread that has set no value yet, whose vector is still empty, and a value left
    // over from an earlier use of the index.
    if (dwTlsIndex >= values.size() || values[dwTlsIndex].Generation != generation) return nullptr;
    return values[dwTlsIndex].Value;
}

WINBASEAPI BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    uint64_t generation;
    if (!TlsGeneration(dwTlsIndex, generation)) return FALSE;
    auto& values = ThreadTlsValues();
    // The thread's first store makes room for every index at once, so later stores do not resize;
    // threads that store nothing keep an empty vector.
    if (dwTlsIndex >= values.size()) values.resize(kTlsIndexes);
    values[dwTlsIndex] = {generation, lpTlsValue};
    return TRUE;
}

// ---- Virtual memory ----------------------------------------------------------------

WINBASEAPI SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength) {
    if (lpBuffer == nullptr || dwLength < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Everything is reported from the start of the page that holds the address. In a mapping from
    // 0x7000 to 0xA000, address 0x8123 gives base 0x8000, allocation base 0x7000 and region size
    // 0x2000.
    uintptr_t page = reinterpret_cast<uintptr_t>(lpAddress) & ~(kPage - 1);
    Mapping mapping = MappingAt(page);
    if (!mapping.found) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memset(lpBuffer, 0, sizeof *lpBuffer);
    lpBuffer->BaseAddress = reinterpret_cast<PVOID>(page);
    lpBuffer->AllocationBase = reinterpret_cast<PVOID>(mapping.start);
    // The host's list holds just the current protection, so this field and Protect get the same
    // value.
    lpBuffer->AllocationProtect = PageProtection(mapping.protection);
    lpBuffer->RegionSize = mapping.end - page;
    lpBuffer->State = MEM_COMMIT;
    lpBuffer->Protect = PageProtection(mapping.protection);
    lpBuffer->Type = qvp::pe::IsImageAddress(lpAddress) ? MEM_IMAGE : MEM_PRIVATE;
    return sizeof *lpBuffer;
}

WINBASEAPI BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect) {
    int protection = 0;
    if (lpflOldProtect == nullptr || !HostProtection(flNewProtect, protection)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Start is rounded down and end up, so every page touched by the range changes. Address 0x1FFF
    // with size 2 gives 0x1000 to 0x3000, two pages; a size of 0 counts as one byte.
    uintptr_t start = reinterpret_cast<uintptr_t>(lpAddress) & ~(kPage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(lpAddress) + (dwSize == 0 ? 1 : dwSize) + kPage - 1) & ~(kPage - 1);
    // Has to be read before mprotect, since it supplies the old protection returned to the caller.
    // That is the protection of the first page, even when the range spans several mappings.
    Mapping first = MappingAt(start);
    if (!first.found || mprotect(reinterpret_cast<void*>(start), end - start, protection) != 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    *lpflOldProtect = PageProtection(first.protection);
    return TRUE;
}

// ---- Code pages ------------------------------------------------------------------------

WINBASEAPI BOOL WINAPI IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar) {
    // Single-byte code pages have no lead bytes, and UTF-8 sequences do not count as double-byte
    // characters. An unknown code page also yields FALSE, but with ERROR_INVALID_PARAMETER set.
    switch (CodePage) {
        case CP_ACP:
        case CP_OEMCP:
        case CP_THREAD_ACP:
        case 1252:
        case 437:
        case 20127:
        case 28591:
        case CP_UTF8:
            return FALSE;
        case 932:
            // Two ranges, because the bytes between them include single-byte katakana: 0x83 starts
            // a pair, while 0xB1 is a character by itself.
            return (TestChar >= 0x81 && TestChar <= 0x9F) || (TestChar >= 0xE0 && TestChar <= 0xFC);
        case 936:
        case 949:
        case 950:
            return TestChar >= 0x81 && TestChar <= 0xFE;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
}
