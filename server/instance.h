// The wrapper that makes a creatable class a COM object: it supplies
// QueryInterface, AddRef, Release and the destructor, and holds one server
// lock from construction to destruction.
#pragma once

#include <cstddef>
#include <new>

#include "platform/win32.h"
#include "server/interface_table.h"
#include "server/module.h"

// The rows of a wrapped class's QueryInterface, measured from the start of
// the object; specialised beside each class's creator.
template <class T>
const InterfaceTableEntry* InstanceInterfaceTable();

template <class T>
class CInstance final : public T {
public:
    CInstance() { CurrentModule->AddServerLock(); }
    // The server lock goes first, then the class's own destruction.
    virtual ~CInstance() { CurrentModule->ReleaseServerLock(); }
    CInstance(const CInstance&) = delete;
    CInstance& operator=(const CInstance&) = delete;

    // Every interface of the object resolves to these, so all share one
    // count and answer the same lookups.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return FindInterface(static_cast<T*>(this), InstanceInterfaceTable<T>(), iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(this->InternalAddRef()); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG count = this->InternalRelease();
        if (count == 0) delete this;
        return static_cast<ULONG>(count);
    }

    // Task-allocator storage, so a failed allocation answers null rather
    // than throwing.
    static void* operator new(std::size_t size) noexcept { return CoTaskMemAlloc(size); }
    static void operator delete(void* block) noexcept { CoTaskMemFree(block); }
};
