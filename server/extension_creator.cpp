#include "server/extension_creator.h"

namespace {
// Built at load, before any object exists: see FactoryInterfaces.
const InterfaceTableEntry ExtensionInterfaces[] = {
    {&IID_IShellExtInit, BaseOffset<CScanMenuExt, IShellExtInit>(), InterfaceEntryOffset},
    {&IID_IContextMenu, BaseOffset<CScanMenuExt, IContextMenu>(), InterfaceEntryOffset},
    {nullptr, 0, InterfaceEntryEnd},
};
}  // namespace

template <>
const InterfaceTableEntry* InstanceInterfaceTable<CScanMenuExt>() {
    return ExtensionInterfaces;
}

HRESULT CreateExtensionNoOuter(IUnknown* outer, REFIID iid, void** object) {
    if (outer == nullptr) return CreateExtensionObject(iid, object);
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return CLASS_E_NOAGGREGATION;
}

HRESULT CreateExtensionObject(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    auto* instance = new CInstance<CScanMenuExt>();
    if (instance == nullptr) return E_OUTOFMEMORY;
    HRESULT result = instance->QueryInterface(iid, object);
    if (result != S_OK) {
        // Never handed out: destroying it gives its server lock back.
        *object = nullptr;
        delete instance;
        return result;
    }
    return S_OK;
}
