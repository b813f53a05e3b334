// The IUnknown of the shell's own COM objects: born with one reference,
// destroyed at the last Release, and QueryInterface answering IUnknown and
// the identifiers the object lists (Served), always with the one Interface
// pointer it derives from.
#pragma once
#include <atomic>

#include "platform/win32.h"

template <class Derived, class Interface, const IID*... Served>
class CShellObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !(IsEqualIID(riid, *Served) || ...)) return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++Refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --Refs;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

    ULONG RefCount() const { return Refs.load(); }

private:
    std::atomic<ULONG> Refs{1};
};
