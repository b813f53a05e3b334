#include "extension/scan_menu_ext.h"

#include <utility>

#include "extension/bounded_text.h"
#include "server/module_instance.h"

// {8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}
const CLSID CLSID_ScanMenuExt = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};

namespace {

constexpr WORD MenuBitmapId = 201;
constexpr WCHAR MenuText[] = W("Scan With Quvaro");
constexpr WCHAR HelpText[] = W("Scan file(s) with Quvaro");
constexpr WCHAR Verb[] = W("QuvaroExt");
constexpr UINT UsedNoIdentifier = 0;  // success codes whose code field counts identifiers
constexpr UINT UsedOneIdentifier = 1;

// The request bits GetCommandString looks at.
constexpr UINT HelpTextBit = 0x1;  // GCS_HELPTEXTA
constexpr UINT ValidateBit = 0x2;  // GCS_VALIDATEA
constexpr UINT UnicodeBit = 0x4;   // GCS_UNICODE

// At most the text and its terminator: lstrcpyn copies min(bound - 1, length)
// units, so a smaller bound gives the same copy and never overflows an int.
template <SIZE_T N>
int CopyBound(UINT cchMax) {
    return cchMax < N ? static_cast<int>(cchMax) : static_cast<int>(N);
}

template <SIZE_T N>
void CopyWide(const WCHAR (&text)[N], CHAR* pszName, UINT cchMax) {
    lstrcpynW(reinterpret_cast<LPWSTR>(pszName), text, CopyBound<N>(cchMax));
}

// The text in the thread's ANSI code page; a failed conversion copies an
// empty text rather than whatever the buffer held.
template <SIZE_T N>
void CopyAnsi(const WCHAR (&text)[N], CHAR* pszName, UINT cchMax) {
    const int length = lstrlenW(text) + 1;
    CHAR converted[2 * N];
    converted[0] = 0;
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, converted, 2 * length, nullptr, nullptr) == 0) {
        converted[0] = 0;
    }
    lstrcpynA(pszName, converted, CopyBound<2 * N>(cchMax));
}

// Unlocks and releases the medium that GetData handed over, on every path.
class CHeldMedium {
public:
    explicit CHeldMedium(STGMEDIUM& medium) : Medium(medium) {}
    ~CHeldMedium() {
        if (Locked) {
            GlobalUnlock(Medium.hGlobal);
        }
        ReleaseStgMedium(&Medium);
    }
    CHeldMedium(const CHeldMedium&) = delete;
    CHeldMedium& operator=(const CHeldMedium&) = delete;

    HDROP Lock() {
        void* data = GlobalLock(Medium.hGlobal);
        Locked = data != nullptr;
        return static_cast<HDROP>(data);
    }

private:
    STGMEDIUM& Medium;
    bool Locked = false;
};

bool ContainsQuote(const WCHAR* text, UINT length) {
    for (UINT i = 0; i < length; ++i) {
        if (text[i] == '"') {
            return true;
        }
    }
    return false;
}

UINT TrailingBackslashes(const WCHAR* text, UINT length) {
    UINT count = 0;
    while (count < length && text[length - 1 - count] == '\\') {
        ++count;
    }
    return count;
}

// The parameter string under construction. The appends go to the tail with
// the room left behind it, so building stays linear in the string's length.
class CParameterBuilder {
public:
    // E_OUTOFMEMORY when the capacity is past the bounded-text limit or
    // cannot be allocated.
    HRESULT Allocate(ULONGLONG capacity) {
        if (capacity > BoundedTextMaxCapacity) {
            return E_OUTOFMEMORY;
        }
        Text.reset(static_cast<WCHAR*>(CoTaskMemAlloc(static_cast<SIZE_T>(capacity) * sizeof(WCHAR))));
        if (!Text) {
            return E_OUTOFMEMORY;
        }
        Capacity = static_cast<SIZE_T>(capacity);
        Text.get()[0] = 0;
        Used = 0;
        return S_OK;
    }

    // Makes room for characters more characters and the terminator.
    HRESULT Reserve(SIZE_T characters) {
        const SIZE_T room = Capacity - Used;
        if (characters < room) {
            return S_OK;
        }
        const SIZE_T missing = characters + 1 - room;
        const SIZE_T growth = missing > Capacity / 2 ? missing : Capacity / 2;
        if (growth > BoundedTextMaxCapacity - Capacity) {
            return E_OUTOFMEMORY;
        }
        const SIZE_T capacity = Capacity + growth;
        auto* grown = static_cast<WCHAR*>(CoTaskMemRealloc(Text.get(), capacity * sizeof(WCHAR)));
        if (grown == nullptr) {
            return E_OUTOFMEMORY;  // the old block is still held and still freed
        }
        static_cast<void>(Text.release());
        Text.reset(grown);
        Capacity = capacity;
        return S_OK;
    }

    // The caller has reserved the room, so a cut here is a fault of ours:
    // E_UNEXPECTED rather than a cut path handed on.
    HRESULT Append(const WCHAR* piece, SIZE_T length) {
        if (AppendBounded(Text.get() + Used, Capacity - Used, piece) != S_OK) {
            return E_UNEXPECTED;
        }
        Used += length;
        return S_OK;
    }

    CTaskMemory<WCHAR> Text;

private:
    SIZE_T Capacity = 0;
    SIZE_T Used = 0;
};

#define RETURN_IF_FAILED(expr)      \
    do {                            \
        const HRESULT hr_ = (expr); \
        if (FAILED(hr_)) {          \
            return hr_;             \
        }                           \
    } while (0)

// One space, then for each readable item a double quote, its whole path, a
// double quote and one space. A path that ends in backslashes gets them
// doubled, so that its closing quote stays a delimiter for the standard
// command-line parser ("D:\\" reads back as D:\). A path holding a double
// quote cannot be passed in this form and is skipped.
HRESULT BuildParameterString(HDROP drop, UINT count, CTaskMemory<WCHAR>& result) {
    // Size from the real lengths; a length of 0 is an item that cannot be read.
    ULONGLONG capacity = 2;  // the leading space and the terminator
    UINT longest = 0;
    for (UINT i = 0; i < count; ++i) {
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        if (length == 0) {
            continue;
        }
        capacity += static_cast<ULONGLONG>(length) + 3;
        if (capacity > BoundedTextMaxCapacity) {
            return E_OUTOFMEMORY;
        }
        if (length > longest) {
            longest = length;
        }
    }

    CParameterBuilder builder;
    RETURN_IF_FAILED(builder.Allocate(capacity));
    WCHAR shortPath[MAX_PATH];
    CTaskMemory<WCHAR> longPath;
    WCHAR* path = shortPath;
    if (longest >= MAX_PATH) {
        longPath.reset(static_cast<WCHAR*>(CoTaskMemAlloc((static_cast<SIZE_T>(longest) + 1) * sizeof(WCHAR))));
        if (!longPath) {
            return E_OUTOFMEMORY;
        }
        path = longPath.get();
    }

    RETURN_IF_FAILED(builder.Append(W(" "), 1));
    for (UINT i = 0; i < count; ++i) {
        const UINT length = DragQueryFileW(drop, i, path, longest + 1);
        if (length == 0 || ContainsQuote(path, length)) {
            continue;
        }
        const UINT doubled = TrailingBackslashes(path, length);
        RETURN_IF_FAILED(builder.Reserve(static_cast<SIZE_T>(length) + doubled + 3));
        RETURN_IF_FAILED(builder.Append(W("\""), 1));
        RETURN_IF_FAILED(builder.Append(path, length));
        for (UINT k = 0; k < doubled; ++k) {
            RETURN_IF_FAILED(builder.Append(W("\\"), 1));
        }
        RETURN_IF_FAILED(builder.Append(W("\" "), 2));
    }
    result = std::move(builder.Text);
    return S_OK;
}

}  // namespace

CScanMenuExt::CScanMenuExt()
    : MenuBitmap(LoadBitmapW(ModuleInstance.ModuleHandle, MAKEINTRESOURCEW(MenuBitmapId))), ScannerPath{} {
    ComposeScannerPath();
}

CScanMenuExt::~CScanMenuExt() = default;

HRESULT STDMETHODCALLTYPE CScanMenuExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* pdtobj, HKEY) {
    if (pdtobj == nullptr) {
        return E_INVALIDARG;
    }
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    medium.tymed = TYMED_HGLOBAL;
    if (FAILED(pdtobj->GetData(&format, &medium))) {
        return E_INVALIDARG;  // nothing was handed over, so nothing to release
    }
    CHeldMedium held(medium);
    // Only global memory can be locked; another medium would be misread.
    if (medium.tymed != TYMED_HGLOBAL) {
        return E_INVALIDARG;
    }
    HDROP drop = held.Lock();
    if (drop == nullptr) {
        return E_INVALIDARG;
    }
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    if (count == 0) {
        return E_INVALIDARG;
    }
    // Built aside and swapped in, so a failure keeps the string held before.
    CTaskMemory<WCHAR> built;
    RETURN_IF_FAILED(BuildParameterString(drop, count, built));
    ParameterString = std::move(built);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CScanMenuExt::QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst,
                                                         UINT idCmdLast, UINT uFlags) {
    // The shell asks only for the default command here; this entry is none.
    if ((uFlags & CMF_DEFAULTONLY) != 0) {
        return static_cast<HRESULT>(UsedNoIdentifier);
    }
    // No identifier left in the range the shell offered: taking one anyway
    // would collide with another handler's command.
    if (idCmdFirst > idCmdLast) {
        return static_cast<HRESULT>(UsedNoIdentifier);
    }
    InsertMenuW(hmenu, indexMenu, MF_BYPOSITION | MF_STRING, idCmdFirst, MenuText);
    // The entry never carries a check mark, so the unchecked image always shows.
    if (MenuBitmap) {
        SetMenuItemBitmaps(hmenu, indexMenu, MF_BYPOSITION, MenuBitmap.get(), nullptr);
    }
    return static_cast<HRESULT>(UsedOneIdentifier);
}

HRESULT STDMETHODCALLTYPE CScanMenuExt::GetCommandString(UINT_PTR idCmd, UINT uType, UINT*, CHAR* pszName,
                                                         UINT cchMax) {
    const bool unicode = (uType & UnicodeBit) != 0;
    if ((uType & HelpTextBit) != 0) {
        if (idCmd != 0) {
            return E_INVALIDARG;
        }
        if (unicode) {
            CopyWide(HelpText, pszName, cchMax);
        } else {
            CopyAnsi(HelpText, pszName, cchMax);
        }
        return S_OK;
    }
    // GCS_VALIDATEA only asks whether the command exists.
    if (!unicode && (uType & ValidateBit) != 0) {
        return S_OK;
    }
    if (idCmd != 0) {
        return E_INVALIDARG;
    }
    if (unicode) {
        CopyWide(Verb, pszName, cchMax);
    } else {
        CopyAnsi(Verb, pszName, cchMax);
    }
    return S_OK;
}
