// Kernel objects a PE image's runtime uses: semaphores and waits, TLS
// slots, virtual-memory queries and protections, code-page lead bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <thread>

#include "platform/test_control.h"

namespace {

// The count is traced through the whole test: it starts at 1, the first wait takes it to 0, the
// release of 2 fills it to the maximum, two waits empty it again, and the last release is used up
// by the waiting thread. Each step depends on the count left by the one before.
TEST(KernelObjects, SemaphoreCountsWaitsAndRefusals) {
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, 2, 1, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    // A count of 0 with a maximum of 1 is valid, so the name alone causes this refusal, and the
    // error differs from the one for a count above its maximum.
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, 0, 1, u"named"));
    EXPECT_EQ(DWORD(ERROR_NOT_SUPPORTED), GetLastError());

    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    ASSERT_NE(nullptr, semaphore);
    EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(semaphore, 0));
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(semaphore, 10)) << "the count is taken";
    LONG previous = -1;
    // From 0, a release of 2 lands exactly on the maximum of 2, which is still allowed; previous
    // receives the count from before the release.
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(0, previous);
    // 2 + 1 would pass the maximum of 2, so nothing may be added. The two zero-timeout waits
    // further down rely on the count still being 2.
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous)) << "past the maximum";
    EXPECT_EQ(DWORD(ERROR_TOO_MANY_POSTS), GetLastError());
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());

    // A waiter blocked on an empty semaphore wakes for a release.
    EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(semaphore, 0));
    // This second wait brings the count to 0, so the thread below can only finish through the
    // release that follows.
    EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(semaphore, 0));
    DWORD waited = WAIT_FAILED;
    // Either order of wait and release passes, because a release that comes first leaves a count
    // of 1 for the wait to take. A lost wake-up would hang the join rather than fail an
    // expectation.
    std::thread waiter([&] { waited = WaitForSingleObject(semaphore, INFINITE); });
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    waiter.join();
    // Reading waited needs no lock, since the join orders the thread's write before it.
    EXPECT_EQ(DWORD(WAIT_OBJECT_0), waited);

    EXPECT_TRUE(CloseHandle(semaphore));
    EXPECT_FALSE(CloseHandle(semaphore));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(DWORD(WAIT_FAILED), WaitForSingleObject(semaphore, 0));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(KernelObjects, TlsSlotsArePerThreadAndFreshAfterReuse) {
    DWORD index = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, index);
    int here = 0, there = 0;
    ASSERT_TRUE(TlsSetValue(index, &here));
    // Starts as a non-null address, so the null seen later can only have come from the thread's
    // own read.
    void* seenThere = &here;
    std::thread([&] {
        seenThere = TlsGetValue(index);
        TlsSetValue(index, &there);
    }).join();
    EXPECT_EQ(nullptr, seenThere) << "a new thread starts with NULL";
    // A stored value may itself be NULL, so callers tell failure from success by the last error.
    // Setting an error first shows that the successful read clears it.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(&here, TlsGetValue(index));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError()) << "success clears the last error";

    ASSERT_TRUE(TlsFree(index));
    EXPECT_FALSE(TlsFree(index));
    // NULL here means failure, which only the last error reveals: the slot still held &here when
    // it was freed.
    EXPECT_EQ(nullptr, TlsGetValue(index));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    DWORD again = TlsAlloc();
    EXPECT_EQ(index, again) << "the lowest free index";
    // This thread stored &here under the same index before the free, so a slot reused without
    // clearing would show that address.
    EXPECT_EQ(nullptr, TlsGetValue(again)) << "the old value is gone";
    EXPECT_TRUE(TlsFree(again));
}

// The middle one of three pages is changed, so that the query has a neighbour with another
// protection on each side and must stop at both borders.
TEST(KernelObjects, VirtualQueryAndProtectFollowThePages) {
    const size_t page = 4096;
    auto* block = static_cast<uint8_t*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, block);
    DWORD old = 0;
    // Bytes 10 to 29 of the second page are named, but protection works on whole pages, so all
    // 4096 bytes of that page become read-only.
    ASSERT_TRUE(VirtualProtect(block + page + 10, 20, PAGE_READONLY, &old));
    EXPECT_EQ(DWORD(PAGE_READWRITE), old);
    MEMORY_BASIC_INFORMATION info{};
    // The address lies 100 bytes into the page; the answer is rounded down to the page's start,
    // and the region ends where the third page's protection differs.
    ASSERT_EQ(sizeof info, VirtualQuery(block + page + 100, &info, sizeof info));
    EXPECT_EQ(block + page, info.BaseAddress);
    EXPECT_EQ(page, info.RegionSize) << "only the touched page changed";
    EXPECT_EQ(DWORD(PAGE_READONLY), info.Protect);
    EXPECT_EQ(DWORD(MEM_COMMIT), info.State);
    ASSERT_TRUE(VirtualProtect(block + page, page, PAGE_READWRITE, &old));
    EXPECT_EQ(DWORD(PAGE_READONLY), old);
    // The write would fault if the protection had not really been restored, whatever the call
    // reported.
    block[page] = 1;  // writable again

    EXPECT_FALSE(VirtualProtect(block, page, 0x12345, &old));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    // One byte less than the structure needs is refused with 0, not answered in part.
    EXPECT_EQ(0u, VirtualQuery(block, &info, sizeof info - 1));
    munmap(block, 3 * page);
    EXPECT_EQ(0u, VirtualQuery(block + page, &info, sizeof info)) << "no longer mapped";
}

TEST(KernelObjects, LeadBytesOfTheKnownCodePages) {
    struct Case {
        UINT CodePage;
        BYTE Byte;
        BOOL Lead;
    };
    // Code page 932 has lead bytes on both sides of a gap, so 0x81 and 0xE0 count while 0xA0 does
    // not. UTF-8's 0xC3 starts a sequence, yet UTF-8 is no double-byte code page and answers
    // FALSE.
    const Case cases[] = {
        {1252, 0x81, FALSE}, {CP_ACP, 0xE0, FALSE}, {CP_UTF8, 0xC3, FALSE}, {932, 0x81, TRUE},
        {932, 0xA0, FALSE},  {932, 0xE0, TRUE},      {936, 0xFE, TRUE},      {949, 0x41, FALSE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.Lead, IsDBCSLeadByteEx(c.CodePage, c.Byte)) << c.CodePage << " " << int(c.Byte);
    SetLastError(0);
    // FALSE is also the answer for an ordinary byte, so the last error is what marks an unknown
    // code page.
    EXPECT_FALSE(IsDBCSLeadByteEx(12345, 0x81));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

}  // namespace
