#include "server/exports.h"

#include "server/module.h"
#include "server/object_map.h"

// {8AB81E65-CB2F-11D3-8D3B-AC2F34F1FA3C}
const GUID ModuleLibraryId = {0x8AB81E65, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        ServerModule->StartModule(ObjectMap, instance, &ModuleLibraryId);
        // The module keeps no per-thread state.
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        ServerModule->StopModule();
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return ServerModule->FindClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow(void) { return ServerModule->ServerLockCount() == 0 ? S_OK : S_FALSE; }
