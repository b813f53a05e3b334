// What the DLL's own entry point and the compiler's stack and call guards
// need, beyond the SDK's declarations: the toolchain's headers stop short of
// the load-config structure's guard fields and of __fastfail, so the few
// values used are written here from the platform's documentation.
#pragma once

#include "platform/win32.h"

// The codes of the fast fails the module raises itself (a refused guarded
// call, FAST_FAIL_GUARD_ICALL_CHECK_FAILURE, is the loader's to raise).
constexpr unsigned FastFailStackCookieCheckFailure = 2;  // FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
constexpr unsigned FastFailFatalAppExit = 7;             // FAST_FAIL_FATAL_APP_EXIT

// Ends the process at once, as __fastfail does: no handler of the host runs.
[[noreturn]] inline void FastFail(unsigned code) {
    __asm__ volatile("int $0x29" : : "c"(code) : "memory");
    __builtin_unreachable();
}

// The cookie's build-time value on x64, as the platform documents it: a
// loader that sees it in the cookie the load config names replaces it.
constexpr ULONGLONG DefaultSecurityCookie = 0x00002B992DDFA232ULL;

// Gives the cookie a value of this process unless the loader already did.
// Runs before any function with a checked frame, and itself has none.
void InitializeSecurityCookie();
