// Kernel services: critical sections, interlocked operations, last error,
// version and process identity.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "platform/test_control.h"
#include "platform/internal/thread_state.h"

namespace {

// Serves the Windows calls from host primitives: a section's LockSemaphore field carries a
// heap-allocated recursive mutex, and the interlocked calls map to compiler atomics. Version,
// build, armed failure and live count are process-wide atomics inside accessor functions, while
// the last error is kept per thread. The test-control calls change the same state the Windows
// calls read, so a change shows in every thread at once. A section must be set up before it is
// entered and deleted after its last use. The default version packs major 6 in the low byte, minor
// 2 in the next and the build in the high word: 0x23F0 is 9200.
constexpr DWORD kDefaultVersion = 0x23F00206;  // 6.2, build 9200

// A function-local static is constructed on the first call, so a static constructor elsewhere can
// already use it.
std::atomic<DWORD>& Version() {
    static std::atomic<DWORD> version{kDefaultVersion};
    return version;
}

// One-shot flag that only InitializeCriticalSectionEx consumes; InitializeCriticalSection ignores
// it.
std::atomic<bool>& FailNextSectionSetup() {
    static std::atomic<bool> fail{false};
    return fail;
}

std::atomic<LONG>& LiveSections() {
    static std::atomic<LONG> live{0};
    return live;
}

QV_THREAD_STATE(DWORD, ThreadLastError, = 0)

std::recursive_mutex* SectionLock(LPCRITICAL_SECTION section) {
    // Null means zero-filled or already deleted; memory holding garbage passes this test, so the
    // check is no substitute for set-up.
    auto* lock = static_cast<std::recursive_mutex*>(section->LockSemaphore);
    if (lock == nullptr) {
        // Entering a section that was never set up is a caller fault that
        // Windows would not survive either; stop loudly.
        std::fputs("qvplatform: critical section used without set-up\n", stderr);
        std::abort();
    }
    return lock;
}

void SetUpSection(LPCRITICAL_SECTION section, std::recursive_mutex* lock, DWORD spinCount) {
    section->DebugInfo = nullptr;
    // -1 marks a free section. Entering and leaving never update this field, RecursionCount or
    // OwningThread; the mutex alone tracks ownership.
    section->LockCount = -1;
    section->RecursionCount = 0;
    section->OwningThread = nullptr;
    section->LockSemaphore = lock;
    section->SpinCount = spinCount;
    LiveSections().fetch_add(1);
}

}  // namespace

// ---- Critical sections -----------------------------------------------------

WINBASEAPI VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    auto* lock = new (std::nothrow) std::recursive_mutex;
    // The call returns nothing, so a failed allocation cannot be reported to the caller.
    if (lock == nullptr) {
        std::fputs("qvplatform: out of memory setting up a critical section\n", stderr);
        std::abort();
    }
    SetUpSection(lpCriticalSection, lock, 0);
}

WINBASEAPI BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount,
                                                   DWORD Flags) {
    (void)Flags;
    if (lpCriticalSection == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::recursive_mutex* lock = nullptr;
    // The exchange reads and clears the flag in one step, so of several racing threads just one
    // fails. Skipping the allocation leaves lock null and takes the real out-of-memory path.
    if (!FailNextSectionSetup().exchange(false)) lock = new (std::nothrow) std::recursive_mutex;
    if (lock == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Drops the top byte: 0x80000FA0 is stored as 0xFA0, 4000. The count is only recorded; locking
    // does not use it.
    SetUpSection(lpCriticalSection, lock, dwSpinCount & 0x00FFFFFF);
    return TRUE;
}

WINBASEAPI VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    SectionLock(lpCriticalSection)->lock();
}

WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    // Succeeds again for the thread that already owns the section, and each success needs its own
    // LeaveCriticalSection.
    return SectionLock(lpCriticalSection)->try_lock() ? TRUE : FALSE;
}

WINBASEAPI VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    // Must run on the owning thread, once per successful entry; the mutex gives no error
    // otherwise.
    SectionLock(lpCriticalSection)->unlock();
}

// No thread may still own the section or wait for it, as the mutex is freed. Clearing the pointer
// makes a second delete do nothing, keeps the live count right and makes a later entry abort.
WINBASEAPI VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    auto* lock = static_cast<std::recursive_mutex*>(lpCriticalSection->LockSemaphore);
    if (lock == nullptr) return;
    delete lock;
    lpCriticalSection->LockSemaphore = nullptr;
    LiveSections().fetch_sub(1);
}

// ---- Interlocked operations ------------------------------------------------

WINBASEAPI LONG WINAPI InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

WINBASEAPI LONG WINAPI InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

WINBASEAPI LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

WINBASEAPI LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    // On a mismatch the builtin writes the current value into Comperand; on a match Comperand
    // already equals it. With 5 stored, comparing with 3 returns 5 and changes nothing; comparing
    // with 5 stores Exchange and also returns 5.
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;  // the initial value, whether or not it was replaced
}

WINBASEAPI PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                          PVOID Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}

// ---- Last error, version, identity -----------------------------------------

WINBASEAPI DWORD WINAPI GetLastError(VOID) {
    return ThreadLastError();
}
WINBASEAPI VOID WINAPI SetLastError(DWORD dwErrCode) {
    ThreadLastError() = dwErrCode;
}

WINBASEAPI DWORD WINAPI GetVersion(VOID) {
    return Version().load();
}

WINBASEAPI DWORD WINAPI GetCurrentProcessId(VOID) {
    return static_cast<DWORD>(getpid());
}
WINBASEAPI DWORD WINAPI GetCurrentThreadId(VOID) {
    // The kernel's thread id fits a DWORD, unlike a pthread_t, and equals the process id on the
    // main thread.
    return static_cast<DWORD>(syscall(SYS_gettid));
}

WINBASEAPI VOID WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

// ---- Test control ----------------------------------------------------------

QV_PLATFORM_EXPORT void QvTestSetVersion(DWORD version) {
    Version().store(version);
}
QV_PLATFORM_EXPORT void QvTestResetVersion(void) {
    Version().store(kDefaultVersion);
}

// The Windows release played: QUVARO_WINDOWS_BUILD once, unless a test or
// tool sets one. 0 stands for "not set".
std::atomic<DWORD>& ChosenWindowsBuild() {
    static std::atomic<DWORD> build{0};
    return build;
}

DWORD EnvironmentWindowsBuild() {
    // Evaluated once, so later changes to the variable have no effect and the warning appears at
    // most once.
    static const DWORD build = [] {
        const char* text = std::getenv("QUVARO_WINDOWS_BUILD");
        if (text == nullptr || *text == 0) return DWORD(QV_TEST_DEFAULT_WINDOWS_BUILD);
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        // The digit test rejects the leading blanks and signs strtoul would accept, such as "-1";
        // the end test rejects "9200x". An overflowing number comes back as ULONG_MAX and fails
        // the upper bound.
        if (*text < '0' || *text > '9' || *end != 0 || value < 1 || value > 65535) {
            std::fprintf(stderr, "qvplatform: QUVARO_WINDOWS_BUILD=%s is not a build number from 1 to 65535; "
                                 "playing build %d\n", text, QV_TEST_DEFAULT_WINDOWS_BUILD);
            return DWORD(QV_TEST_DEFAULT_WINDOWS_BUILD);
        }
        return DWORD(value);
    }();
    return build;
}

QV_PLATFORM_EXPORT void QvTestSetWindowsBuild(DWORD build) {
    // 70000 is stored as 65535; 0 hands the choice back to the environment.
    ChosenWindowsBuild().store(build > 65535 ? 65535 : build);
}
QV_PLATFORM_EXPORT DWORD QvTestWindowsBuild(void) {
    const DWORD chosen = ChosenWindowsBuild().load();
    return chosen != 0 ? chosen : EnvironmentWindowsBuild();
}

QV_PLATFORM_EXPORT void QvTestFailNextCriticalSectionSetup(void) {
    FailNextSectionSetup().store(true);
}
QV_PLATFORM_EXPORT LONG QvTestLiveCriticalSections(void) {
    return LiveSections().load();
}

namespace qvp {
void ResetTaskAllocatorFaults();
void ResetGlobalInterfaceTable();
}  // namespace qvp

// The live-section count stays, because existing sections will still subtract from it when
// deleted.
QV_PLATFORM_EXPORT void QvTestResetKernelState(void) {
    QvTestResetVersion();
    QvTestSetWindowsBuild(0);
    FailNextSectionSetup().store(false);
    QvTestSetThreadAnsiCodePage(0);
    qvp::ResetTaskAllocatorFaults();
    QvTestFailGlobalLock(0);
    qvp::ResetGlobalInterfaceTable();
}
