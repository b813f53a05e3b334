#include "extension/scan_menu_ext.h"

#include <cstring>
#include <utility>

#include "extension/drop_list.h"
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

    const void* Lock() {
        void* data = GlobalLock(Medium.hGlobal);
        Locked = data != nullptr;
        return data;
    }

private:
    STGMEDIUM& Medium;
    bool Locked = false;
};

// Windows starts no command line longer than 32,767 characters, its
// terminator included; the scanner's is "ScannerPath" parameters.
constexpr SIZE_T MaxCommandLine = 32767;

// The parameter string under construction, allocated once before any path
// is read, at a size the list cannot outgrow. The appends go to the tail,
// so building stays linear in the string's length.
class CParameterBuilder {
public:
    // E_OUTOFMEMORY when the string cannot be allocated.
    HRESULT Allocate(SIZE_T capacity) {
        Text.reset(static_cast<WCHAR*>(CoTaskMemAlloc(capacity * sizeof(WCHAR))));
        if (!Text) {
            return E_OUTOFMEMORY;
        }
        Capacity = capacity;
        Text.get()[0] = ' ';
        Text.get()[1] = 0;
        Used = 1;
        return S_OK;
    }

    // Appends one path as "path" and one space, its trailing backslashes
    // doubled, so that its closing quote stays a delimiter for the standard
    // command-line parser ("D:\\" reads back as D:\). A path that is empty
    // (one that could not be read) or that holds a double quote, which this
    // format cannot pass, is left out. E_INVALIDARG when the string would
    // pass `longest` characters; E_UNEXPECTED should the capacity the
    // string was sized for run out, a fault of ours.
    HRESULT AppendPath(const BYTE* units, SIZE_T length, SIZE_T longest) {
        if (length == 0 || FindDropUnit(units, length, '"') != length) {
            return S_OK;
        }
        SIZE_T backslashes = 0;
        while (backslashes < length && DropUnitAt(units, length - 1 - backslashes) == '\\') {
            ++backslashes;
        }
        const SIZE_T footprint = length + backslashes + 3;
        if (footprint > longest - Used) {
            return E_INVALIDARG;
        }
        if (footprint > Capacity - 1 - Used) {
            return E_UNEXPECTED;
        }
        WCHAR* tail = Text.get() + Used;
        *tail++ = '"';
        std::memcpy(tail, units, length * sizeof(WCHAR));
        tail += length;
        for (SIZE_T k = 0; k < backslashes; ++k) {
            *tail++ = '\\';
        }
        *tail++ = '"';
        *tail++ = ' ';
        *tail = 0;
        Used += footprint;
        ++Passed;
        return S_OK;
    }

    CTaskMemory<WCHAR> Text;
    SIZE_T Passed = 0;  // paths appended

private:
    SIZE_T Capacity = 0;
    SIZE_T Used = 0;
};

// One space, then for each path that can be passed a double quote, the
// whole path, a double quote and one space: one pass over the locked list.
// E_INVALIDARG for a malformed or empty list, one of which no path can be
// passed, or one whose string would be longer than `longest` characters.
HRESULT BuildParameterString(const void* block, SIZE_T size, SIZE_T longest, CTaskMemory<WCHAR>& result) {
    CDropList list(block, size);
    // Each path of L units takes L + 1 in the list and at most 2L + 3 in the
    // string (every unit a backslash), so three units a list unit, the
    // leading space and the terminator always suffice.
    const SIZE_T units = list.UnitsLeft();
    const SIZE_T capacity = units < (longest - 1) / 3 ? 3 * units + 2 : longest + 1;
    HRESULT read = list.Next();
    if (read != S_OK) {
        return FAILED(read) ? read : E_INVALIDARG;  // nothing selected
    }
    CParameterBuilder builder;
    const HRESULT allocated = builder.Allocate(capacity);
    if (FAILED(allocated)) {
        return allocated;
    }
    for (; read == S_OK; read = list.Next()) {
        const HRESULT appended = builder.AppendPath(list.Units, list.Length, longest);
        if (FAILED(appended)) {
            return appended;
        }
    }
    if (FAILED(read)) {
        return read;
    }
    // A scanner started with nothing to scan would still ask for elevation.
    if (builder.Passed == 0) {
        return E_INVALIDARG;
    }
    result = std::move(builder.Text);
    return S_OK;
}

}  // namespace

CScanMenuExt::CScanMenuExt()
    : MenuBitmap(LoadBitmapW(ModuleInstance.ModuleHandle, MAKEINTRESOURCEW(MenuBitmapId))), ScannerPath{} {
    ComposeScannerPath();
}

CScanMenuExt::~CScanMenuExt() {
    MenuBitmap.reset();
    ParameterString.reset();
}

HRESULT STDMETHODCALLTYPE CScanMenuExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* pdtobj, HKEY) {
    if (pdtobj == nullptr) {
        return E_INVALIDARG;
    }
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    medium.tymed = TYMED_HGLOBAL;
    const HRESULT got = pdtobj->GetData(&format, &medium);
    if (FAILED(got)) {
        return E_INVALIDARG;  // nothing was handed over, so nothing to release
    }
    CHeldMedium held(medium);
    // Only global memory can be locked; another medium would be misread.
    if (medium.tymed != TYMED_HGLOBAL) {
        return E_INVALIDARG;
    }
    const void* block = held.Lock();
    if (block == nullptr) {
        return E_INVALIDARG;
    }
    // Built aside and swapped in, so a failure keeps the string held before.
    // The block may be larger than its list; never is it read past its size.
    // A string the scanner could not be started with is refused here, so
    // that the entry is not offered for a click that would fail unseen.
    const SIZE_T longest = MaxCommandLine - 1 - (static_cast<SIZE_T>(lstrlenW(ScannerPath)) + 3);
    CTaskMemory<WCHAR> built;
    const HRESULT hr = BuildParameterString(block, GlobalSize(medium.hGlobal), longest, built);
    if (FAILED(hr)) {
        return hr;
    }
    ParameterString = std::move(built);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CScanMenuExt::QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                                         UINT uFlags) {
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
    // The entry never carries a check mark, so the unchecked image always
    // shows. By identifier, as a position past the end appended the entry
    // elsewhere.
    if (MenuBitmap) {
        SetMenuItemBitmaps(hmenu, idCmdFirst, MF_BYCOMMAND, MenuBitmap.get(), nullptr);
    }
    return static_cast<HRESULT>(UsedOneIdentifier);
}

HRESULT STDMETHODCALLTYPE CScanMenuExt::GetCommandString(UINT_PTR idCmd, UINT uType, UINT*, CHAR* pszName,
                                                         UINT cchMax) {
    // The entry has no icon of its own; the verb is no icon location.
    if (uType == GCS_VERBICONW) {
        return E_NOTIMPL;
    }
    const bool unicode = (uType & UnicodeBit) != 0;
    if ((uType & HelpTextBit) != 0) {
        if (idCmd != 0 || cchMax == 0) {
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
    const bool validate = (uType & ValidateBit) != 0;
    if (!unicode && validate) {
        return S_OK;
    }
    if (idCmd != 0) {
        return E_INVALIDARG;
    }
    // No room even for a terminator: a validation has its answer, a request
    // for the verb cannot be served.
    if (cchMax == 0) {
        return validate ? S_OK : E_INVALIDARG;
    }
    if (unicode) {
        CopyWide(Verb, pszName, cchMax);
    } else {
        CopyAnsi(Verb, pszName, cchMax);
    }
    return S_OK;
}
