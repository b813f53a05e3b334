// Creation of the module's instances, the object map's instance creators:
// the classic context-menu extension and the Explorer command.
#pragma once

#include "extension/scan_command.h"
#include "extension/scan_menu_ext.h"
#include "platform/win32.h"
#include "server/instance.h"

template <>
const InterfaceTableEntry* InstanceInterfaceTable<CScanMenuExt>();
template <>
const InterfaceTableEntry* InstanceInterfaceTable<CScanCommand>();

// E_POINTER for a null out pointer, else *object is nulled first;
// CLASS_E_NOAGGREGATION for any outer object; otherwise as
// CreateExtensionObject.
HRESULT CreateExtensionNoOuter(IUnknown* outer, REFIID iid, void** object);
// E_POINTER for a null out pointer, else *object is nulled first;
// E_OUTOFMEMORY when no instance can be allocated (no lock taken);
// E_NOINTERFACE for an interface the extension does not serve (the new
// instance is destroyed again). On success the caller holds the one
// reference.
HRESULT CreateExtensionObject(REFIID iid, void** object);

// The same two for the Explorer command.
HRESULT CreateCommandNoOuter(IUnknown* outer, REFIID iid, void** object);
HRESULT CreateCommandObject(REFIID iid, void** object);
