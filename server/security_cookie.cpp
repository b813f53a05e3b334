// The stack cookie that -fstack-protector-strong checks in every function
// with arrays or address-taken locals on its stack, and the check's failure.
#ifdef _WIN32
#include "server/image_hardening.h"

// The load config's SecurityCookie names this variable, so a loader that
// randomises cookies finds it; it starts at the documented default.
extern "C" ULONGLONG __stack_chk_guard;
ULONGLONG __stack_chk_guard = DefaultSecurityCookie;

// A smashed frame is not survivable: the process ends at once, as the
// platform's own check ends it, with no handler of the host run on the way.
extern "C" [[noreturn]] void __stack_chk_fail() {
    FastFail(FastFailStackCookieCheckFailure);
}

// From what differs between processes and loads, read through kernel32 only
// (no new DLL, nothing that takes a lock under the loader lock): the system
// time, the performance counter, the process and thread ids, and the stack's
// address, which address-space layout randomisation moves. The upper 16 bits
// stay clear, as the platform's own cookie keeps them.
__attribute__((no_stack_protector)) void InitializeSecurityCookie() {
    if (__stack_chk_guard != DefaultSecurityCookie) {
        return;
    }
    FILETIME time = {};
    GetSystemTimeAsFileTime(&time);
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    ULONGLONG cookie = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    cookie ^= static_cast<ULONGLONG>(counter.QuadPart) << 32 ^ static_cast<ULONGLONG>(counter.QuadPart);
    cookie ^= static_cast<ULONGLONG>(GetCurrentProcessId()) << 16;
    cookie ^= static_cast<ULONGLONG>(GetCurrentThreadId());
    cookie ^= reinterpret_cast<ULONG_PTR>(&cookie);
    cookie &= 0x0000FFFFFFFFFFFFULL;
    if (cookie == DefaultSecurityCookie || cookie == 0) {
        cookie = DefaultSecurityCookie + 1;
    }
    __stack_chk_guard = cookie;
}
#endif
