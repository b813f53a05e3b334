/*
 * Passes replacement calls on to the Replacements map and turns its BOOL into an HRESULT, while
 * the IUnknown methods keep no state.
 */
#include "registrar/registrar.h"

HRESULT STDMETHODCALLTYPE CRegistrar::QueryInterface(REFIID, void** object) {
    if (object != nullptr) *object = nullptr;
    return E_NOTIMPL;
}

ULONG STDMETHODCALLTYPE CRegistrar::AddRef() {
    return 1;
}

ULONG STDMETHODCALLTYPE CRegistrar::Release() {
    return 0;
}

HRESULT STDMETHODCALLTYPE CRegistrar::AddReplacement(LPCOLESTR name, LPCOLESTR text) {
    if (name == nullptr || text == nullptr) return E_INVALIDARG;
    // Null is already refused, so FALSE means a failed allocation or a full map.
    return Replacements.AddCopies(name, text) ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE CRegistrar::ClearReplacements() {
    Replacements.ClearPairs();
    return S_OK;
}

CRegistrar::~CRegistrar() = default;
