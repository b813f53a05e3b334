// Setting up and tearing down the server's critical sections.
#pragma once

#include "platform/win32.h"

// S_OK, or E_OUTOFMEMORY when the platform could not set the section up
// (the only way it fails). A section that failed needs no tear-down.
inline HRESULT SetUpLock(CRITICAL_SECTION* lock) {
    return InitializeCriticalSectionEx(lock, 0, 0) ? S_OK : E_OUTOFMEMORY;
}

inline void TearDownLock(CRITICAL_SECTION* lock) { DeleteCriticalSection(lock); }
