// Global memory: fixed blocks (handle = address) and moveable blocks with a
// lock count, the form in which the shell hands over drop data.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/internal/call_fault.h"
#include "platform/internal/global_memory.h"
#include "platform/test_control.h"

namespace {

// Global blocks live in one table keyed by handle and guarded by one mutex. GlobalAlloc enters a
// block, the lock, unlock, size and flag calls reach it through WithLiveBlock, and GlobalFree
// takes it out before releasing its memory. A fixed block's handle is its data address; a moveable
// block's handle is a separate tag, so its data has to be obtained with GlobalLock. A handle that
// is not in the table is reported as invalid and is not dereferenced.
struct Block {
    void* data = nullptr;  // null for a discarded block
    SIZE_T size = 0;
    bool moveable = false;
    UINT lockCount = 0;
    uint64_t serial = 0;  // unique to this allocation, as a handle value is not
};

// Every live block by handle. A moveable block's handle is the address of a
// small tag allocation, so it never equals any block's data address.
struct BlockTable {
    std::mutex lock;
    std::unordered_map<HGLOBAL, Block> blocks;
};

BlockTable& Table() {
    static BlockTable* table = new BlockTable;  // blocks may be freed from static destructors
    return *table;
}

std::atomic<LONG>& LiveBlocks() {
    static std::atomic<LONG> live{0};
    return live;
}

std::atomic<uint64_t>& AllocatedBlocks() {
    static std::atomic<uint64_t> allocated{0};
    return allocated;
}

// Ceiling of the lock count, which GlobalFlags reports in its low byte.
constexpr UINT kMaxLockCount = 0xFF;

qvp::CCallFault& LockFault() {
    static qvp::CCallFault fault;
    return fault;
}

// Runs `use` on the live block behind `handle` under the table's lock;
// without one, sets ERROR_INVALID_HANDLE and answers `invalid`.
template <typename Result, typename Use>
Result WithLiveBlock(HGLOBAL handle, Result invalid, Use use) {
    // The callback runs with the table locked, so it must not call back into a function that takes
    // the same lock: the mutex is not recursive. In return, the block cannot be freed while it is
    // being used.
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = handle != nullptr ? table.blocks.find(handle) : table.blocks.end();
    if (it == table.blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return invalid;
    }
    return use(it->second);
}

}  // namespace

WINBASEAPI HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    const bool moveable = (uFlags & GMEM_MOVEABLE) != 0;
    Block block;
    block.moveable = moveable;
    block.size = dwBytes;
    // Serials start at 1, which leaves 0 free as GlobalBlockSerial's answer for no live block. An
    // allocation that fails later still uses up its number.
    block.serial = AllocatedBlocks().fetch_add(1) + 1;
    // A moveable block of zero bytes gets no data and starts out discarded. A fixed block of zero
    // bytes still gets one byte, because its address has to serve as the handle; its recorded size
    // stays 0.
    if (!(moveable && dwBytes == 0)) {
        block.data = (uFlags & GMEM_ZEROINIT) ? std::calloc(1, dwBytes == 0 ? 1 : dwBytes)
                                              : std::malloc(dwBytes == 0 ? 1 : dwBytes);
        if (block.data == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    HGLOBAL handle = block.data;
    if (moveable) {
        handle = std::malloc(1);
        if (handle == nullptr) {
            std::free(block.data);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    auto& table = Table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        table.blocks.emplace(handle, block);
    }
    LiveBlocks().fetch_add(1);
    return handle;
}

WINBASEAPI LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    // The injected failure is decided before the handle is looked at, so calls with an invalid
    // handle pass through the fault counter too.
    if (LockFault().NextCallFails()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return WithLiveBlock(hMem, LPVOID(nullptr), [](Block& block) -> LPVOID {
        if (block.data == nullptr) {
            SetLastError(ERROR_DISCARDED);
            return nullptr;
        }
        // Fixed blocks are not counted. At 255 the count stays put, so after 300 locks the 255th
        // unlock already brings it to zero.
        if (block.moveable && block.lockCount < kMaxLockCount) ++block.lockCount;
        return block.data;
    });
}

WINBASEAPI BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    return WithLiveBlock(hMem, BOOL(FALSE), [](Block& block) -> BOOL {
        if (!block.moveable) return TRUE;
        if (block.lockCount == 0) {
            SetLastError(ERROR_NOT_LOCKED);
            return FALSE;
        }
        // FALSE has two meanings here, told apart by the last error: NO_ERROR when this call
        // released the last lock, ERROR_NOT_LOCKED when there was none. After two locks, the first
        // unlock returns TRUE and the second FALSE with NO_ERROR.
        if (--block.lockCount == 0) {
            SetLastError(NO_ERROR);
            return FALSE;
        }
        return TRUE;
    });
}

WINBASEAPI HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    if (hMem == nullptr) return nullptr;
    Block block;
    {
        auto& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.blocks.find(hMem);
        if (it == table.blocks.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
        block = it->second;
        // The entry has to go before the memory does. Once freed, the address can be handed to
        // another thread's GlobalAlloc, whose emplace would not replace a stale entry under the
        // same handle.
        table.blocks.erase(it);
    }
    std::free(block.data);
    if (block.moveable) std::free(hMem);
    LiveBlocks().fetch_sub(1);
    return nullptr;
}

WINBASEAPI SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
    return WithLiveBlock(hMem, SIZE_T(0), [](const Block& block) { return block.size; });
}

WINBASEAPI UINT WINAPI GlobalFlags(HGLOBAL hMem) {
    return WithLiveBlock(hMem, UINT(GMEM_INVALID_HANDLE), [](const Block& block) {
        return UINT((block.lockCount & GMEM_LOCKCOUNT) | (block.data == nullptr ? GMEM_DISCARDED : 0));
    });
}

namespace qvp {
// Lets a caller notice that a handle value was freed and given out again: the same address then
// carries another serial. Unlike the lookups above, it leaves the last error alone for an unknown
// handle.
uint64_t GlobalBlockSerial(HGLOBAL handle) {
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.blocks.find(handle);
    return it == table.blocks.end() ? 0 : it->second.serial;
}
}  // namespace qvp

QV_PLATFORM_EXPORT LONG QvTestLiveGlobalBlocks(void) {
    return LiveBlocks().load();
}

QV_PLATFORM_EXPORT void QvTestFailGlobalLock(ULONG n) {
    LockFault().Arm(n);
}

QV_PLATFORM_EXPORT ULONG QvTestGlobalLockCalls(void) {
    return LockFault().CallCount();
}
