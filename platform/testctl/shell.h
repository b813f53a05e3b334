// Test control for the shell, launch, menu and GDI services.
#pragma once
#include "../win32.h"

// Back to the defaults: special folders, elevation consent, pending launch
// and shell-item faults and the launch journal. Live menus, GDI objects,
// data objects and shell items stay as they are: their counts tell what
// really is held.
QV_PLATFORM_EXPORT void QvTestResetShellState(void);

// ---- Drop lists and data objects ---------------------------------------------
// A moveable global block of CF_HDROP data as the shell builds it for a
// selection: DROPFILES (pFiles = sizeof(DROPFILES), fWide TRUE), then the
// paths in UTF-16, each NUL-terminated, and one more NUL. NULL when out of
// memory. The caller frees it with GlobalFree.
QV_PLATFORM_EXPORT HGLOBAL QvTestBuildDropFiles(const WCHAR* const* paths, UINT count);

// A data object (reference count 1) serving CF_HDROP in TYMED_HGLOBAL for
// DVASPECT_CONTENT, index -1, as the shell's selection does. Each GetData
// hands out a fresh copy of the drop block with pUnkForRelease NULL (the
// receiver frees it through ReleaseStgMedium); other formats, aspects or
// media answer DV_E_FORMATETC, DV_E_DVASPECT or DV_E_TYMED. QueryGetData
// answers the same; GetDataHere, SetData and the advise and enumeration
// methods answer E_NOTIMPL / OLE_E_ADVISENOTSUPPORTED. E_POINTER for a NULL
// out; E_OUTOFMEMORY when the block cannot be built.
QV_PLATFORM_EXPORT HRESULT QvTestCreateDropDataObject(const WCHAR* const* paths, UINT count, IDataObject** out);
// From now on GetData of this data object answers hr (a failure) and hands
// out nothing; S_OK serves the data again.
QV_PLATFORM_EXPORT void QvTestSetDropDataGetDataResult(IDataObject* dataObject, HRESULT hr);
// TRUE: GetData sets pUnkForRelease to a release object of its own (the
// data object keeps the block, and frees it when that object is released),
// as data objects that own their media do. FALSE (default): pUnkForRelease
// NULL, the receiver frees the block.
QV_PLATFORM_EXPORT void QvTestSetDropDataReleaseThroughUnknown(IDataObject* dataObject, BOOL throughUnknown);
// Media this data object handed out that are not yet released (their block
// freed, or their release object released).
QV_PLATFORM_EXPORT LONG QvTestDropDataOutstandingMedia(IDataObject* dataObject);
// GetData calls this data object received.
QV_PLATFORM_EXPORT ULONG QvTestDropDataGetDataCalls(IDataObject* dataObject);
// The data object's current reference count.
QV_PLATFORM_EXPORT ULONG QvTestDropDataRefCount(IDataObject* dataObject);
// ReleaseStgMedium calls so far in the process that released a global-memory
// medium whose block was still locked (Windows frees it all the same).
QV_PLATFORM_EXPORT LONG QvTestLockedGlobalReleases(void);
// Data objects made by QvTestCreateDropDataObject not yet released.
QV_PLATFORM_EXPORT LONG QvTestLiveDropDataObjects(void);

// ---- Shell items ------------------------------------------------------------------
// Shell-item faults: the n-th call from now of a method of the stand-in's
// shell items and item arrays whose name is methodName ("GetCount",
// "GetItemAt", "GetDisplayName", "GetAttributes", ...; NULL: any of them,
// IUnknown's methods aside) answers hr and does nothing else: its out
// pointers are NULLed, as COM asks of a failure, and other outs are left as
// they were (1 = the next one). n = 0 cancels, as QvTestResetShellState
// does. One fault is pending at a time; a new one replaces it.
QV_PLATFORM_EXPORT void QvTestFailShellItemCall(ULONG n, const char* methodName, HRESULT hr);
// Calls of those methods made so far in the process (failed and faulted
// ones included), so a test can fail each one of an operation in turn.
QV_PLATFORM_EXPORT ULONG QvTestShellItemCalls(void);
// Shell items and item arrays made and not yet released to their end.
QV_PLATFORM_EXPORT LONG QvTestLiveShellItems(void);

// ---- Special folders ------------------------------------------------------------
// SHGetSpecialFolderPathW answers path for csidl (flags stripped) from now
// on; NULL makes it fail for that folder.
QV_PLATFORM_EXPORT void QvTestSetSpecialFolder(int csidl, const WCHAR* path);
QV_PLATFORM_EXPORT void QvTestResetSpecialFolders(void);

// ---- Launches ----------------------------------------------------------------------
// Whether the user accepts elevation when "runas" asks (TRUE by default).
QV_PLATFORM_EXPORT void QvTestSetElevationConsent(BOOL accept);
// The next ShellExecuteW fails with this Win32 error (and the SE_ERR_* value
// ShellExecuteW answers for it) before anything is started; 0 cancels.
QV_PLATFORM_EXPORT void QvTestFailNextLaunch(DWORD error);

// One ShellExecuteW request. Texts are NULL where the caller passed NULL
// (an empty text stays empty). The pointers stay valid until the journal is
// cleared.
typedef struct QvTestLaunchRecord {
    HWND ownerWindow;
    const WCHAR* operation;
    const WCHAR* file;
    const WCHAR* parameters;
    const WCHAR* directory;
    INT showCommand;
    const char* hostFile;  // the file's host path (UTF-8), "" when it maps to none
    BOOL elevated;         // the program was started (or would have been) elevated
    BOOL started;          // a process was started
    UINT_PTR result;       // ShellExecuteW's answer
    DWORD lastError;       // the last error it set on failure; 0 on success, which sets none
    UINT argumentCount;    // the parameters split into arguments
    const WCHAR* const* arguments;
    int processId;  // 0 when nothing was started
} QvTestLaunchRecord;

// Requests recorded since the journal was last cleared.
QV_PLATFORM_EXPORT ULONG QvTestLaunchCount(void);
// FALSE when index is out of range (out untouched).
QV_PLATFORM_EXPORT BOOL QvTestGetLaunch(ULONG index, QvTestLaunchRecord* out);
// Forgets the records; started programs run on and are still reaped.
QV_PLATFORM_EXPORT void QvTestClearLaunchJournal(void);
// Waits up to timeoutMs (INFINITE: no limit) for the program of record index
// to end and answers its exit code (128 + the signal number when a signal
// ended it). STILL_ACTIVE (259) when it runs on; QV_TEST_NO_PROCESS when the
// record started none or does not exist.
#define QV_TEST_NO_PROCESS 0xFFFFFFFFu
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif
QV_PLATFORM_EXPORT DWORD QvTestWaitForLaunch(ULONG index, DWORD timeoutMs);

// ---- Menus and GDI ---------------------------------------------------------------
// The images of the item at position (by position); FALSE when the menu or
// item does not exist (outs untouched).
QV_PLATFORM_EXPORT BOOL QvTestGetMenuItemBitmaps(HMENU menu, UINT position, HBITMAP* unchecked, HBITMAP* checked);
// Menus made and not yet destroyed (a submenu destroyed with its parent
// counts as destroyed).
QV_PLATFORM_EXPORT LONG QvTestLiveMenus(void);
// The pixels of a bitmap that LoadBitmapW made, top row first, each
// 0x00RRGGBB; count must be its width times its height. FALSE for a bitmap
// without pixels (CreateBitmap keeps none), a dead handle or another count.
QV_PLATFORM_EXPORT BOOL QvTestGetBitmapPixels(HBITMAP bitmap, DWORD* pixels, DWORD count);
// GDI objects (bitmaps) made and not yet deleted.
QV_PLATFORM_EXPORT LONG QvTestLiveGdiObjects(void);
// LoadBitmapW faults: the n-th LoadBitmapW call from now answers NULL with
// ERROR_NOT_ENOUGH_MEMORY and makes nothing (1 = the next one); 0 cancels,
// as QvTestResetShellState does.
QV_PLATFORM_EXPORT void QvTestFailLoadBitmap(ULONG n);
// LoadBitmapW calls made so far in the process (failed ones included).
QV_PLATFORM_EXPORT ULONG QvTestLoadBitmapCalls(void);

#ifdef __cplusplus
#include <string>
#include <vector>

// The texts of a launch record as owned strings, for tests.
struct QvTestLaunchInfo {
    bool found = false;
    HWND ownerWindow = nullptr;
    bool hasOperation = false, hasFile = false, hasParameters = false, hasDirectory = false;
    std::u16string operation, file, parameters, directory;
    INT showCommand = 0;
    std::string hostFile;
    bool elevated = false;
    bool started = false;
    UINT_PTR result = 0;
    DWORD lastError = 0;
    std::vector<std::u16string> arguments;
    int processId = 0;
};

inline QvTestLaunchInfo QvTestLaunchAt(ULONG index) {
    QvTestLaunchInfo info;
    QvTestLaunchRecord r{};
    if (!QvTestGetLaunch(index, &r)) return info;
    auto text = [](const WCHAR* s, bool& has, std::u16string& out) {
        has = s != nullptr;
        if (s) out = reinterpret_cast<const char16_t*>(s);
    };
    info.found = true;
    info.ownerWindow = r.ownerWindow;
    text(r.operation, info.hasOperation, info.operation);
    text(r.file, info.hasFile, info.file);
    text(r.parameters, info.hasParameters, info.parameters);
    text(r.directory, info.hasDirectory, info.directory);
    info.showCommand = r.showCommand;
    info.hostFile = r.hostFile ? r.hostFile : "";
    info.elevated = r.elevated != FALSE;
    info.started = r.started != FALSE;
    info.result = r.result;
    info.lastError = r.lastError;
    for (UINT i = 0; i < r.argumentCount; ++i)
        info.arguments.emplace_back(reinterpret_cast<const char16_t*>(r.arguments[i]));
    info.processId = r.processId;
    return info;
}
#endif
