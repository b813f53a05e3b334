/* A DLL without TLS that turns its thread notifications off at its process
 * attach, as most DLLs do, and counts any that still reach it. */
#include <windows.h>

static LONG threadCalls;
static BOOL disabled;

BOOL WINAPI FixtureEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) disabled = DisableThreadLibraryCalls(instance);
    if (reason == DLL_THREAD_ATTACH || reason == DLL_THREAD_DETACH) InterlockedIncrement(&threadCalls);
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI QuietDisabled(void) { return disabled; }
__declspec(dllexport) LONG WINAPI QuietThreadCalls(void) { return threadCalls; }
