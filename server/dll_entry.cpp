// The DLL's entry point, in place of a C runtime's start-up: the module has
// no thread-local data, no constructor list and no pseudo-relocations, so
// the loader runs no TLS callback of ours, DisableThreadLibraryCalls is
// honoured, and a thread's start or exit never reaches the module.
#ifdef _WIN32
#include "server/exports.h"
#include "server/image_hardening.h"
#include "server/module_records.h"

extern "C" __attribute__((no_stack_protector)) BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason,
                                                                        LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Before any function with a checked frame runs.
        InitializeSecurityCookie();
        BuildModuleRecords();
        const BOOL started = DllMain(instance, reason, reserved);
        if (!started) {
            TearDownModuleRecords();
        }
        return started;
    }
    const BOOL result = DllMain(instance, reason, reserved);
    if (reason == DLL_PROCESS_DETACH) {
        TearDownModuleRecords();
    }
    return result;
}
#endif
