// The Explorer command: "Scan With Quvaro" on the Windows 11 context menu,
// which shows only the verbs a package declares. It reads the selection as
// shell items and takes the classic entry's road from there: the same
// parameter string, the same scanner, the same elevated start.
#pragma once

#include "extension/unique_handle.h"
#include "platform/win32.h"
#include "server/object_root.h"

extern const CLSID CLSID_ScanCommand;
// The command's canonical name, by which Explorer tells it from others.
extern const GUID ScanCommandCanonicalName;

// Selections of more items than this are not read while the menu opens
// (GetState with fOkToBeSlow FALSE): the shell items of a packaged verb live
// in Explorer while the command runs in the COM surrogate, so each item read
// crosses processes. Up to 16 the reading takes under a microsecond here
// (bench/initialize.cpp, BM_GetState), a few dozen item calls across
// processes; past that only the count is read, in constant time.
constexpr DWORD ScanCommandQuickItems = 16;

// Instances live inside the server's CInstance wrapper, which supplies
// QueryInterface, AddRef and Release. Explorer calls a command from the
// apartment that created it, so nothing here takes a lock.
class CScanCommand : public CObjectRoot<CSingleThreadModel>,
                     public CCoClass<CScanCommand, &CLSID_ScanCommand>,
                     public IExplorerCommand,
                     public IObjectWithSite {
public:
    // Locates the scanner; cannot fail (a missing folder leaves ScannerPath
    // empty, and Invoke then starts nothing).
    CScanCommand();
    virtual ~CScanCommand() = default;
    CScanCommand(const CScanCommand&) = delete;
    CScanCommand& operator=(const CScanCommand&) = delete;

    // The texts, each a task-allocator copy the caller frees with
    // CoTaskMemFree: the classic entry's text and help text, in the
    // thread's UI language (entry_text.h). E_POINTER for a null out
    // pointer, else it is nulled first; E_OUTOFMEMORY when no copy can be
    // had.
    HRESULT STDMETHODCALLTYPE GetTitle(IShellItemArray* psiItemArray, LPWSTR* ppszName) override;
    // The module's own icon as "path,-202", the path as GetModuleFileNameW
    // reports it; also its error when the path cannot be had, and
    // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it fills MAX_PATH.
    HRESULT STDMETHODCALLTYPE GetIcon(IShellItemArray* psiItemArray, LPWSTR* ppszIcon) override;
    HRESULT STDMETHODCALLTYPE GetToolTip(IShellItemArray* psiItemArray, LPWSTR* ppszInfotip) override;
    // E_POINTER for a null out pointer.
    HRESULT STDMETHODCALLTYPE GetCanonicalName(GUID* pguidCommandName) override;
    // ECS_ENABLED when the selection gives a parameter string the scanner
    // can be started with; ECS_HIDDEN where the classic entry is not
    // offered: no selection, nothing in it that can be passed, or a command
    // line past 32,767 characters. Read in one pass, measured without being
    // built. S_OK then; E_POINTER for a null out pointer; the array's or the
    // allocator's failure, with the state ECS_HIDDEN.
    // With fOkToBeSlow FALSE and more than ScanCommandQuickItems items only
    // the count is read: E_PENDING, asking the caller to call again with
    // TRUE, and the state ECS_ENABLED, so that a caller that never asks
    // again shows the entry (Invoke then decides, and starts nothing for a
    // selection it refuses) rather than lose it.
    HRESULT STDMETHODCALLTYPE GetState(IShellItemArray* psiItemArray, BOOL fOkToBeSlow,
                                       EXPCMDSTATE* pCmdState) override;
    // Starts the scanner elevated with the selection's parameter string, as
    // the classic entry's InvokeCommand does, and answers as it does:
    // S_OK also when the user declines elevation; E_INVALIDARG for no
    // selection or one the scanner cannot be started with;
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the scanner's path is
    // not fully qualified; otherwise the array's, the allocator's or the
    // start's failure. The elevation prompt is owned by the window of the
    // site's top-level browser, when the site gives one (see OwnerWindow).
    HRESULT STDMETHODCALLTYPE Invoke(IShellItemArray* psiItemArray, IBindCtx* pbc) override;
    // ECF_DEFAULT: one plain verb.
    HRESULT STDMETHODCALLTYPE GetFlags(EXPCMDFLAGS* pFlags) override;
    // E_NOTIMPL: the command has no submenu. *ppEnum is nulled.
    HRESULT STDMETHODCALLTYPE EnumSubCommands(IEnumExplorerCommand** ppEnum) override;

    // IObjectWithSite. Holds one reference to the site (none for NULL),
    // releasing the one held before; always S_OK.
    HRESULT STDMETHODCALLTYPE SetSite(IUnknown* pUnkSite) override;
    // The site's riid: E_POINTER for a null out pointer, else it is nulled
    // first; E_FAIL without a site; the site's QueryInterface answer
    // (E_NOINTERFACE for an interface it lacks).
    HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** ppvSite) override;

    WCHAR ScannerPath[MAX_PATH];
    CUniqueInterface<IUnknown> Site;

protected:
    // The window of the site's top-level browser (SID_STopLevelBrowser as
    // IOleWindow), or null: without a site, or when any call on the way
    // fails or answers no window.
    HWND OwnerWindow() const;
};
