// The registrar: holds the replacement variables and runs registration
// scripts with them. It lives in one registration call and is not reference
// counted.
#pragma once

#include "platform/win32.h"
#include "registrar/replacement_map.h"
#include "registrar/script_registrar.h"

class CRegistrar : public IScriptRegistrar {
public:
    CRegistrar() = default;
    CRegistrar(const CRegistrar&) = delete;
    CRegistrar& operator=(const CRegistrar&) = delete;

    // Serves no interface: E_NOTIMPL, with a given out pointer set to null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    // The registrar's life is its owner's: these count nothing.
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR name, LPCOLESTR text) override;
    HRESULT STDMETHODCALLTYPE ClearReplacements() override;
    virtual ~CRegistrar();

    // Runs a script resource (resource type, e.g. "REGISTRY") of the module
    // file at modulePath with this registrar's variables. resourceName may be
    // an integer identifier (MAKEINTRESOURCEW).
    HRESULT RunResourceScript(LPCOLESTR modulePath, LPCWSTR resourceName, LPCWSTR resourceType, BOOL registering);

    CReplacementMap Replacements;
};
