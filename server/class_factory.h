// The class object of the extension's class: CClassFactory inside the
// CCachedObject wrapper, kept by the object map for the module's lifetime.
#pragma once

#include <cstddef>
#include <new>

#include "platform/win32.h"
#include "server/interface_table.h"
#include "server/module.h"
#include "server/object_map.h"
#include "server/object_root.h"

class CClassFactory : public IClassFactory, public CObjectRoot<CMultiThreadModel> {
public:
    explicit CClassFactory(InstanceCreatorFunction instanceCreator) : InstanceCreator(instanceCreator) {}
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    // E_POINTER for a null out pointer, else *object is nulled first;
    // CLASS_E_NOAGGREGATION for an outer object with any interface but
    // IID_IUnknown; otherwise the instance creator's answer.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    // Always S_OK; nothing keeps the calls balanced.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
    virtual ~CClassFactory() = default;

    // The rows of QueryInterface, measured from the start of a wrapped object.
    static const InterfaceTableEntry* InterfaceTable();

    InstanceCreatorFunction InstanceCreator;
};

// The wrapper of a class object that the object map caches: the cached
// reference (the first) never locks the server; any reference beyond it
// holds one server lock, however many there are.
template <class Base>
class CCachedObject final : public Base {
public:
    using Base::Base;
    ~CCachedObject() override = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return FindInterface(this, Base::InterfaceTable(), iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        LONG count = this->InternalAddRef();
        if (count == 2) CurrentModule->AddServerLock();
        return static_cast<ULONG>(count);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG count = this->InternalRelease();
        if (count == 0)
            delete this;
        else if (count == 1)
            CurrentModule->ReleaseServerLock();
        return static_cast<ULONG>(count);
    }

    // Task-allocator storage, so a failed allocation answers null rather
    // than throwing.
    static void* operator new(std::size_t size) noexcept { return CoTaskMemAlloc(size); }
    static void operator delete(void* block) noexcept { CoTaskMemFree(block); }
};

// The object map's class-object creator. E_POINTER for a null out pointer,
// else *object is nulled first; E_OUTOFMEMORY when the object or its lock
// cannot be made; otherwise the new object's QueryInterface answer. On
// success the one reference belongs to the holder of *object.
HRESULT CreateFactoryObject(InstanceCreatorFunction instanceCreator, REFIID iid, void** object);
