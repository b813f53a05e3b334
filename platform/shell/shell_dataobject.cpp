// Data transfer for the shell: interface identifiers, storage media, the
// CF_HDROP drop list and a selection data object for tests.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/internal/global_memory.h"
#include "platform/internal/strings.h"
#include "platform/shell/shell_object.h"
#include "platform/test_control.h"

EXTERN_GUID_DECL(IID_IDataObject) = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_GUID_DECL(IID_IShellExtInit) = {0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
EXTERN_GUID_DECL(IID_IContextMenu) = {0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- Storage media ---------------------------------------------------------------

namespace {
std::atomic<LONG>& LockedGlobalReleases() {
    static std::atomic<LONG> releases{0};
    return releases;
}
}  // namespace

WINOLEAPI_(void) ReleaseStgMedium(LPSTGMEDIUM pmedium) {
    if (pmedium == nullptr) return;
    // Windows frees a locked block as readily as an unlocked one, and a
    // later unlock then touches a dead handle; counted, so tests can tell.
    if (pmedium->tymed == TYMED_HGLOBAL && pmedium->hGlobal != nullptr) {
        const DWORD lastError = GetLastError();
        const UINT flags = GlobalFlags(pmedium->hGlobal);
        if ((flags & GMEM_INVALID_HANDLE) == 0 && (flags & GMEM_LOCKCOUNT) != 0) LockedGlobalReleases()++;
        SetLastError(lastError);
    }
    // With pUnkForRelease the provider owns the data: only the file name and
    // interface media, which the receiver holds references to, are let go.
    const bool receiverOwns = pmedium->pUnkForRelease == nullptr;
    switch (pmedium->tymed) {
        case TYMED_HGLOBAL:
            if (receiverOwns && pmedium->hGlobal != nullptr) GlobalFree(pmedium->hGlobal);
            break;
        case TYMED_GDI:
            if (receiverOwns && pmedium->hBitmap != nullptr) DeleteObject(pmedium->hBitmap);
            break;
        case TYMED_FILE:
            CoTaskMemFree(pmedium->lpszFileName);
            break;
        case TYMED_ISTREAM:
        case TYMED_ISTORAGE:
            // Every COM interface pointer is an IUnknown pointer.
            if (pmedium->pstm != nullptr) reinterpret_cast<IUnknown*>(pmedium->pstm)->Release();
            break;
        default:
            break;
    }
    if (!receiverOwns) pmedium->pUnkForRelease->Release();
}

// ---- Drop lists ------------------------------------------------------------------

namespace {

// The block's address: the shell hands over its handle, and a caller that
// locked the block may pass the address instead, as on Windows. Null for a
// handle whose block holds no data.
const void* DropAddress(HDROP hDrop) {
    const DWORD lastError = GetLastError();
    const void* address = GlobalLock(hDrop);
    if (address != nullptr) {
        GlobalUnlock(hDrop);  // the caller holds the handle, so the block stays
    } else if (GetLastError() == ERROR_INVALID_HANDLE) {
        address = hDrop;  // not a handle: the address itself
    }
    SetLastError(lastError);
    return address;
}

// The documented answer for a path of `length` characters: its length for
// a NULL buffer, else at most cch - 1 characters copied and terminated.
UINT CopyPath(const WCHAR* path, size_t length, LPWSTR lpszFile, UINT cch) {
    if (lpszFile == nullptr) return static_cast<UINT>(length);
    if (cch == 0) return 0;
    const size_t copied = length < cch - 1 ? length : cch - 1;
    std::memcpy(lpszFile, path, copied * sizeof(WCHAR));
    lpszFile[copied] = 0;
    return static_cast<UINT>(copied);
}

template <typename Char>
UINT CountPaths(const Char* list) {
    UINT count = 0;
    for (const Char* p = list; *p != 0; ++p) {
        ++count;
        while (*p != 0) ++p;
    }
    return count;
}

// Path iFile of a list in either character width, found by walking the list
// from its start: Windows documents no memory of an earlier read.
template <typename Char>
UINT QueryPath(const Char* list, UINT iFile, LPWSTR lpszFile, UINT cch) {
    const Char* path = list;
    for (UINT index = 0; index < iFile; ++index) {
        if (*path == 0) return 0;  // past the end
        while (*path != 0) ++path;
        ++path;
    }
    if (*path == 0) return 0;
    size_t length = 0;
    while (path[length] != 0) ++length;
    if constexpr (sizeof(Char) == 1) {
        std::u16string wide;
        const int needed = MultiByteToWideChar(CP_ACP, 0, path, static_cast<int>(length), nullptr, 0);
        if (needed > 0) {
            wide.resize(static_cast<size_t>(needed));
            MultiByteToWideChar(CP_ACP, 0, path, static_cast<int>(length), wide.data(), needed);
        }
        return CopyPath(wide.data(), wide.size(), lpszFile, cch);
    } else {
        return CopyPath(path, length, lpszFile, cch);
    }
}

}  // namespace

SHSTDAPI_(UINT) DragQueryFileW(HDROP hDrop, UINT iFile, LPWSTR lpszFile, UINT cch) {
    if (hDrop == nullptr) return 0;
    const void* block = DropAddress(hDrop);
    if (block == nullptr) return 0;
    const auto* header = static_cast<const DROPFILES*>(block);
    if (header->pFiles < sizeof(DROPFILES)) return 0;
    const void* list = static_cast<const BYTE*>(block) + header->pFiles;
    const bool wide = header->fWide != FALSE;
    if (iFile == 0xFFFFFFFFu)
        return wide ? CountPaths(static_cast<const WCHAR*>(list)) : CountPaths(static_cast<const CHAR*>(list));
    return wide ? QueryPath(static_cast<const WCHAR*>(list), iFile, lpszFile, cch)
                : QueryPath(static_cast<const CHAR*>(list), iFile, lpszFile, cch);
}

QV_PLATFORM_EXPORT HGLOBAL QvTestBuildDropFiles(const WCHAR* const* paths, UINT count) {
    size_t characters = 1;  // the list's final NUL
    for (UINT i = 0; i < count; ++i) characters += qvp::Utf16Length(paths[i]) + 1;
    const size_t bytes = sizeof(DROPFILES) + characters * sizeof(WCHAR);
    HGLOBAL block = GlobalAlloc(GHND, bytes);
    if (block == nullptr) return nullptr;
    auto* header = static_cast<DROPFILES*>(GlobalLock(block));
    if (header == nullptr) {
        GlobalFree(block);
        return nullptr;
    }
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    auto* out = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(header) + sizeof(DROPFILES));
    for (UINT i = 0; i < count; ++i) {
        const size_t length = qvp::Utf16Length(paths[i]);
        std::memcpy(out, paths[i], length * sizeof(WCHAR));
        out += length;
        *out++ = 0;
    }
    *out = 0;
    GlobalUnlock(block);
    return block;
}

// ---- The selection data object ---------------------------------------------------

namespace {

std::atomic<LONG>& LiveDataObjects() {
    static std::atomic<LONG> live{0};
    return live;
}

class DropDataObject;

// Objects made here, which the test-control calls below may drive.
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}
std::vector<DropDataObject*>& Registry() {
    static std::vector<DropDataObject*>* objects = new std::vector<DropDataObject*>;
    return *objects;
}

// Released by the receiver of a medium when the data object keeps the block:
// its last Release frees the block, then lets go of the data object.
class MediumRelease final : public CShellObject<MediumRelease, IUnknown> {
public:
    MediumRelease(DropDataObject* owner, HGLOBAL block);
    ~MediumRelease();

private:
    DropDataObject* owner_;
    HGLOBAL block_;
};

class DropDataObject final : public CShellObject<DropDataObject, IDataObject, &IID_IDataObject> {
public:
    explicit DropDataObject(std::vector<std::u16string> paths) : paths_(std::move(paths)) { LiveDataObjects()++; }
    ~DropDataObject() {
        {
            std::lock_guard<std::mutex> guard(RegistryLock());
            std::erase(Registry(), this);
        }
        LiveDataObjects()--;
    }

    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        ++getDataCalls_;
        if (format == nullptr || medium == nullptr) return E_INVALIDARG;
        const HRESULT forced = getDataResult_.load();
        if (FAILED(forced)) return forced;
        const HRESULT check = Check(format);
        if (FAILED(check)) return check;
        std::vector<const WCHAR*> list;
        for (const auto& p : paths_) list.push_back(p.c_str());
        HGLOBAL block = QvTestBuildDropFiles(list.data(), static_cast<UINT>(list.size()));
        if (block == nullptr) return E_OUTOFMEMORY;
        IUnknown* release = nullptr;
        if (releaseThroughUnknown_.load()) {
            release = new (std::nothrow) MediumRelease(this, block);
            if (release == nullptr) {
                GlobalFree(block);
                return E_OUTOFMEMORY;
            }
            outstandingTokens_++;
        } else {
            std::lock_guard<std::mutex> guard(lock_);
            // Forget media whose blocks are gone, so the list stays short.
            std::erase_if(handedOut_, [](const HandedOut& m) { return qvp::GlobalBlockSerial(m.block) != m.serial; });
            handedOut_.push_back(HandedOut{block, qvp::GlobalBlockSerial(block)});
        }
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = block;
        medium->pUnkForRelease = release;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        if (format == nullptr) return E_INVALIDARG;
        return Check(format);
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out != nullptr) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC** out) override {
        if (out != nullptr) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** out) override {
        if (out != nullptr) *out = nullptr;
        return OLE_E_ADVISENOTSUPPORTED;
    }

    void SetGetDataResult(HRESULT hr) { getDataResult_ = hr; }
    void SetReleaseThroughUnknown(bool on) { releaseThroughUnknown_ = on; }
    void TokenReleased(HGLOBAL block) {
        GlobalFree(block);
        outstandingTokens_--;
    }
    LONG Outstanding() {
        std::lock_guard<std::mutex> guard(lock_);
        LONG live = 0;
        // A freed handle may be reused by another block: the serial tells.
        for (const HandedOut& m : handedOut_)
            if (qvp::GlobalBlockSerial(m.block) == m.serial) ++live;
        return live + outstandingTokens_.load();
    }
    ULONG GetDataCalls() const { return getDataCalls_.load(); }

private:
    static HRESULT Check(const FORMATETC* format) {
        if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
        if (format->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (format->lindex != -1) return DV_E_LINDEX;
        if ((format->tymed & TYMED_HGLOBAL) == 0) return DV_E_TYMED;
        return S_OK;
    }

    std::vector<std::u16string> paths_;
    std::atomic<HRESULT> getDataResult_{S_OK};
    std::atomic<bool> releaseThroughUnknown_{false};
    std::atomic<ULONG> getDataCalls_{0};
    std::atomic<LONG> outstandingTokens_{0};
    struct HandedOut {
        HGLOBAL block;
        uint64_t serial;
    };
    std::mutex lock_;
    std::vector<HandedOut> handedOut_;
};

MediumRelease::MediumRelease(DropDataObject* owner, HGLOBAL block) : owner_(owner), block_(block) {
    owner_->AddRef();
}

MediumRelease::~MediumRelease() {
    owner_->TokenReleased(block_);
    owner_->Release();
}

DropDataObject* Known(IDataObject* object) {
    if (object == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(RegistryLock());
    for (DropDataObject* known : Registry())
        if (static_cast<IDataObject*>(known) == object) return known;
    return nullptr;
}

}  // namespace

QV_PLATFORM_EXPORT HRESULT QvTestCreateDropDataObject(const WCHAR* const* paths, UINT count, IDataObject** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        std::vector<std::u16string> list;
        for (UINT i = 0; i < count; ++i) list.emplace_back(paths[i]);
        auto* object = new DropDataObject(std::move(list));
        {
            std::lock_guard<std::mutex> guard(RegistryLock());
            Registry().push_back(object);
        }
        *out = object;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A call for an object not made here, or already destroyed, does nothing.
QV_PLATFORM_EXPORT void QvTestSetDropDataGetDataResult(IDataObject* dataObject, HRESULT hr) {
    if (DropDataObject* object = Known(dataObject)) object->SetGetDataResult(hr);
}
QV_PLATFORM_EXPORT void QvTestSetDropDataReleaseThroughUnknown(IDataObject* dataObject, BOOL throughUnknown) {
    if (DropDataObject* object = Known(dataObject)) object->SetReleaseThroughUnknown(throughUnknown != FALSE);
}
QV_PLATFORM_EXPORT LONG QvTestDropDataOutstandingMedia(IDataObject* dataObject) {
    DropDataObject* object = Known(dataObject);
    return object ? object->Outstanding() : 0;
}
QV_PLATFORM_EXPORT ULONG QvTestDropDataGetDataCalls(IDataObject* dataObject) {
    DropDataObject* object = Known(dataObject);
    return object ? object->GetDataCalls() : 0;
}
QV_PLATFORM_EXPORT ULONG QvTestDropDataRefCount(IDataObject* dataObject) {
    DropDataObject* object = Known(dataObject);
    return object ? object->RefCount() : 0;
}
QV_PLATFORM_EXPORT LONG QvTestLockedGlobalReleases(void) {
    return LockedGlobalReleases().load();
}
QV_PLATFORM_EXPORT LONG QvTestLiveDropDataObjects(void) {
    return LiveDataObjects().load();
}

QV_PLATFORM_EXPORT void QvTestResetShellState(void) {
    QvTestResetSpecialFolders();
    QvTestSetElevationConsent(TRUE);
    QvTestFailNextLaunch(0);
    QvTestClearLaunchJournal();
    QvTestFailLoadBitmap(0);
    QvTestFailShellItemCall(0, nullptr, S_OK);
}
