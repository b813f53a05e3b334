// The module's process-wide records and their one order of building.
#pragma once

#include "server/class_object_registry.h"
#include "server/module.h"
#include "server/module_instance.h"
#include "server/process_record.h"

// Before DllMain's process attach, and after its process detach.
void BuildModuleRecords();
void TearDownModuleRecords();
