// Kernel services of the stand-in: critical sections, interlocked
// operations, the last-error value, version, process and thread identity,
// and global memory.
#pragma once
#include "base.h"

// ---- DllMain reasons -------------------------------------------------------
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// The status a failed critical-section set-up raises on Windows.
#define STATUS_NO_MEMORY ((DWORD)0xC0000017L)

// ---- Critical sections -----------------------------------------------------
// Layout of the SDK's x64 RTL_CRITICAL_SECTION, so records that embed one
// keep the size they have on Windows. The stand-in keeps its lock object in
// LockSemaphore; the other fields are informational.
typedef struct _RTL_CRITICAL_SECTION_DEBUG* PRTL_CRITICAL_SECTION_DEBUG;
typedef struct _RTL_CRITICAL_SECTION {
    PRTL_CRITICAL_SECTION_DEBUG DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION PCRITICAL_SECTION;
typedef PRTL_CRITICAL_SECTION LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION has the SDK's x64 size");
static_assert(offsetof(RTL_CRITICAL_SECTION, LockSemaphore) == 24, "CRITICAL_SECTION has the SDK's x64 layout");

#define RTL_CRITICAL_SECTION_FLAG_NO_DEBUG_INFO 0x01000000
#define CRITICAL_SECTION_NO_DEBUG_INFO RTL_CRITICAL_SECTION_FLAG_NO_DEBUG_INFO

// Never fails (as on Windows since Vista); it has no way to report one.
WINBASEAPI VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// FALSE and the last error ERROR_NOT_ENOUGH_MEMORY when the set-up fails;
// the section is then not usable and needs no DeleteCriticalSection.
WINBASEAPI BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount,
                                                   DWORD Flags);
// Recursive: the owning thread may enter again and leaves as often.
WINBASEAPI VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Interlocked operations (sequentially consistent) ---------------------
WINBASEAPI LONG WINAPI InterlockedIncrement(LONG volatile* Addend);
WINBASEAPI LONG WINAPI InterlockedDecrement(LONG volatile* Addend);
WINBASEAPI LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value);
WINBASEAPI LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);
WINBASEAPI PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comperand);

// ---- Last error, version, identity -----------------------------------------
WINBASEAPI DWORD WINAPI GetLastError(VOID);
WINBASEAPI VOID WINAPI SetLastError(DWORD dwErrCode);
// Low byte major, next byte minor, high word build; the top bit is clear for
// the NT family. 0x23F00206 (6.2, build 9200) unless test control sets one.
WINBASEAPI DWORD WINAPI GetVersion(VOID);
WINBASEAPI DWORD WINAPI GetCurrentProcessId(VOID);
WINBASEAPI DWORD WINAPI GetCurrentThreadId(VOID);
WINBASEAPI VOID WINAPI Sleep(DWORD dwMilliseconds);

// ---- Time ------------------------------------------------------------------
// A monotonic count at QueryPerformanceFrequency ticks a second (1 tick a
// nanosecond here); never fails on Windows XP and later.
WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINBASEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
// 100-nanosecond intervals since 1601-01-01 UTC.
WINBASEAPI VOID WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// ---- Global memory ---------------------------------------------------------
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GMEM_MODIFY 0x0080
#define GMEM_DDESHARE 0x2000
#define GMEM_SHARE 0x2000
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
// GlobalFlags result: the lock count in the low byte, and states.
#define GMEM_LOCKCOUNT 0x00FF
#define GMEM_DISCARDED 0x4000
#define GMEM_INVALID_HANDLE 0x8000

#define ERROR_DISCARDED 157L
#define ERROR_NOT_LOCKED 158L

// A fixed block's handle is its address. A moveable block of 0 bytes is
// allocated discarded: GlobalLock then answers NULL (ERROR_DISCARDED).
WINBASEAPI HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// The block's address; a moveable block's lock count goes up by one.
// NULL and ERROR_INVALID_HANDLE for a handle that is not a live block.
WINBASEAPI LPVOID WINAPI GlobalLock(HGLOBAL hMem);
// TRUE while a moveable block stays locked; FALSE with NO_ERROR when its
// count reaches 0, FALSE with ERROR_NOT_LOCKED when it was not locked.
// TRUE for a fixed block.
WINBASEAPI BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
// NULL on success (also for NULL); the handle and ERROR_INVALID_HANDLE when
// it is not a live block.
WINBASEAPI HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
// Size in bytes; 0 and ERROR_INVALID_HANDLE for a handle that is not live.
WINBASEAPI SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
// Lock count and GMEM_DISCARDED; GMEM_INVALID_HANDLE for a dead handle.
WINBASEAPI UINT WINAPI GlobalFlags(HGLOBAL hMem);

// ---- Kernel objects: semaphores and waits -----------------------------------
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_INVALID_ADDRESS 487L

// Named semaphores are not supported: a name fails with ERROR_NOT_SUPPORTED.
// NULL and ERROR_INVALID_PARAMETER unless 0 <= initial <= maximum, maximum > 0.
WINBASEAPI HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                          LONG lMaximumCount, LPCWSTR lpName);
// FALSE with ERROR_TOO_MANY_POSTS when the count would pass the maximum (the
// count is then unchanged), ERROR_INVALID_PARAMETER for a count below 1.
WINBASEAPI BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);
// WAIT_OBJECT_0 when the object was signalled (a semaphore's count taken),
// WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that
// is not a live object.
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// FALSE and ERROR_INVALID_HANDLE for a handle that is not a live object.
// Waits already blocked on the object keep it alive until they return.
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);

// ---- Thread local storage ---------------------------------------------------
#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)
#define TLS_MINIMUM_AVAILABLE 64

// 1088 indexes (64 and the expansion slots); a new index reads NULL on every
// thread. TlsGetValue sets the last error to ERROR_SUCCESS when it succeeds,
// as documented, so a stored NULL can be told from a failure.
WINBASEAPI DWORD WINAPI TlsAlloc(VOID);
WINBASEAPI BOOL WINAPI TlsFree(DWORD dwTlsIndex);
WINBASEAPI LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex);
WINBASEAPI BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

// ---- Virtual memory -----------------------------------------------------------
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_EXECUTE_WRITECOPY 0x80
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_FREE 0x00010000
#define MEM_PRIVATE 0x00020000
#define MEM_MAPPED 0x00040000
#define MEM_IMAGE 0x01000000

typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48, "MEMORY_BASIC_INFORMATION has the SDK's x64 size");
static_assert(offsetof(MEMORY_BASIC_INFORMATION, RegionSize) == 24, "MEMORY_BASIC_INFORMATION has the SDK's x64 layout");

// The run of pages from lpAddress's page that share one protection (as the
// process's mappings show it); a PE image's pages are MEM_IMAGE. 0 and
// ERROR_INVALID_PARAMETER for an unmapped address or a short buffer.
WINBASEAPI SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength);
// Changes the protection of the pages the range touches; *lpflOldProtect is
// the first page's previous one. FALSE and ERROR_INVALID_ADDRESS for an
// unmapped range, ERROR_INVALID_PARAMETER for an unknown protection or a
// NULL lpflOldProtect.
WINBASEAPI BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect);

// ---- Code pages ------------------------------------------------------------------
// TRUE when TestChar opens a two-byte character of the code page (932, 936,
// 949, 950); FALSE for the single-byte pages the stand-in knows (the ANSI
// and OEM pages, 1252, 437, 20127, 28591) and UTF-8; FALSE with
// ERROR_INVALID_PARAMETER for another page.
WINBASEAPI BOOL WINAPI IsDBCSLeadByteEx(UINT CodePage, BYTE TestChar);
