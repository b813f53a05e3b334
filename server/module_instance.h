// The module's own instance handle, taken from the module image when the
// process-wide records are built at load.
#pragma once

#include "platform/win32.h"
#include "server/process_record.h"

class CModuleInstance {
public:
    CModuleInstance();
    HINSTANCE ModuleHandle = nullptr;
};

// Defined beside the other process-wide records, which are built in a fixed
// order before DllMain runs.
extern CProcessRecord<CModuleInstance> ModuleInstance;
