#include "server/module_instance.h"

namespace {
// Any address inside this module names it.
void ModuleAnchor() {}
}  // namespace

CModuleInstance::CModuleInstance() {
    HMODULE handle = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ModuleAnchor), &handle))
        ModuleHandle = handle;
}
