// COM objects of the command's tests, benchmark and fuzz target: a plain
// IUnknown around CScanMenuExt and CScanCommand, a data object base for
// selections of their own, one that hands out a fixed medium, and a medium
// owner that counts.
#pragma once

#include <string>

#include "extension/scan_command.h"
#include "extension/scan_menu_ext.h"

namespace qvtest {

// The server's wrapper supplies IUnknown in the product; here a plain one
// does, so each class is exercised on its own.
template <class Class>
class PlainUnknown : public Class {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        if (object != nullptr) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(this->InternalAddRef()); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(this->InternalRelease()); }
};

class TestExtension final : public PlainUnknown<CScanMenuExt> {
public:
    using CScanMenuExt::ComposeScannerPath;

    bool HoldsParameterString() const { return static_cast<bool>(ParameterString); }
    const WCHAR* ParameterText() const { return ParameterString.get(); }
    std::u16string Parameters() const {
        return ParameterString ? std::u16string(ParameterString.get()) : std::u16string();
    }
    std::u16string Scanner() const { return std::u16string(ScannerPath); }
};

// The same for the Explorer command.
class TestCommand final : public PlainUnknown<CScanCommand> {};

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

// A data object of the tests' own (for media the shell's selection never
// hands out, or one prebuilt drop block for every call): it answers every
// GetData with the medium it was given and keeps the format asked for.
class FixedMediumDataObject final : public GetDataOnlyObject {
public:
    explicit FixedMediumDataObject(STGMEDIUM medium) : Medium(medium) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return ++Count; }
    ULONG STDMETHODCALLTYPE Release() override { return --Count; }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        Requested = *format;
        *medium = Medium;
        return S_OK;
    }

    STGMEDIUM Medium;
    FORMATETC Requested{};
    ULONG Count = 1;
};

// Stands in for the owner of a medium: counts the releases it receives.
class ReleaseCounter final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++Count; }
    ULONG STDMETHODCALLTYPE Release() override {
        ++Releases;
        return --Count;
    }
    ULONG Count = 1;
    ULONG Releases = 0;
};

// A global block as the medium of a drop list; owner, when given, is the
// medium's pUnkForRelease (the block is then the owner's to free).
inline STGMEDIUM GlobalMedium(HGLOBAL block, IUnknown* owner = nullptr) {
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    medium.pUnkForRelease = owner;
    return medium;
}

}  // namespace qvtest
