// Shell services of the stand-in: the data-object and context-menu
// interfaces, storage media, shell items and their arrays, the Explorer
// command interfaces, the CF_HDROP drop list, special folders and
// ShellExecuteW.
//
// Limits of the stand-in: ShellExecuteW starts programs only (the "open"
// and "runas" operations, or none); it knows no file associations. Special
// folders are a fixed table of Windows paths (test control can change it).
#pragma once
#include "base.h"
#include "com.h"
#include "user.h"

// ---- Item identifier lists -----------------------------------------------------
#pragma pack(push, 1)
typedef struct _SHITEMID {
    USHORT cb;
    BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
    SHITEMID mkid;
} ITEMIDLIST;
#pragma pack(pop)
static_assert(sizeof(ITEMIDLIST) == 3, "ITEMIDLIST is byte-packed");
typedef ITEMIDLIST ITEMIDLIST_ABSOLUTE;
typedef ITEMIDLIST ITEMIDLIST_RELATIVE;
typedef ITEMIDLIST ITEMID_CHILD;
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST_ABSOLUTE* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST_ABSOLUTE* PCIDLIST_ABSOLUTE;
typedef ITEMIDLIST_RELATIVE* PIDLIST_RELATIVE;
typedef const ITEMIDLIST_RELATIVE* PCUIDLIST_RELATIVE;
typedef ITEMID_CHILD* PITEMID_CHILD;
typedef const ITEMID_CHILD* PCUITEMID_CHILD;
// Without STRICT_TYPED_ITEMIDS the SDK's arrays are plain LPCITEMIDLIST*.
typedef LPCITEMIDLIST* PCUITEMID_CHILD_ARRAY;
typedef LPCITEMIDLIST* PCIDLIST_ABSOLUTE_ARRAY;

// ---- Data transfer ---------------------------------------------------------------
typedef WORD CLIPFORMAT;
#define CF_TEXT 1
#define CF_BITMAP 2
#define CF_UNICODETEXT 13
#define CF_HDROP 15

typedef struct tagDVTARGETDEVICE {
    DWORD tdSize;
    WORD tdDriverNameOffset;
    WORD tdDeviceNameOffset;
    WORD tdPortNameOffset;
    WORD tdExtDevmodeOffset;
    BYTE tdData[1];
} DVTARGETDEVICE;
static_assert(sizeof(DVTARGETDEVICE) == 16, "DVTARGETDEVICE has the SDK's size");

typedef enum tagDVASPECT {
    DVASPECT_CONTENT = 1,
    DVASPECT_THUMBNAIL = 2,
    DVASPECT_ICON = 4,
    DVASPECT_DOCPRINT = 8,
} DVASPECT;

typedef enum tagTYMED {
    TYMED_HGLOBAL = 1,
    TYMED_FILE = 2,
    TYMED_ISTREAM = 4,
    TYMED_ISTORAGE = 8,
    TYMED_GDI = 16,
    TYMED_MFPICT = 32,
    TYMED_ENHMF = 64,
    TYMED_NULL = 0,
} TYMED;

typedef enum tagDATADIR {
    DATADIR_GET = 1,
    DATADIR_SET = 2,
} DATADIR;

typedef struct tagFORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
} FORMATETC, *LPFORMATETC;
static_assert(sizeof(FORMATETC) == 32, "FORMATETC has the SDK's x64 size");
static_assert(offsetof(FORMATETC, ptd) == 8, "FORMATETC has the SDK's x64 layout");
static_assert(offsetof(FORMATETC, lindex) == 20, "FORMATETC has the SDK's x64 layout");
static_assert(offsetof(FORMATETC, tymed) == 24, "FORMATETC has the SDK's x64 layout");

struct IStream;
struct IStorage;

typedef struct tagSTGMEDIUM {
    DWORD tymed;
    union {
        HBITMAP hBitmap;
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
        IStream* pstm;
        IStorage* pstg;
    };
    IUnknown* pUnkForRelease;
} STGMEDIUM, *LPSTGMEDIUM;
static_assert(sizeof(STGMEDIUM) == 24, "STGMEDIUM has the SDK's x64 size");
static_assert(offsetof(STGMEDIUM, hGlobal) == 8, "STGMEDIUM has the SDK's x64 layout");
static_assert(offsetof(STGMEDIUM, pUnkForRelease) == 16, "STGMEDIUM has the SDK's x64 layout");

#define DV_E_FORMATETC _HRESULT_TYPEDEF_(0x80040064L)
#define DV_E_LINDEX _HRESULT_TYPEDEF_(0x80040068L)
#define DV_E_TYMED _HRESULT_TYPEDEF_(0x80040069L)
#define DV_E_DVASPECT _HRESULT_TYPEDEF_(0x8004006BL)
#define DATA_E_FORMATETC DV_E_FORMATETC
#define DATA_S_SAMEFORMATETC _HRESULT_TYPEDEF_(0x00040130L)
#define OLE_E_ADVISENOTSUPPORTED _HRESULT_TYPEDEF_(0x80040003L)

// Frees a medium as its receiver must: TYMED_HGLOBAL is GlobalFree'd and
// TYMED_GDI DeleteObject'ed unless pUnkForRelease is set (the provider then
// frees them); TYMED_ISTREAM and TYMED_ISTORAGE are Released and the file
// name of TYMED_FILE is CoTaskMemFree'd either way (the stand-in does not
// delete the file); then pUnkForRelease, when set, is Released. The
// structure itself is left as it was. A block still locked is freed all the
// same, as on Windows.
WINOLEAPI_(void) ReleaseStgMedium(LPSTGMEDIUM pmedium);

// ---- Interfaces --------------------------------------------------------------------
EXTERN_GUID_DECL(IID_IDataObject);
EXTERN_GUID_DECL(IID_IShellExtInit);
EXTERN_GUID_DECL(IID_IContextMenu);

// Only passed through here: enumerators and advise sinks are not served.
struct IEnumFORMATETC;
struct IAdviseSink;
struct IEnumSTATDATA;

struct IDataObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* pformatetc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
    virtual HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                                              DWORD* pdwConnection) = 0;
    virtual HRESULT STDMETHODCALLTYPE DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
};
typedef IDataObject* LPDATAOBJECT;

struct IShellExtInit : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE pidlFolder, IDataObject* pdtobj,
                                                 HKEY hkeyProgID) = 0;
};
typedef IShellExtInit* LPSHELLEXTINIT;

// ---- Context menus -----------------------------------------------------------------
#define CMF_NORMAL 0x00000000
#define CMF_DEFAULTONLY 0x00000001
#define CMF_VERBSONLY 0x00000002
#define CMF_EXPLORE 0x00000004
#define CMF_NOVERBS 0x00000008
#define CMF_CANRENAME 0x00000010
#define CMF_NODEFAULT 0x00000020
#define CMF_EXTENDEDVERBS 0x00000100
#define CMF_ASYNCVERBSTATE 0x00000400
#define CMF_OPTIMIZEFORINVOKE 0x00000800
#define CMF_SYNCCASCADEMENU 0x00001000
#define CMF_DONOTPICKDEFAULT 0x00002000
#define CMF_RESERVED 0xffff0000

#define GCS_VERBA 0x00000000
#define GCS_HELPTEXTA 0x00000001
#define GCS_VALIDATEA 0x00000002
#define GCS_VERBW 0x00000004
#define GCS_HELPTEXTW 0x00000005
#define GCS_VALIDATEW 0x00000006
#define GCS_VERBICONW 0x00000014
#define GCS_UNICODE 0x00000004

#define CMIC_MASK_HOTKEY 0x00000020
#define CMIC_MASK_FLAG_NO_UI 0x00000400
#define CMIC_MASK_UNICODE 0x00004000
#define CMIC_MASK_NO_CONSOLE 0x00008000
#define CMIC_MASK_ASYNCOK 0x00100000
#define CMIC_MASK_NOZONECHECKS 0x00800000
#define CMIC_MASK_FLAG_LOG_USAGE 0x04000000
#define CMIC_MASK_SHIFT_DOWN 0x10000000
#define CMIC_MASK_PTINVOKE 0x20000000
#define CMIC_MASK_CONTROL_DOWN 0x40000000

typedef struct _CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb;  // a command offset (IS_INTRESOURCE) or a verb text
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
} CMINVOKECOMMANDINFO, *LPCMINVOKECOMMANDINFO;
static_assert(sizeof(CMINVOKECOMMANDINFO) == 56, "CMINVOKECOMMANDINFO has the SDK's x64 size");
static_assert(offsetof(CMINVOKECOMMANDINFO, hwnd) == 8, "CMINVOKECOMMANDINFO has the SDK's x64 layout");
static_assert(offsetof(CMINVOKECOMMANDINFO, lpVerb) == 16, "CMINVOKECOMMANDINFO has the SDK's x64 layout");
static_assert(offsetof(CMINVOKECOMMANDINFO, nShow) == 40, "CMINVOKECOMMANDINFO has the SDK's x64 layout");
static_assert(offsetof(CMINVOKECOMMANDINFO, dwHotKey) == 44, "CMINVOKECOMMANDINFO has the SDK's x64 layout");
static_assert(offsetof(CMINVOKECOMMANDINFO, hIcon) == 48, "CMINVOKECOMMANDINFO has the SDK's x64 layout");

struct IContextMenu : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                                       UINT uFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* pici) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName,
                                                       UINT cchMax) = 0;
};
typedef IContextMenu* LPCONTEXTMENU;

// ---- Shell items ---------------------------------------------------------------------
// Limits of the stand-in: its shell namespace holds the desktop's file-system
// paths on mapped drives ("C:\dir\file", the root "C:\") and two virtual
// folders, This PC ("::{20D04FE0-3AEA-1069-A2D8-08002B30309D}") and the
// Recycle Bin ("::{645FF040-5081-101B-9F08-00AA002F954E}"), which have no
// file-system path. Item identifier lists are its own (their contents are
// private on Windows too): This PC, then the drive, then one identifier per
// name. There are no bind contexts, property stores, handlers or enumerators.
typedef ULONG SFGAOF;
#define SFGAO_CANCOPY 0x1L
#define SFGAO_CANMOVE 0x2L
#define SFGAO_CANLINK 0x4L
#define SFGAO_STORAGE 0x8L
#define SFGAO_LINK 0x10000L
#define SFGAO_READONLY 0x40000L
#define SFGAO_HIDDEN 0x80000L
#define SFGAO_STREAM 0x400000L
#define SFGAO_STORAGEANCESTOR 0x00800000L
#define SFGAO_FILESYSANCESTOR 0x10000000L
#define SFGAO_FOLDER 0x20000000L
#define SFGAO_FILESYSTEM 0x40000000L
#define SFGAO_HASSUBFOLDER 0x80000000L

typedef enum _SIGDN {
    SIGDN_NORMALDISPLAY = 0x0,
    SIGDN_PARENTRELATIVEPARSING = (int)0x80018001,
    SIGDN_DESKTOPABSOLUTEPARSING = (int)0x80028000,
    SIGDN_PARENTRELATIVEEDITING = (int)0x80031001,
    SIGDN_DESKTOPABSOLUTEEDITING = (int)0x8004c000,
    SIGDN_FILESYSPATH = (int)0x80058000,
    SIGDN_URL = (int)0x80068000,
    SIGDN_PARENTRELATIVEFORADDRESSBAR = (int)0x8007c001,
    SIGDN_PARENTRELATIVE = (int)0x80080001,
    SIGDN_PARENTRELATIVEFORUI = (int)0x80094001
} SIGDN;

enum _SICHINTF {
    SICHINT_DISPLAY = 0x0,
    SICHINT_ALLFIELDS = (int)0x80000000,
    SICHINT_CANONICAL = 0x10000000,
    SICHINT_TEST_FILESYSPATH_IF_NOT_EQUAL = 0x20000000
};
typedef DWORD SICHINTF;

typedef enum SIATTRIBFLAGS {
    SIATTRIBFLAGS_AND = 0x1,
    SIATTRIBFLAGS_OR = 0x2,
    SIATTRIBFLAGS_APPCOMPAT = 0x3,
    SIATTRIBFLAGS_MASK = 0x3,
    SIATTRIBFLAGS_ALLITEMS = 0x4000
} SIATTRIBFLAGS;

typedef enum GETPROPERTYSTOREFLAGS {
    GPS_DEFAULT = 0x0,
    GPS_HANDLERPROPERTIESONLY = 0x1,
    GPS_READWRITE = 0x2,
    GPS_TEMPORARY = 0x4,
    GPS_FASTPROPERTIESONLY = 0x8,
    GPS_OPENSLOWITEM = 0x10,
    GPS_DELAYCREATION = 0x20,
    GPS_BESTEFFORT = 0x40,
    GPS_NO_OPLOCK = 0x80,
    GPS_PREFERQUERYPROPERTIES = 0x100,
    GPS_MASK_VALID = 0x1ff
} GETPROPERTYSTOREFLAGS;

typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;
static_assert(sizeof(PROPERTYKEY) == 20, "PROPERTYKEY has the SDK's size");
#define REFPROPERTYKEY const PROPERTYKEY&

EXTERN_GUID_DECL(IID_IShellItem);
EXTERN_GUID_DECL(IID_IShellItemArray);

// Only passed through here.
struct IShellFolder;
struct IEnumShellItems;

// The stand-in's items answer these methods:
//   GetDisplayName  SIGDN_FILESYSPATH: the Windows path ("C:\dir\file",
//                   "C:\"); E_INVALIDARG for an item without one (a
//                   virtual folder), as Windows. SIGDN_DESKTOPABSOLUTEPARSING:
//                   the path, or the folder's "::{...}" name.
//                   SIGDN_PARENTRELATIVEPARSING: the last name ("file",
//                   "C:\", "::{...}"). Other forms: E_NOTIMPL. The string is
//                   the caller's, freed with CoTaskMemFree; *ppszName is
//                   NULL on failure; E_POINTER for a NULL ppszName;
//                   E_OUTOFMEMORY when the task allocator refuses.
//   GetAttributes   *psfgaoAttribs is the item's SFGAO_FILESYSTEM,
//                   SFGAO_FILESYSANCESTOR, SFGAO_FOLDER and SFGAO_STREAM
//                   within sfgaoMask; S_OK when that is all of sfgaoMask,
//                   else S_FALSE.
//   Compare         S_OK with *piOrder 0 for the same item, else S_FALSE
//                   with *piOrder the order of their parsing names,
//                   compared as UTF-16 units.
//   BindToHandler, GetParent: E_NOTIMPL.
struct IShellItem : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx* pbc, REFGUID bhid, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParent(IShellItem** ppsi) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdnName, LPWSTR* ppszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF sfgaoMask, SFGAOF* psfgaoAttribs) = 0;
    virtual HRESULT STDMETHODCALLTYPE Compare(IShellItem* psi, SICHINTF hint, int* piOrder) = 0;
};

// The stand-in's arrays answer these methods:
//   GetCount        the number of items; E_POINTER for a NULL out.
//   GetItemAt       the item at dwIndex, AddRef'd (the caller releases it);
//                   E_INVALIDARG and *ppsi NULL for an index at or past the
//                   count (Windows documents no answer; this is the
//                   stand-in's), E_POINTER for a NULL ppsi.
//   GetAttributes   the items' attributes within sfgaoMask, combined by
//                   SIATTRIBFLAGS_AND or SIATTRIBFLAGS_OR (APPCOMPAT: the
//                   first item's); S_OK when that is all of sfgaoMask, else
//                   S_FALSE; E_INVALIDARG for another combination.
//   BindToHandler, GetPropertyStore, GetPropertyDescriptionList, EnumItems:
//                   E_NOTIMPL, and their out is NULLed.
struct IShellItemArray : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx* pbc, REFGUID bhid, REFIID riid, void** ppvOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS flags, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY keyType, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS AttribFlags, SFGAOF sfgaoMask,
                                                    SFGAOF* psfgaoAttribs) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* pdwNumItems) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetItemAt(DWORD dwIndex, IShellItem** ppsi) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems** ppenumShellItems) = 0;
};

// Parsing: an absolute Windows path ("C:\dir\file"; a trailing "\" is
// dropped, and the drive letter is answered in capitals) of a file or folder
// that exists, a drive root "C:\", or one of the virtual folders by its
// "::{...}" name alone (in any case). E_INVALIDARG for a NULL, empty or
// relative name, a forward slash, an empty, "." or ".." name, a name ending
// in a dot or a space, a device name, or a character no file name holds;
// HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) for a drive that does not exist
// or a missing folder on the way; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// for a missing last name or an unknown virtual folder. pbc is ignored.

// *ppv is NULLed first; the item (reference count 1) for riid IID_IShellItem
// or IID_IUnknown, E_NOINTERFACE for another; E_POINTER for a NULL ppv.
SHSTDAPI SHCreateItemFromParsingName(PCWSTR pszPath, IBindCtx* pbc, REFIID riid, void** ppv);
// The item of an identifier list of the stand-in's (as SHParseDisplayName
// makes it); E_INVALIDARG for a NULL or foreign list. The file system is not
// read: the list already says what the item is.
SHSTDAPI SHCreateItemFromIDList(PCIDLIST_ABSOLUTE pidl, REFIID riid, void** ppv);
// *ppidl is NULLed first, then the absolute identifier list of the name,
// allocated with CoTaskMemAlloc (free it with ILFree or CoTaskMemFree). When
// psfgaoOut is set it receives the item's attributes within sfgaoIn (0 on
// failure). E_POINTER for a NULL ppidl.
SHSTDAPI SHParseDisplayName(PCWSTR pszName, IBindCtx* pbc, PIDLIST_ABSOLUTE* ppidl, SFGAOF sfgaoIn,
                            SFGAOF* psfgaoOut);
// An array (reference count 1) of the items of cidl absolute lists, in
// their order; a list may come more than once. *ppsiItemArray is NULLed
// first; E_INVALIDARG for cidl 0, a NULL rgpidl or a list that is NULL or
// not the stand-in's; E_POINTER for a NULL ppsiItemArray.
SHSTDAPI SHCreateShellItemArrayFromIDLists(UINT cidl, PCIDLIST_ABSOLUTE_ARRAY rgpidl,
                                           IShellItemArray** ppsiItemArray);
// The same from a parent's absolute list and cidl child identifiers (one
// name each) below it. The stand-in has no shell folders: psf must be NULL
// and pidlParent set (E_INVALIDARG otherwise), and a child of more or less
// than one identifier is E_INVALIDARG.
SHSTDAPI SHCreateShellItemArray(PCIDLIST_ABSOLUTE pidlParent, IShellFolder* psf, UINT cidl,
                                PCUITEMID_CHILD_ARRAY ppidl, IShellItemArray** ppsiItemArray);
// Frees an identifier list from the task allocator; NULL is ignored.
SHSTDAPI_(void) ILFree(PIDLIST_RELATIVE pidl);

// ---- Explorer commands -------------------------------------------------------------
enum _EXPCMDSTATE {
    ECS_ENABLED = 0x0,
    ECS_DISABLED = 0x1,
    ECS_HIDDEN = 0x2,
    ECS_CHECKBOX = 0x4,
    ECS_CHECKED = 0x8,
    ECS_RADIOCHECK = 0x10
};
typedef DWORD EXPCMDSTATE;

enum _EXPCMDFLAGS {
    ECF_DEFAULT = 0x0,
    ECF_HASSUBCOMMANDS = 0x1,
    ECF_HASSPLITBUTTON = 0x2,
    ECF_HIDELABEL = 0x4,
    ECF_ISSEPARATOR = 0x8,
    ECF_HASLUASHIELD = 0x10,
    ECF_SEPARATORBEFORE = 0x20,
    ECF_SEPARATORAFTER = 0x40,
    ECF_ISDROPDOWN = 0x80,
    ECF_TOGGLEABLE = 0x100,
    ECF_AUTOMENUICONS = 0x200
};
typedef DWORD EXPCMDFLAGS;

EXTERN_GUID_DECL(IID_IExplorerCommand);
EXTERN_GUID_DECL(IID_IEnumExplorerCommand);

struct IEnumExplorerCommand;

struct IExplorerCommand : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTitle(IShellItemArray* psiItemArray, LPWSTR* ppszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIcon(IShellItemArray* psiItemArray, LPWSTR* ppszIcon) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetToolTip(IShellItemArray* psiItemArray, LPWSTR* ppszInfotip) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCanonicalName(GUID* pguidCommandName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(IShellItemArray* psiItemArray, BOOL fOkToBeSlow,
                                               EXPCMDSTATE* pCmdState) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(IShellItemArray* psiItemArray, IBindCtx* pbc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFlags(EXPCMDFLAGS* pFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumSubCommands(IEnumExplorerCommand** ppEnum) = 0;
};

struct IEnumExplorerCommand : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IExplorerCommand** pUICommand, ULONG* pceltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumExplorerCommand** ppenum) = 0;
};

// The service of a view's site that is its top-level browser (IShellBrowser,
// whose base IOleWindow gives the browser's window).
EXTERN_GUID_DECL(SID_STopLevelBrowser);

// ---- Drop lists (CF_HDROP) ---------------------------------------------------------
// The global block of CF_HDROP data: this header, then at pFiles bytes from
// its start the paths, each NUL-terminated, the list ended by one more NUL.
// fWide: the paths are UTF-16 (else ANSI, code page 1252).
typedef struct _DROPFILES {
    DWORD pFiles;
    POINT pt;
    BOOL fNC;
    BOOL fWide;
} DROPFILES, *LPDROPFILES;
static_assert(sizeof(DROPFILES) == 20, "DROPFILES has the SDK's size");
static_assert(offsetof(DROPFILES, pt) == 4, "DROPFILES has the SDK's layout");
static_assert(offsetof(DROPFILES, fNC) == 12, "DROPFILES has the SDK's layout");
static_assert(offsetof(DROPFILES, fWide) == 16, "DROPFILES has the SDK's layout");

// hDrop is the CF_HDROP block's global handle or its locked address.
// iFile 0xFFFFFFFF: the number of paths. lpszFile NULL: the length of path
// iFile without the terminator. Otherwise at most cch - 1 characters of the
// path and a terminator are copied and their count answered (nothing is
// written for cch 0). 0 for an index out of range or a NULL hDrop. Every
// call walks the list from its start, as nothing documents a memory of the
// last read. The last error is left as it was.
SHSTDAPI_(UINT) DragQueryFileW(HDROP hDrop, UINT iFile, LPWSTR lpszFile, UINT cch);

// ---- Special folders ---------------------------------------------------------------
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002c
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00

// Writes the folder's Windows path (at most MAX_PATH characters with the
// terminator) into pszPath and answers TRUE. With fCreate, or
// CSIDL_FLAG_CREATE in csidl, the folder is created when missing. FALSE, and
// pszPath untouched, for a folder the stand-in does not know, a NULL pszPath,
// or a folder that cannot be created. Defaults: C:\Program Files (x86),
// C:\Program Files, C:\Program Files\Common Files, C:\Program Files
// (x86)\Common Files, C:\Windows, C:\Windows\System32, C:\Windows\SysWOW64,
// C:\ProgramData and the profile folders (the desktop among them) under
// C:\Users\user.
SHSTDAPI_(BOOL) SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);

// ---- Starting programs -------------------------------------------------------------
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_DLLNOTFOUND 32
#define SE_ERR_SHARE 26
#define SE_ERR_ASSOCINCOMPLETE 27
#define SE_ERR_DDETIMEOUT 28
#define SE_ERR_DDEFAIL 29
#define SE_ERR_DDEBUSY 30
#define SE_ERR_NOASSOC 31

#define ERROR_NO_ASSOCIATION 1155L

// Starts the program lpFile (a Windows path, mapped to the host) as a
// process of its own and does not wait for it. lpParameters is split into
// the program's arguments by the rules Windows programs use to read their
// command line. lpOperation NULL or "open" runs the program with the
// caller's rights; "runas" asks the user's consent to elevate, and the
// program then runs elevated. lpDirectory, when given, is the program's
// working folder. The answer is above 32 on success, and the last error is
// then left as it was (Windows promises nothing about it); on failure it is
// one of the values below, with the last error set:
//   SE_ERR_FNF        ERROR_FILE_NOT_FOUND   lpFile NULL, empty or missing
//   SE_ERR_PNF        ERROR_PATH_NOT_FOUND   its folder, or lpDirectory, missing
//   SE_ERR_ACCESSDENIED ERROR_ACCESS_DENIED  a file that is not executable
//   SE_ERR_ACCESSDENIED ERROR_CANCELLED      the user declined to elevate
//   SE_ERR_NOASSOC    ERROR_NO_ASSOCIATION   another operation
//   0                 ERROR_FILENAME_EXCED_RANGE  the command line ("lpFile"
//                     lpParameters) with its terminator exceeds 32,767
//                     characters
//   ERROR_BAD_FORMAT  ERROR_BAD_FORMAT       the file cannot be run
//   SE_ERR_OOM        ERROR_NOT_ENOUGH_MEMORY
SHSTDAPI_(HINSTANCE)
ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory, INT nShowCmd);
