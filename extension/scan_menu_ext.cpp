#include "extension/scan_menu_ext.h"

#include <cstring>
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

// Reads the selection's paths whole, one at a time. A path that fits in
// MAX_PATH is read in one call; only one that may have been cut is asked
// for its length and read again into a buffer of that size.
class CItemReader {
public:
    explicit CItemReader(HDROP drop) : Drop(drop) {}
    CItemReader(const CItemReader&) = delete;
    CItemReader& operator=(const CItemReader&) = delete;

    // Path and Length describe item `index`; Length 0 when it cannot be read.
    HRESULT Read(UINT index) {
        Path = ShortPath;
        Length = DragQueryFileW(Drop, index, ShortPath, MAX_PATH);
        if (Length < MAX_PATH - 1) {
            return S_OK;
        }
        const UINT whole = DragQueryFileW(Drop, index, nullptr, 0);
        if (whole < MAX_PATH) {
            return S_OK;
        }
        const SIZE_T needed = static_cast<SIZE_T>(whole) + 1;
        if (needed > LongCapacity) {
            // Twice the last size at least, so a run of ever longer paths
            // does not allocate for each.
            const SIZE_T capacity = needed > 2 * LongCapacity ? needed : 2 * LongCapacity;
            LongPath.reset(static_cast<WCHAR*>(CoTaskMemAlloc(capacity * sizeof(WCHAR))));
            LongCapacity = LongPath ? capacity : 0;
            if (!LongPath) {
                Length = 0;
                return E_OUTOFMEMORY;
            }
        }
        Path = LongPath.get();
        Length = DragQueryFileW(Drop, index, LongPath.get(), static_cast<UINT>(needed));
        return S_OK;
    }

    // The characters the item takes in the parameter string, its quotes and
    // the space behind it included; 0 for an item that is left out (one
    // that cannot be read, or that holds a double quote, which this format
    // cannot pass). A path that ends in backslashes gets them doubled, so
    // that its closing quote stays a delimiter for the standard command-line
    // parser ("D:\\" reads back as D:\).
    ULONGLONG Footprint() const {
        if (Length == 0 || ContainsQuote()) {
            return 0;
        }
        return static_cast<ULONGLONG>(Length) + TrailingBackslashes() + 3;
    }

    UINT TrailingBackslashes() const {
        UINT count = 0;
        while (count < Length && Path[Length - 1 - count] == '\\') {
            ++count;
        }
        return count;
    }

    const WCHAR* Path = ShortPath;
    UINT Length = 0;

private:
    // Four units a step: every path is searched twice, and almost none
    // holds a quote. A unit that is a quote becomes 0 under the XOR, and
    // the borrow test below finds whether any of the four is 0.
    bool ContainsQuote() const {
        constexpr ULONGLONG Quotes = 0x0022002200220022ULL;
        constexpr ULONGLONG Ones = 0x0001000100010001ULL;
        constexpr ULONGLONG Highs = 0x8000800080008000ULL;
        static_assert(sizeof(WCHAR) == 2, "four units to a 64-bit word");
        UINT i = 0;
        for (; Length - i >= 4; i += 4) {
            ULONGLONG units;
            std::memcpy(&units, Path + i, sizeof(units));
            const ULONGLONG marked = units ^ Quotes;
            if (((marked - Ones) & ~marked & Highs) != 0) {
                return true;
            }
        }
        for (; i < Length; ++i) {
            if (Path[i] == '"') {
                return true;
            }
        }
        return false;
    }

    HDROP Drop;
    WCHAR ShortPath[MAX_PATH];
    CTaskMemory<WCHAR> LongPath;
    SIZE_T LongCapacity = 0;
};

// The parameter string under construction, allocated once at its final
// size. The appends go to the tail with the room left behind it, so
// building stays linear in the string's length.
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

    // The string was sized for every piece, so a cut here is a fault of
    // ours: E_UNEXPECTED rather than a cut path handed on.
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

// One space, then for each item that is not left out a double quote, its
// whole path, a double quote and one space. The first pass sizes the string
// exactly, the second fills it; the drop list is locked, so both see the
// same paths.
HRESULT BuildParameterString(HDROP drop, UINT count, CTaskMemory<WCHAR>& result) {
    CItemReader reader(drop);
    ULONGLONG capacity = 2;  // the leading space and the terminator
    for (UINT i = 0; i < count; ++i) {
        RETURN_IF_FAILED(reader.Read(i));
        capacity += reader.Footprint();
        if (capacity > BoundedTextMaxCapacity) {
            return E_OUTOFMEMORY;
        }
    }

    CParameterBuilder builder;
    RETURN_IF_FAILED(builder.Allocate(capacity));
    RETURN_IF_FAILED(builder.Append(W(" "), 1));
    for (UINT i = 0; i < count; ++i) {
        RETURN_IF_FAILED(reader.Read(i));
        if (reader.Footprint() == 0) {
            continue;
        }
        RETURN_IF_FAILED(builder.Append(W("\""), 1));
        RETURN_IF_FAILED(builder.Append(reader.Path, reader.Length));
        for (UINT k = reader.TrailingBackslashes(); k != 0; --k) {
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
