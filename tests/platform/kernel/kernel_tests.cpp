// Kernel services: last error, version, critical sections, interlocked
// operations and global memory.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/test_control.h"

namespace {

// Exercises the platform's basic kernel calls: per-thread last error, version, thread identity,
// critical sections, interlocked arithmetic, global memory and clocks. The fixture resets the
// kernel state and clears the calling thread's last error before each of its tests; the clock test
// at the end does without it. Tests of resources take the live count first and compare against it,
// so they do not depend on what else is alive. Injected faults are armed just before the calls
// they should hit, and the tests check both the failing call and the ones after it. Threads are
// joined before their results are read.
class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetKernelState();
        SetLastError(0);
    }
};

TEST_F(Kernel, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // A value that no call here sets, so the 0 expected below must come from GetLastError in the
    // new thread.
    DWORD seenInThread = 1234;
    DWORD afterSetInThread = 0;
    std::thread([&] {
        seenInThread = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
        afterSetInThread = GetLastError();
    }).join();
    EXPECT_EQ(seenInThread, 0u) << "a new thread starts with no error";
    EXPECT_EQ(afterSetInThread, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Kernel, VersionIsNtByDefaultAndSettable) {
    EXPECT_EQ(GetVersion(), 0x23F00206u);
    EXPECT_EQ(GetVersion() & 0x80000000u, 0u);
    // Sets the high bit, which the default must leave clear. The reset afterwards must bring back
    // the default and not merely clear that bit.
    QvTestSetVersion(0x80000004u);
    EXPECT_EQ(GetVersion(), 0x80000004u);
    QvTestResetVersion();
    EXPECT_EQ(GetVersion(), 0x23F00206u);
}

TEST_F(Kernel, IdentityDiffersBetweenThreads) {
    const DWORD mine = GetCurrentThreadId();
    // Starts equal to mine, so the check fails if the thread never stores its own id.
    DWORD other = mine;
    DWORD otherProcess = 0;
    std::thread([&] {
        other = GetCurrentThreadId();
        otherProcess = GetCurrentProcessId();
    }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(otherProcess, GetCurrentProcessId());
}

// ---- Critical sections -----------------------------------------------------

TEST_F(Kernel, InjectedSetUpFailureHitsOnlyTheNextSetUp) {
    const LONG live = QvTestLiveCriticalSections();
    CRITICAL_SECTION section;
    // Gives the section defined contents, because it is passed to DeleteCriticalSection below
    // after a set-up that failed.
    std::memset(&section, 0, sizeof section);
    QvTestFailNextCriticalSectionSetup();
    EXPECT_FALSE(InitializeCriticalSectionEx(&section, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(QvTestLiveCriticalSections(), live);
    DeleteCriticalSection(&section);  // harmless on a section whose set-up failed
    EXPECT_EQ(QvTestLiveCriticalSections(), live);

    // The fault was used up by the failed call, so the same section can now be set up, and only
    // now does the live count rise.
    ASSERT_TRUE(InitializeCriticalSectionEx(&section, 0, 0));
    EXPECT_EQ(QvTestLiveCriticalSections(), live + 1);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
    EXPECT_EQ(QvTestLiveCriticalSections(), live);
}

// InitializeCriticalSection has no result through which to report a failure, so an armed fault
// must pass it by. The last set-up both proves that the fault was still waiting and uses it up;
// its section was never set up and so is not deleted.
TEST_F(Kernel, InjectedFailureDoesNotAffectThePlainSetUp) {
    CRITICAL_SECTION plain, reporting;
    QvTestFailNextCriticalSectionSetup();
    InitializeCriticalSection(&plain);
    EXPECT_TRUE(TryEnterCriticalSection(&plain));
    LeaveCriticalSection(&plain);
    EXPECT_FALSE(InitializeCriticalSectionEx(&reporting, 4000, 0)) << "the failure waits for the Ex set-up";
    DeleteCriticalSection(&plain);
}

TEST_F(Kernel, CriticalSectionIsRecursiveForItsOwnerOnly) {
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionEx(&section, 0, 0));
    // Tries from a new thread, since a try by the owner would succeed by recursion and prove
    // nothing. If it gets in, it leaves on that same thread, so the probe does not change who
    // holds the section.
    auto otherThreadCanEnter = [&] {
        BOOL entered = FALSE;
        std::thread([&] {
            entered = TryEnterCriticalSection(&section);
            if (entered) LeaveCriticalSection(&section);
        }).join();
        return entered != FALSE;
    };
    // The owner enters twice and must leave twice: the count goes 1, 2, 1, 0, and another thread
    // gets in only at 0.
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section)) << "the owner enters again";
    EXPECT_FALSE(otherThreadCanEnter());
    LeaveCriticalSection(&section);
    EXPECT_FALSE(otherThreadCanEnter()) << "still held once";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(otherThreadCanEnter());
    DeleteCriticalSection(&section);
}

TEST_F(Kernel, CriticalSectionSerialisesThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;  // plain on purpose: the section is the only guard
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads * 2000 rounds. An increment lost to a race would leave the sum lower.
    EXPECT_EQ(counter, 8000);
    DeleteCriticalSection(&section);
}

// ---- Interlocked operations ------------------------------------------------

TEST_F(Kernel, InterlockedOperationsAnswerDocumentedValues) {
    // Increment and decrement answer the new value, exchange and compare-exchange the old one. The
    // compare-exchange takes the new value before the one to compare with: with 9 stored, (1, 8)
    // changes nothing and (1, 9) stores 1.
    LONG volatile value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 8), 9) << "no match: unchanged, answers the old value";
    EXPECT_EQ(value, 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);
    EXPECT_EQ(value, 1);

    int a = 0, b = 0;
    PVOID volatile slot = nullptr;
    // The pattern for publishing a pointer once: null as the answer means this caller's pointer
    // was stored; anything else is the pointer that was there first and should be used.
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &a, nullptr), nullptr);
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &b, nullptr), &a) << "only the first exchange wins";
    EXPECT_EQ(slot, &a);
}

TEST_F(Kernel, InterlockedCountsStayExactAcrossThreads) {
    LONG volatile count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                InterlockedIncrement(&count);
                InterlockedIncrement(&count);
                InterlockedDecrement(&count);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each round adds 1 + 1 - 1 = 1, so 4 threads * 5000 rounds leave 20000.
    EXPECT_EQ(count, 20000);
}

// ---- Global memory ---------------------------------------------------------

TEST_F(Kernel, MoveableBlockCountsLocks) {
    const LONG live = QvTestLiveGlobalBlocks();
    HGLOBAL block = GlobalAlloc(GHND, 24);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(QvTestLiveGlobalBlocks(), live + 1);
    EXPECT_EQ(GlobalSize(block), 24u);
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);

    auto* first = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(static_cast<void*>(first), block) << "a moveable block's handle is not its address";
    for (int i = 0; i < 24; ++i) EXPECT_EQ(first[i], 0) << "GHND zero-fills";
    EXPECT_EQ(GlobalLock(block), first);
    // Locking again answers the same address and only raises the count, so each lock needs its own
    // unlock.
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 2u);

    EXPECT_TRUE(GlobalUnlock(block)) << "still locked once";
    // GlobalUnlock answers FALSE both when the count reaches 0 and when it fails, and only the
    // last error tells which. The value set here shows that the call itself writes NO_ERROR.
    SetLastError(ERROR_GEN_FAILURE);
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR)) << "the count reached 0";
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));

    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(QvTestLiveGlobalBlocks(), live);
}

// For fixed memory the handle is the pointer, so locking changes nothing. Unlocking answers TRUE
// though the count is 0, unlike the moveable block above, so a loop that unlocks until FALSE would
// not end here.
TEST_F(Kernel, FixedBlockIsItsOwnAddressAndHasNoLockCount) {
    HGLOBAL block = GlobalAlloc(GPTR, 8);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalLock(block), block);
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);
    EXPECT_TRUE(GlobalUnlock(block));
    EXPECT_EQ(GlobalFree(block), nullptr);
}

// A moveable block of no bytes has a valid handle but no memory behind it. The null from
// GlobalLock therefore comes with ERROR_DISCARDED, not an invalid handle, and the handle must
// still be freed.
TEST_F(Kernel, EmptyMoveableBlockIsDiscarded) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISCARDED));
    EXPECT_NE(GlobalFlags(block) & GMEM_DISCARDED, 0u);
    EXPECT_EQ(GlobalFree(block), nullptr);
}

// The n-th lock from the fault's setting fails alone, and leaves the block
// as it was; the calls are counted either way.
TEST_F(Kernel, AFailedGlobalLockLeavesTheBlockAsItWas) {
    HGLOBAL block = GlobalAlloc(GHND, 8);
    ASSERT_NE(block, nullptr);
    const ULONG calls = QvTestGlobalLockCalls();
    // Counts from here: the first lock succeeds, the second fails, the third succeeds. That makes
    // three counted calls but only two locks held.
    QvTestFailGlobalLock(2);
    void* first = GlobalLock(block);
    ASSERT_NE(first, nullptr);
    SetLastError(0);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 1u) << "the failed lock counts nothing";
    EXPECT_EQ(GlobalLock(block), first) << "one call fails, not the ones after it";
    EXPECT_EQ(QvTestGlobalLockCalls(), calls + 3);

    QvTestFailGlobalLock(1);
    // The reset cancels the fault but leaves the block alive, since the next lock answers the same
    // address.
    QvTestResetKernelState();
    EXPECT_EQ(GlobalLock(block), first) << "the reset cancels a pending fault";
    QvTestFailGlobalLock(1);
    QvTestFailGlobalLock(0);
    EXPECT_EQ(GlobalLock(block), first);
    // The block still holds the four locks that succeeded, and freeing it succeeds all the same.
    EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST_F(Kernel, DeadHandlesAreRefused) {
    HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 4);
    ASSERT_EQ(GlobalFree(freed), nullptr);
    int local = 0;
    // One handle that was valid once and one address that never was a handle; both must be refused
    // in the same way by each call.
    for (HGLOBAL dead : {freed, static_cast<HGLOBAL>(&local)}) {
        SetLastError(0);
        EXPECT_EQ(GlobalLock(dead), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(GlobalUnlock(dead));
        EXPECT_EQ(GlobalSize(dead), 0u);
        EXPECT_EQ(GlobalFlags(dead), static_cast<UINT>(GMEM_INVALID_HANDLE));
        // GlobalFree answers the handle itself on failure and null on success, so null for a null
        // handle, below, counts as success.
        EXPECT_EQ(GlobalFree(dead), dead);
    }
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

}  // namespace

namespace {

// The system time as one number of 100-nanosecond ticks. The high half is widened before the
// shift, because shifting a 32-bit value by 32 is undefined.
ULONGLONG FileTimeTicks() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

TEST(KernelTime, CountersAdvanceAndSystemTimeCountsFrom1601) {
    LARGE_INTEGER frequency{}, first{}, second{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    // Two milliseconds are 1/500 of a second, hence the division below: at 10000000 ticks a second
    // the counter must advance by at least 20000.
    Sleep(2);
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    // Two milliseconds at least, in the counter's own ticks.
    EXPECT_GE(second.QuadPart - first.QuadPart, frequency.QuadPart / 500);
    // 2020-01-01 is 132223104000000000 ticks after 1601-01-01.
    EXPECT_GT(FileTimeTicks(), 132223104000000000ULL);
}

}  // namespace
