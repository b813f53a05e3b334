// An IShellItemArray of the tests' own: each item answers SIGDN_FILESYSPATH
// with the path it was made with (or E_INVALIDARG for an item without one,
// as Windows answers for a library or a phone), and every call it serves is
// counted and can be failed. The paths need not exist and may hold what no
// file name holds (a double quote), so a selection can be shaped at will.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace qvtest {

// A path, or none for an item outside the file system.
using ItemPath = std::optional<std::u16string>;

class FakeShellItemArray;

// The fakes' IUnknown: no other interface, and a reference count the tests
// read, starting at the one reference their maker holds.
template <class Interface>
class FakeUnknown : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        if (object != nullptr) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++Count; }
    ULONG STDMETHODCALLTYPE Release() override { return --Count; }

    ULONG Count = 1;
};

class FakeShellItem final : public FakeUnknown<IShellItem> {
public:
    FakeShellItem(FakeShellItemArray& owner, ItemPath path) : Owner(owner), Path(std::move(path)) {}

    HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParent(IShellItem** ppsi) override {
        *ppsi = nullptr;
        return E_NOTIMPL;
    }
    inline HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdnName, LPWSTR* ppszName) override;
    HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF* psfgaoAttribs) override {
        *psfgaoAttribs = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int* piOrder) override {
        *piOrder = 0;
        return E_NOTIMPL;
    }

    FakeShellItemArray& Owner;
    ItemPath Path;
};

class FakeShellItemArray final : public FakeUnknown<IShellItemArray> {
public:
    explicit FakeShellItemArray(const std::vector<ItemPath>& paths) {
        for (const ItemPath& path : paths) Items.push_back(std::make_unique<FakeShellItem>(*this, path));
    }
    FakeShellItemArray(const FakeShellItemArray&) = delete;
    FakeShellItemArray& operator=(const FakeShellItemArray&) = delete;

    HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void** ppvOut) override {
        *ppvOut = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF* psfgaoAttribs) override {
        *psfgaoAttribs = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* pdwNumItems) override {
        ++CountCalls;
        if (Failing()) return FailWith;
        *pdwNumItems = static_cast<DWORD>(Items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetItemAt(DWORD dwIndex, IShellItem** ppsi) override {
        ++ItemCalls;
        *ppsi = nullptr;
        if (Failing()) return FailWith;
        if (dwIndex >= Items.size()) return E_INVALIDARG;
        Items[dwIndex]->AddRef();
        *ppsi = Items[dwIndex].get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems** ppenumShellItems) override {
        *ppenumShellItems = nullptr;
        return E_NOTIMPL;
    }

    // References to items still held by whoever took them.
    ULONG OutstandingItems() const {
        ULONG outstanding = 0;
        for (const auto& item : Items) outstanding += item->Count - 1;
        return outstanding;
    }
    // The n-th call of GetCount, GetItemAt and GetDisplayName together
    // (from 1; 0: none) answers `hr`.
    void FailCall(ULONG n, HRESULT hr) {
        FailAt = n;
        FailWith = hr;
        Calls = 0;
    }
    bool Failing() { return ++Calls == FailAt; }

    std::vector<std::unique_ptr<FakeShellItem>> Items;
    ULONG CountCalls = 0, ItemCalls = 0, NameCalls = 0;
    ULONG Calls = 0, FailAt = 0;
    HRESULT FailWith = S_OK;
};

HRESULT STDMETHODCALLTYPE FakeShellItem::GetDisplayName(SIGDN sigdnName, LPWSTR* ppszName) {
    ++Owner.NameCalls;
    if (ppszName == nullptr) return E_POINTER;
    *ppszName = nullptr;
    if (Owner.Failing()) return Owner.FailWith;
    if (sigdnName != SIGDN_FILESYSPATH) return E_NOTIMPL;
    if (!Path) return E_INVALIDARG;
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((Path->size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, Path->c_str(), (Path->size() + 1) * sizeof(WCHAR));
    *ppszName = copy;
    return S_OK;
}

}  // namespace qvtest
