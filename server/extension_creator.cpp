#include "server/extension_creator.h"

namespace {
// Built at load, before any object exists: see FactoryInterfaces.
const InterfaceTableEntry ExtensionInterfaces[] = {
    {&IID_IShellExtInit, BaseOffset<CScanMenuExt, IShellExtInit>(), InterfaceEntryOffset},
    {&IID_IContextMenu, BaseOffset<CScanMenuExt, IContextMenu>(), InterfaceEntryOffset},
    {nullptr, 0, InterfaceEntryEnd},
};
const InterfaceTableEntry CommandInterfaces[] = {
    {&IID_IExplorerCommand, BaseOffset<CScanCommand, IExplorerCommand>(), InterfaceEntryOffset},
    {&IID_IObjectWithSite, BaseOffset<CScanCommand, IObjectWithSite>(), InterfaceEntryOffset},
    {nullptr, 0, InterfaceEntryEnd},
};

template <class T>
HRESULT CreateObject(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The class's operator new is noexcept, so on null the constructor is skipped and no server
    // lock is taken.
    auto* instance = new CInstance<T>();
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

template <class T>
HRESULT CreateObjectNoOuter(IUnknown* outer, REFIID iid, void** object) {
    // CClassFactory::CreateInstance lets an outer object through when IID_IUnknown is asked for;
    // that case is refused here.
    if (outer == nullptr) return CreateObject<T>(iid, object);
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return CLASS_E_NOAGGREGATION;
}
}  // namespace

template <>
const InterfaceTableEntry* InstanceInterfaceTable<CScanMenuExt>() {
    return ExtensionInterfaces;
}

template <>
const InterfaceTableEntry* InstanceInterfaceTable<CScanCommand>() {
    return CommandInterfaces;
}

HRESULT CreateExtensionNoOuter(IUnknown* outer, REFIID iid, void** object) {
    return CreateObjectNoOuter<CScanMenuExt>(outer, iid, object);
}

HRESULT CreateExtensionObject(REFIID iid, void** object) { return CreateObject<CScanMenuExt>(iid, object); }

HRESULT CreateCommandNoOuter(IUnknown* outer, REFIID iid, void** object) {
    return CreateObjectNoOuter<CScanCommand>(outer, iid, object);
}

HRESULT CreateCommandObject(REFIID iid, void** object) { return CreateObject<CScanCommand>(iid, object); }
