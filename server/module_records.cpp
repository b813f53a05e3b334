// The three process-wide records, built in this order before DllMain runs
// and torn down in the reverse order after the process detach.
#include "server/module_records.h"

CProcessRecord<CClassObjectRegistry> ClassObjectRegistry;
CProcessRecord<CModuleInstance> ModuleInstance;
CProcessRecord<CServerModule> ServerModule;

void BuildModuleRecords() {
    ClassObjectRegistry.Build();
    ModuleInstance.Build();
    ServerModule.Build();
}

void TearDownModuleRecords() {
    ServerModule.TearDown();
    ModuleInstance.TearDown();
    ClassObjectRegistry.TearDown();
}

#ifndef _WIN32
namespace {
// The host module is loaded by the system's dynamic loader, whose start-up
// runs this before the stand-in calls DllMain; the unit tests, which link
// the objects and never call DllMain, get their records the same way. The
// DLL has no such start-up: its entry point builds them.
struct CHostStartUp {
    CHostStartUp() { BuildModuleRecords(); }
    ~CHostStartUp() { TearDownModuleRecords(); }
} HostStartUp;
}  // namespace
#endif
