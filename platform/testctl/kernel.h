// Test control for kernel, memory, COM and text services.
#pragma once
#include "../win32.h"

// Elevation of this process (elevated by default).
QV_PLATFORM_EXPORT void QvTestSetElevated(BOOL elevated);
QV_PLATFORM_EXPORT BOOL QvTestIsElevated(void);

// Back to the defaults: version, pending faults of the task allocator and of
// critical sections, the modules that disabled thread calls, the calling
// thread's ANSI code page, and the global interface table (its entries are
// released). Counters of live blocks and of calls are not reset: they count
// what really happened.
QV_PLATFORM_EXPORT void QvTestResetKernelState(void);

// The value GetVersion answers (e.g. 0x80000004 for a non-NT system).
QV_PLATFORM_EXPORT void QvTestSetVersion(DWORD version);
QV_PLATFORM_EXPORT void QvTestResetVersion(void);

// Task allocator faults: the n-th allocating CoTaskMemAlloc/CoTaskMemRealloc
// call from now fails (1 = the next one); 0 cancels. The "from" variant makes
// that call and every later one fail. A realloc to 0 bytes frees and never
// fails.
QV_PLATFORM_EXPORT void QvTestFailTaskAllocation(ULONG n);
QV_PLATFORM_EXPORT void QvTestFailTaskAllocationsFrom(ULONG n);
// Allocating calls made so far in the process (failed ones included), so a
// test can fail each allocation of an operation in turn.
QV_PLATFORM_EXPORT ULONG QvTestTaskAllocationCalls(void);
// Task-allocator blocks allocated and not yet freed.
QV_PLATFORM_EXPORT LONG QvTestLiveTaskAllocations(void);

// Global-memory blocks allocated and not yet freed.
QV_PLATFORM_EXPORT LONG QvTestLiveGlobalBlocks(void);

// GlobalLock faults: the n-th GlobalLock call from now answers NULL with
// ERROR_NOT_ENOUGH_MEMORY and leaves the block and its lock count as they
// were (1 = the next one); 0 cancels, as QvTestResetKernelState does.
QV_PLATFORM_EXPORT void QvTestFailGlobalLock(ULONG n);
// GlobalLock calls made so far in the process (failed ones included).
QV_PLATFORM_EXPORT ULONG QvTestGlobalLockCalls(void);

// The next InitializeCriticalSectionEx fails (InitializeCriticalSection
// cannot report a failure and is not affected).
QV_PLATFORM_EXPORT void QvTestFailNextCriticalSectionSetup(void);
// Critical sections set up and not yet deleted.
QV_PLATFORM_EXPORT LONG QvTestLiveCriticalSections(void);

// Kernel object handles (semaphores) created and not yet closed.
QV_PLATFORM_EXPORT LONG QvTestLiveKernelHandles(void);

// The calling thread's ANSI code page (CP_THREAD_ACP); 0 restores 1252. A
// code page the stand-in does not convert makes CP_THREAD_ACP conversions
// fail with ERROR_INVALID_PARAMETER.
QV_PLATFORM_EXPORT void QvTestSetThreadAnsiCodePage(UINT codePage);

// Registrations held by the global interface table.
QV_PLATFORM_EXPORT ULONG QvTestGlobalInterfaceTableEntries(void);

// The Windows release the stand-in plays, by build number: kernel32.dll's
// file version is 10.0.BUILD.0 (GetFileVersionInfoW, VerQueryValueW). By
// default the environment's QUVARO_WINDOWS_BUILD (a decimal number from 1
// to 65535; any other value is ignored, with a line on stderr), else 22631
// (Windows 11 23H2). 0 goes back to that default, as QvTestResetKernelState
// does; a build above 65535 is taken as 65535 (the version's field holds 16
// bits).
QV_PLATFORM_EXPORT void QvTestSetWindowsBuild(DWORD build);
QV_PLATFORM_EXPORT DWORD QvTestWindowsBuild(void);
#define QV_TEST_DEFAULT_WINDOWS_BUILD 22631

// The registered packages (what Add-AppxPackage registers on Windows), in
// keys of the stand-in's own, one subkey a package named by its full name:
// under HKEY_CURRENT_USER for the user, under HKEY_LOCAL_MACHINE for all
// users (provisioned; writing there needs elevation). Each holds the REG_SZ
// values Name, Publisher, Version (a.b.c.d), ProcessorArchitecture (x64,
// x86, arm64, neutral), ResourceId, FamilyName, Manifest and
// ExternalLocation (Windows paths) and Contents (the SHA-256 of the
// registered manifest's bytes, in hexadecimal). GetPackagesByPackageFamily
// reads both.
#define QV_TEST_PACKAGE_REPOSITORY u"Software\\Quvaro Platform\\AppModel\\Packages"
