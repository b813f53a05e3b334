#include "server/class_factory.h"

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr && !IsEqualGUID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return InstanceCreator(outer, iid, object);
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    if (lock)
        CurrentModule->AddServerLock();
    else
        CurrentModule->ReleaseServerLock();
    return S_OK;
}

namespace {
// Built with the module's other records at load, before any thread can ask:
// a table inside the function would need a guarded first use.
const InterfaceTableEntry FactoryInterfaces[] = {
    {&IID_IClassFactory, BaseOffset<CCachedObject<CClassFactory>, IClassFactory>(), InterfaceEntryOffset},
    {nullptr, 0, InterfaceEntryEnd},
};
}  // namespace

const InterfaceTableEntry* CClassFactory::InterfaceTable() {
    return FactoryInterfaces;
}

HRESULT CreateFactoryObject(InstanceCreatorFunction instanceCreator, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    auto* factory = new CCachedObject<CClassFactory>(instanceCreator);
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT result = factory->ObjectLock.SetUp();
    if (SUCCEEDED(result)) {
        result = factory->QueryInterface(iid, object);
        if (result == S_OK) return S_OK;
    }
    // The object was never handed out (a failed lookup nulls *object), so
    // it goes without a Release.
    *object = nullptr;
    delete factory;
    return result;
}
