// What the DLL's own entry point and the compiler's stack and call guards
// need, beyond the SDK's declarations: the toolchain's headers stop short of
// the load-config structure's guard fields and of __fastfail, so the few
// values used are written here from the platform's documentation.
#pragma once

#include "platform/win32.h"

// The code a fast fail carries for the two checks the DLL is built with.
constexpr unsigned FastFailStackCookieCheckFailure = 2;  // FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
constexpr unsigned FastFailGuardICallCheckFailure = 10;  // FAST_FAIL_GUARD_ICALL_CHECK_FAILURE

// The cookie's build-time value on x64, as the platform documents it: a
// loader that sees it in the cookie the load config names replaces it.
constexpr ULONGLONG DefaultSecurityCookie = 0x00002B992DDFA232ULL;

// Gives the cookie a value of this process unless the loader already did.
// Runs before any function with a checked frame, and itself has none.
void InitializeSecurityCookie();
