// The registrar's own interface: replacement variables for the scripts it
// runs.
#pragma once

#include "platform/win32.h"

struct IScriptRegistrar : public IUnknown {
    // Adds a copy of the pair after any earlier pair of the same name.
    // E_INVALIDARG for a null name or text, E_OUTOFMEMORY when a copy fails.
    virtual HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR name, LPCOLESTR text) = 0;
    // Removes every pair; always S_OK.
    virtual HRESULT STDMETHODCALLTYPE ClearReplacements() = 0;

protected:
    // Objects are destroyed through their own class, never through the
    // interface.
    ~IScriptRegistrar() = default;
};
