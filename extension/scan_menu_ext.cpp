#include "extension/scan_menu_ext.h"

#include <utility>

#include "extension/drop_list.h"
#include "extension/entry_text.h"
#include "extension/packaged_entry.h"
#include "extension/parameter_string.h"
#include "server/module_instance.h"

// {8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}
const CLSID CLSID_ScanMenuExt = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};

namespace {

constexpr WORD MenuBitmapId = 201;
constexpr WCHAR Verb[] = W("QuvaroExt");
constexpr int VerbLength = sizeof(Verb) / sizeof(Verb[0]) - 1;
constexpr UINT UsedNoIdentifier = 0;  // success codes whose code field counts identifiers
constexpr UINT UsedOneIdentifier = 1;

// The request bits GetCommandString looks at.
constexpr UINT HelpTextBit = 0x1;  // GCS_HELPTEXTA
constexpr UINT ValidateBit = 0x2;  // GCS_VALIDATEA
constexpr UINT UnicodeBit = 0x4;   // GCS_UNICODE

// At most the text and its terminator: lstrcpyn copies min(bound - 1, length)
// units, so a smaller bound gives the same copy and never overflows an int.
int CopyBound(UINT cchMax, int length) {
    return cchMax <= static_cast<UINT>(length) ? static_cast<int>(cchMax) : length + 1;
}

void CopyWide(const WCHAR* text, int length, CHAR* pszName, UINT cchMax) {
    lstrcpynW(reinterpret_cast<LPWSTR>(pszName), text, CopyBound(cchMax, length));
}

bool IsHighSurrogate(WCHAR unit) {
    return (unit & 0xFC00) == 0xD800;
}

// The text in the thread's ANSI code page, at most cchMax - 1 bytes and a
// terminator, cut only where a character ends: the longest run of whole
// UTF-16 characters whose conversion fits, as WideCharToMultiByte itself
// measures it (a unit takes up to 2 bytes in a double-byte code page, 3 in
// UTF-8, so no fixed factor sizes it). A conversion that fails leaves an
// empty text rather than whatever the buffer held.
void CopyAnsi(const WCHAR* text, int length, CHAR* pszName, UINT cchMax) {
    pszName[0] = 0;
    const int room = cchMax - 1 < 0x7FFFFFFF ? static_cast<int>(cchMax - 1) : 0x7FFFFFFF;
    int units = length;
    while (units > 0) {
        const int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, text, units, nullptr, 0, nullptr, nullptr);
        if (needed == 0) {
            return;
        }
        if (needed <= room) {
            const int written = WideCharToMultiByte(CP_THREAD_ACP, 0, text, units, pszName, needed, nullptr, nullptr);
            pszName[written] = 0;
            return;
        }
        // One character less; a surrogate pair goes whole.
        --units;
        if (units > 0 && IsHighSurrogate(text[units - 1])) {
            --units;
        }
    }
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

// The drop list's paths into the parameter string. Each path of L units
// takes L + 1 in the list and at most 2L + 3 in the string (every unit a
// backslash), so three units a list unit, the leading space and the
// terminator always suffice: one allocation, sized before any path is read.
HRESULT BuildFromDropList(const void* block, SIZE_T size, SIZE_T longest, CTaskMemory<WCHAR>& result) {
    CDropList list(block, size);
    const SIZE_T units = list.UnitsLeft();
    const SIZE_T capacity = units < (longest - 1) / 3 ? 3 * units + 2 : longest + 1;
    return BuildParameterString(list, capacity, longest, &result);
}

}  // namespace

CScanMenuExt::CScanMenuExt()
    : MenuBitmap(LoadBitmapW(ModuleInstance->ModuleHandle, MAKEINTRESOURCEW(MenuBitmapId))), ScannerPath{} {
    ComposeScannerPath();
}

void CScanMenuExt::ComposeScannerPath() {
    LocateScanner(ScannerPath);
}

CScanMenuExt::~CScanMenuExt() {
    MenuBitmap.reset();
    ParameterString.reset();
}

HRESULT STDMETHODCALLTYPE CScanMenuExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* pdtobj, HKEY) {
    // An elevated start carries only this call's selection: whatever an
    // earlier call left is gone before anything can fail, so a refused
    // selection never lets the command scan paths chosen before, nor hides
    // the entry for an earlier selection's sake.
    ParameterString.reset();
    PackagedEntryStands = false;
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
    // The block may be larger than its list; never is it read past its size.
    // A string the scanner could not be started with is refused here, so
    // that the entry is not offered for a click that would fail unseen.
    CTaskMemory<WCHAR> built;
    const SIZE_T size = GlobalSize(medium.hGlobal);
    const HRESULT hr = BuildFromDropList(block, size, LongestParameterString(ScannerPath), built);
    if (FAILED(hr)) {
        return hr;
    }
    ParameterString = std::move(built);
    // Read while the selection is at hand, and only where a package of ours
    // may show the entry already: everywhere else nothing is looked up.
    const DWORD build = PackagedEntryBuild();
    PackagedEntryStands = build >= FirstMenuBuild && PackagedEntryCovers(build, KindOfDropList(block, size));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CScanMenuExt::QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                                         UINT uFlags) {
    // The shell asks only for the default command here; this entry is none.
    if ((uFlags & CMF_DEFAULTONLY) != 0) {
        return static_cast<HRESULT>(UsedNoIdentifier);
    }
    // Explorer lists the package's verb in this menu as well: a second entry
    // would only repeat it.
    if (PackagedEntryStands) {
        return static_cast<HRESULT>(UsedNoIdentifier);
    }
    // No identifier left in the range the shell offered: taking one anyway
    // would collide with another handler's command.
    if (idCmdFirst > idCmdLast) {
        return static_cast<HRESULT>(UsedNoIdentifier);
    }
    WCHAR text[EntryTextCapacity];
    LoadEntryText(EntryText::Menu, text);
    InsertMenuW(hmenu, indexMenu, MF_BYPOSITION | MF_STRING, idCmdFirst, text);
    // The entry never carries a check mark, so the unchecked image always
    // shows. By identifier, as a position past the end appended the entry
    // elsewhere.
    if (MenuBitmap) {
        SetMenuItemBitmaps(hmenu, idCmdFirst, MF_BYCOMMAND, MenuBitmap.get(), nullptr);
    }
    return static_cast<HRESULT>(UsedOneIdentifier);
}

HRESULT STDMETHODCALLTYPE CScanMenuExt::InvokeCommand(CMINVOKECOMMANDINFO* pici) {
    if (pici == nullptr) {
        return E_INVALIDARG;
    }
    // The shell passes either a verb text or, in the low word, a command
    // offset; only offset 0 is this extension's.
    if (!IS_INTRESOURCE(pici->lpVerb) || LOWORD(reinterpret_cast<ULONG_PTR>(pici->lpVerb)) != 0) {
        return E_INVALIDARG;
    }
    if (!ParameterString) {
        return E_UNEXPECTED;
    }
    // The classic road names no owner: the shell's window is not passed on.
    return LaunchScanner(ScannerPath, ParameterString, nullptr);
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
        WCHAR help[EntryTextCapacity];
        const int length = LoadEntryText(EntryText::Help, help);
        if (unicode) {
            CopyWide(help, length, pszName, cchMax);
        } else {
            CopyAnsi(help, length, pszName, cchMax);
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
        CopyWide(Verb, VerbLength, pszName, cchMax);
    } else {
        CopyAnsi(Verb, VerbLength, pszName, cchMax);
    }
    return S_OK;
}
