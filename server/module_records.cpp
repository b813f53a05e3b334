// The three process-wide records, defined in one translation unit so that
// they are built in this order at load, before DllMain runs, and torn down
// in the reverse order after the process detach.
#include "server/class_object_registry.h"
#include "server/module.h"
#include "server/module_instance.h"

CClassObjectRegistry ClassObjectRegistry;
CModuleInstance ModuleInstance;
CServerModule ServerModule;
