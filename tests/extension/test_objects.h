// COM objects of the command's tests and benchmark: a plain IUnknown around
// CScanMenuExt and CScanCommand, and a data object base for selections of
// their own.
#pragma once

#include <string>

#include "extension/scan_command.h"
#include "extension/scan_menu_ext.h"

namespace qvtest {

// The server's wrapper supplies IUnknown in the product; here a plain one
// does, so the class is exercised on its own.
class TestExtension final : public CScanMenuExt {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        if (object != nullptr) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InternalAddRef()); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InternalRelease()); }

    using CScanMenuExt::ComposeScannerPath;

    bool HoldsParameterString() const { return static_cast<bool>(ParameterString); }
    const WCHAR* ParameterText() const { return ParameterString.get(); }
    std::u16string Parameters() const {
        return ParameterString ? std::u16string(ParameterString.get()) : std::u16string();
    }
    std::u16string Scanner() const { return std::u16string(ScannerPath); }
};

// The same for the Explorer command.
class TestCommand final : public CScanCommand {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        if (object != nullptr) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InternalAddRef()); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InternalRelease()); }
};

// A data object that serves GetData only; the command calls nothing else.
class GetDataOnlyObject : public IDataObject {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
};

}  // namespace qvtest
