// Shell services of the stand-in: the data-object and context-menu
// interfaces, storage media, the CF_HDROP drop list, special folders and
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
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST_ABSOLUTE* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST_ABSOLUTE* PCIDLIST_ABSOLUTE;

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
