// The context-menu command: one entry, "Scan With Quvaro", that starts the
// product's scanner, elevated, with the selected files and folders.
#pragma once

#include "extension/scanner_launch.h"
#include "extension/unique_handle.h"
#include "platform/win32.h"
#include "server/object_root.h"

extern const CLSID CLSID_ScanMenuExt;

// Instances live inside the server's CInstance wrapper, which supplies
// QueryInterface, AddRef and Release. The class is registered with the
// apartment threading model: every call comes from one thread, so nothing
// here takes a lock.
class CScanMenuExt : public CObjectRoot<CSingleThreadModel>,
                     public CCoClass<CScanMenuExt, &CLSID_ScanMenuExt>,
                     public IShellExtInit,
                     public IContextMenu {
public:
    // Loads the menu bitmap and locates the scanner; cannot fail (a missing
    // bitmap or folder leaves MenuBitmap null or ScannerPath empty).
    CScanMenuExt();
    virtual ~CScanMenuExt();
    CScanMenuExt(const CScanMenuExt&) = delete;
    CScanMenuExt& operator=(const CScanMenuExt&) = delete;

    // IShellExtInit. Builds ParameterString from the CF_HDROP selection,
    // read in one pass over the locked drop list: one space, then each
    // readable path whole as "path" followed by one space, its trailing
    // backslashes doubled; a path holding a double quote is left out, and so
    // is one that a best-fit conversion to the ANSI code page would give a
    // double quote or a backslash before its closing quote.
    // S_OK when a string was built; E_INVALIDARG for no data object, no
    // CF_HDROP in global memory, a drop list that does not end inside its
    // block, an empty selection, one of which no path can be passed, or one
    // whose command line would be longer than Windows starts (32,767
    // characters with the quoted ScannerPath and the terminator);
    // E_OUTOFMEMORY when the string cannot be had. A string from an earlier
    // call is released first, so after any failure none is held and
    // InvokeCommand answers E_UNEXPECTED.
    HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE pidlFolder, IDataObject* pdtobj, HKEY hkeyProgID) override;

    // IContextMenu. Adds the one entry at command offset 0, its text in the
    // thread's UI language (entry_text.h) and its bitmap attached by
    // identifier, and answers the number of identifiers used (0 or 1). Adds
    // nothing where the package's own entry stands in this menu for the
    // selection (PackagedEntryStands).
    HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                               UINT uFlags) override;
    // Starts the scanner elevated with ParameterString and releases the
    // string. S_OK also when the user declines elevation; E_INVALIDARG for a
    // request that is not offset 0; E_UNEXPECTED without a string;
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the scanner's path is not
    // fully qualified; otherwise a failed launch's error.
    HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* pici) override;
    // The entry's help text (in the thread's UI language) and verb, in
    // UTF-16 or the thread's ANSI code page, cut to cchMax units; an ANSI
    // text only where a character ends. E_INVALIDARG for another command offset, and
    // for a text asked for with cchMax 0 (nothing is written); E_NOTIMPL
    // for GCS_VERBICONW, as the entry has no icon of its own.
    HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName,
                                               UINT cchMax) override;

    CUniqueBitmap MenuBitmap;
    CTaskMemory<WCHAR> ParameterString;
    WCHAR ScannerPath[MAX_PATH];
    // Set by each successful Initialize: the package is registered, the
    // release lists its verb in this menu too, and the selection is one the
    // package's entry is settled for (extension/packaged_entry.h).
    bool PackagedEntryStands = false;

protected:
    // Fills ScannerPath as LocateScanner does.
    void ComposeScannerPath();
};
