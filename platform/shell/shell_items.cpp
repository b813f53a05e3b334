// Shell items and their arrays: file-system items for Windows paths on the
// mapped drives, and the virtual folders that have no file-system path.
#include "platform/win32.h"

EXTERN_GUID_DECL(IID_IShellItem) = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};
EXTERN_GUID_DECL(IID_IShellItemArray) = {0xB63EA76D, 0x1F85, 0x456F, {0xA1, 0x9C, 0x48, 0x15, 0x9E, 0xFA, 0x85, 0x8B}};
EXTERN_GUID_DECL(IID_IExplorerCommand) = {0xA08CE4D0, 0xFA25, 0x44AB, {0xB5, 0x7C, 0xC7, 0xB1, 0xC3, 0x23, 0xE0, 0xB9}};
EXTERN_GUID_DECL(IID_IEnumExplorerCommand) = {0xA88826F8, 0x186F, 0x4987, {0xAA, 0xDE, 0xEA, 0x0C, 0xEF, 0x8F, 0xBF, 0xE8}};

// Placeholders until the namespace lands: every creation call refuses.
SHSTDAPI SHCreateItemFromParsingName(PCWSTR, IBindCtx*, REFIID, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return E_NOTIMPL;
}

SHSTDAPI SHCreateItemFromIDList(PCIDLIST_ABSOLUTE, REFIID, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return E_NOTIMPL;
}

SHSTDAPI SHParseDisplayName(PCWSTR, IBindCtx*, PIDLIST_ABSOLUTE* ppidl, SFGAOF, SFGAOF* psfgaoOut) {
    if (ppidl == nullptr) return E_POINTER;
    *ppidl = nullptr;
    if (psfgaoOut != nullptr) *psfgaoOut = 0;
    return E_NOTIMPL;
}

SHSTDAPI SHCreateShellItemArrayFromIDLists(UINT, PCIDLIST_ABSOLUTE_ARRAY, IShellItemArray** ppsiItemArray) {
    if (ppsiItemArray == nullptr) return E_POINTER;
    *ppsiItemArray = nullptr;
    return E_NOTIMPL;
}

SHSTDAPI SHCreateShellItemArray(PCIDLIST_ABSOLUTE, IShellFolder*, UINT, PCUITEMID_CHILD_ARRAY,
                                IShellItemArray** ppsiItemArray) {
    if (ppsiItemArray == nullptr) return E_POINTER;
    *ppsiItemArray = nullptr;
    return E_NOTIMPL;
}

SHSTDAPI_(void) ILFree(PIDLIST_RELATIVE pidl) {
    CoTaskMemFree(pidl);
}
