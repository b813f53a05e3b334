// Module loader, resources and activation contexts of the stand-in.
//
// A module is an ELF shared object (or the executable), or a PE32+ x86-64
// image that the stand-in maps itself; its HMODULE is its load base address,
// as an HMODULE is on Windows. An ELF module's resources are the compiled
// .res image that the build embeds in its file (section .qvres); a PE
// image's are its own .rsrc directory. Paths are Windows paths (C:\...,
// Z:\...), mapped to host paths.
#pragma once
#include "base.h"

// ---- Resource identifiers ----------------------------------------------------
// As in the SDK, the plain names follow UNICODE; Win32-neutral code spells
// MAKEINTRESOURCEW.
#ifdef UNICODE
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#else
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#endif

#define RT_CURSOR MAKEINTRESOURCE(1)
#define RT_BITMAP MAKEINTRESOURCE(2)
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_MENU MAKEINTRESOURCE(4)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_FONTDIR MAKEINTRESOURCE(7)
#define RT_FONT MAKEINTRESOURCE(8)
#define RT_ACCELERATOR MAKEINTRESOURCE(9)
#define RT_RCDATA MAKEINTRESOURCE(10)
#define RT_MESSAGETABLE MAKEINTRESOURCE(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCE(12)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)
#define RT_DLGINCLUDE MAKEINTRESOURCE(17)
#define RT_PLUGPLAY MAKEINTRESOURCE(19)
#define RT_VXD MAKEINTRESOURCE(20)
#define RT_ANICURSOR MAKEINTRESOURCE(21)
#define RT_ANIICON MAKEINTRESOURCE(22)
#define RT_HTML MAKEINTRESOURCE(23)
#define RT_MANIFEST MAKEINTRESOURCE(24)

#define CREATEPROCESS_MANIFEST_RESOURCE_ID MAKEINTRESOURCE(1)
#define ISOLATIONAWARE_MANIFEST_RESOURCE_ID MAKEINTRESOURCE(2)
#define ISOLATIONAWARE_NOSTATICIMPORT_MANIFEST_RESOURCE_ID MAKEINTRESOURCE(3)

// Language identifiers used when choosing among a resource's languages.
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01

// ---- Resources ----------------------------------------------------------------
// hModule NULL means the process's executable. lpName and lpType are integer
// identifiers (MAKEINTRESOURCEW) or names; names compare without regard to
// case, and "#101" means the identifier 101. NULL with the last error
// ERROR_RESOURCE_DATA_NOT_FOUND (the module has no resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND. The
// language is chosen as Windows does: neutral, then US English, then the
// first one the module holds.
WINBASEAPI HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// The given language only (LANG_NEUTRAL chooses as FindResourceW does);
// ERROR_RESOURCE_LANG_NOT_FOUND when the resource lacks that language.
WINBASEAPI HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
// The resource's data, valid while the module stays loaded (a zero-byte
// resource still answers a non-NULL pointer). NULL and ERROR_INVALID_HANDLE
// for a resource handle that is not of that module.
WINBASEAPI HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
WINBASEAPI LPVOID WINAPI LockResource(HGLOBAL hResData);
// Size in bytes; 0 and ERROR_INVALID_HANDLE for a foreign resource handle.
WINBASEAPI DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Obsolete: does nothing and answers FALSE, as on Win32.
WINBASEAPI BOOL WINAPI FreeResource(HGLOBAL hResData);

// ---- Loader -----------------------------------------------------------------------
typedef INT_PTR(WINAPI* FARPROC)();

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#define LOAD_LIBRARY_REQUIRE_SIGNED_TARGET 0x00000080
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Loads a module by Windows path and answers its load address; a module
// already loaded answers the same handle and gains a reference. Its exported
// DllMain (if any) gets DLL_PROCESS_ATTACH after its static constructors; an
// attach that answers FALSE is followed at once by DLL_PROCESS_DETACH and the
// unload, and the call answers NULL with ERROR_DLL_INIT_FAILED. A missing
// file answers NULL with ERROR_MOD_NOT_FOUND. Before any of its code runs,
// the context of its manifest resource 2 (if it has one) is built as
// CreateActCtxW builds it; when that fails the load answers NULL with
// ERROR_SXS_CANT_GEN_ACTCTX. An ELF module gets no thread notifications,
// and unlike Windows a module still loaded when the process exits gets no
// DLL_PROCESS_DETACH (only its static destructors run): free what you load.
// A PE image is mapped with its sections' protections and relocated, and
// every import is bound: the stand-in's exports serve KERNEL32, ADVAPI32,
// USER32, GDI32, SHELL32, ole32, OLEAUT32 and VERSION, its C-runtime layer msvcrt,
// and other DLLs are loaded from the image's folder. A function nothing
// serves fails the load with ERROR_PROC_NOT_FOUND, a DLL with
// ERROR_MOD_NOT_FOUND (stderr names it); a file that is not a sound PE32+
// x86-64 image answers ERROR_BAD_EXE_FORMAT. Its TLS callbacks and entry
// point get DLL_PROCESS_ATTACH with the image already known as a module;
// threads created after the load get DLL_THREAD_ATTACH as they start, before
// their own code, and every thread DLL_THREAD_DETACH when its code ends.
// Every thread has its own thread environment block from its start, and
// its own block of each loaded image's TLS template, also a thread that
// existed before the load; FreeLibrary frees every thread's block.
WINBASEAPI HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
// A system DLL the stand-in serves (KERNEL32, ADVAPI32, USER32, GDI32,
// SHELL32, ole32, OLEAUT32, VERSION), named alone ("version.dll",
// "KERNEL32") or by its path in C:\Windows\System32, is a module without a
// file: its handle is its own, GetProcAddress answers its binding table's
// functions (by name only), GetModuleFileNameW its System32 path, it is
// never unloaded, and it cannot be loaded as a data file
// (ERROR_MOD_NOT_FOUND). With LOAD_LIBRARY_SEARCH_SYSTEM32 only these are
// found; any other name answers ERROR_MOD_NOT_FOUND.
// hFile must be NULL. With LOAD_LIBRARY_AS_DATAFILE (or
// LOAD_LIBRARY_AS_IMAGE_RESOURCE, or the exclusive form) the file is read for
// its resources only and no code runs; each such load is a handle of its own
// with the low bit set. A file that is not a module answers
// ERROR_BAD_EXE_FORMAT. Other flags are accepted and change nothing.
WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Drops one reference; the last one sends DLL_PROCESS_DETACH and unloads
// (static destructors run after the detach). FALSE and ERROR_INVALID_HANDLE
// for a handle that is not loaded. The executable and modules loaded
// outside this loader are never unloaded.
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// An exported function of a module; NULL and ERROR_PROC_NOT_FOUND when it
// lacks it, ERROR_INVALID_HANDLE for a data-file handle or an unknown one.
// A PE image's exports are found by name or ordinal (an lpProcName below
// 0x10000), forwarders followed; an ELF module has no ordinals
// (ERROR_PROC_NOT_FOUND).
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// TRUE for any module handle; FALSE and ERROR_INVALID_HANDLE for NULL, and
// FALSE with ERROR_NOT_SUPPORTED for a PE image with a TLS directory, which
// keeps its thread notifications as on Windows. Another PE image then gets
// no DLL_THREAD_ATTACH or DLL_THREAD_DETACH.
WINBASEAPI BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
// NULL: the process's executable. A name: a loaded module by file name
// (".so" is added when the name has no extension) or by full Windows path;
// NULL and ERROR_MOD_NOT_FOUND when none matches. No reference is added.
// A served system DLL is loaded once LoadLibrary or an image's import has
// loaded it; KERNEL32 always is.
WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
// FROM_ADDRESS: lpModuleName is an address inside the module (code or data
// of a module this loader loaded, of the executable, or of any other loaded
// shared object). Without UNCHANGED_REFCOUNT a module this loader loaded
// gains a reference that FreeLibrary gives back. FALSE, *phModule NULL and
// ERROR_MOD_NOT_FOUND when nothing matches; ERROR_INVALID_PARAMETER for a
// NULL phModule or PIN together with UNCHANGED_REFCOUNT.
WINBASEAPI BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// The module's Windows path. A path that does not fit is cut to nSize - 1
// characters and terminated; the answer is then nSize with the last error
// ERROR_INSUFFICIENT_BUFFER. Otherwise the length without the terminator.
// 0 and ERROR_MOD_NOT_FOUND for an unknown handle or a data-file handle.
WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// ---- File version information (version.dll) --------------------------------------
// The fixed part of a version block (the value of its root, "\\").
#define VS_FFI_SIGNATURE 0xFEEF04BDL
#define VS_FFI_STRUCVERSION 0x00010000L
#define VS_FFI_FILEFLAGSMASK 0x0000003FL
#define VOS_NT_WINDOWS32 0x00040004L
#define VFT_APP 0x00000001L
#define VFT_DLL 0x00000002L
typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;
static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "VS_FIXEDFILEINFO has the SDK's size");

// The version block of a file: its version resource (RT_VERSION 1), read as
// LoadLibraryExW with LOAD_LIBRARY_AS_DATAFILE reads it. A name without a
// folder is a system DLL when the stand-in serves one of that name (see
// GetProcAddress), else searched no further: the system DLLs' blocks are
// the stand-in's own, version 10.0.BUILD.0 of the Windows release it plays
// (QvTestSetWindowsBuild), also for their System32 path. The size is the
// resource's; *lpdwHandle is set to 0. 0 with ERROR_FILE_NOT_FOUND for no
// such file, ERROR_RESOURCE_DATA_NOT_FOUND / ERROR_RESOURCE_TYPE_NOT_FOUND
// for a file without a version resource, ERROR_BAD_EXE_FORMAT for one that
// is no module.
WINBASEAPI DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the block into lpData; a buffer smaller than the block gets its
// first dwLen bytes (as documented). dwHandle is ignored. FALSE with the
// errors of GetFileVersionInfoSizeW, ERROR_INVALID_PARAMETER for a NULL
// lpData or a dwLen of 0.
WINBASEAPI BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// A value of a version block by its path: "\\" the VS_FIXEDFILEINFO (*puLen
// its size), "\\VarFileInfo\\Translation" the language and code-page pairs
// (in bytes), "\\StringFileInfo\\LLLLCCCC\\Name" a string (in characters,
// the terminator included); names compare without regard to case. FALSE,
// *lplpBuffer NULL and *puLen 0 for a path the block does not hold or a
// block whose lengths do not fit each other; the block is read only within
// the length its root states.
WINBASEAPI BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);

// ---- Activation contexts ----------------------------------------------------------
#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#endif

#define ACTCTX_FLAG_PROCESSOR_ARCHITECTURE_VALID 0x00000001
#define ACTCTX_FLAG_LANGID_VALID 0x00000002
#define ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID 0x00000004
#define ACTCTX_FLAG_RESOURCE_NAME_VALID 0x00000008
#define ACTCTX_FLAG_SET_PROCESS_DEFAULT 0x00000010
#define ACTCTX_FLAG_APPLICATION_NAME_VALID 0x00000020
#define ACTCTX_FLAG_SOURCE_IS_ASSEMBLYREF 0x00000040
#define ACTCTX_FLAG_HMODULE_VALID 0x00000080

#define DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION 0x00000001

typedef struct tagACTCTXW {
    ULONG cbSize;
    DWORD dwFlags;
    LPCWSTR lpSource;
    USHORT wProcessorArchitecture;
    LANGID wLangId;
    LPCWSTR lpAssemblyDirectory;
    LPCWSTR lpResourceName;
    LPCWSTR lpApplicationName;
    HMODULE hModule;
} ACTCTXW, *PACTCTXW;
typedef const ACTCTXW* PCACTCTXW;
static_assert(sizeof(ACTCTXW) == 56, "ACTCTXW has the SDK's x64 size");
static_assert(offsetof(ACTCTXW, lpSource) == 8, "ACTCTXW has the SDK's x64 layout");
static_assert(offsetof(ACTCTXW, lpResourceName) == 32, "ACTCTXW has the SDK's x64 layout");
static_assert(offsetof(ACTCTXW, hModule) == 48, "ACTCTXW has the SDK's x64 layout");

// Builds a context from a manifest: resource RT_MANIFEST lpResourceName
// (with ACTCTX_FLAG_RESOURCE_NAME_VALID, else 1) of hModule (with
// ACTCTX_FLAG_HMODULE_VALID) or of the module file lpSource; an lpSource
// that is not a module is read as a manifest file. INVALID_HANDLE_VALUE with
// the resource lookup's error when the manifest is missing,
// ERROR_SXS_CANT_GEN_ACTCTX when it is not a manifest or names an
// architecture a 64-bit process cannot use (the assembly's identity must be
// amd64 or name none, each dependency amd64 or "*"), ERROR_INVALID_PARAMETER
// for a bad ACTCTXW.
WINBASEAPI HANDLE WINAPI CreateActCtxW(PCACTCTXW pActCtx);
WINBASEAPI VOID WINAPI AddRefActCtx(HANDLE hActCtx);
WINBASEAPI VOID WINAPI ReleaseActCtx(HANDLE hActCtx);
// Pushes the context on the calling thread's activation stack (NULL pushes
// "no context"); the cookie identifies the activation. FALSE and
// ERROR_INVALID_PARAMETER for INVALID_HANDLE_VALUE or a NULL cookie pointer.
WINBASEAPI BOOL WINAPI ActivateActCtx(HANDLE hActCtx, ULONG_PTR* lpCookie);
// Pops the activation of the cookie, which must be the innermost one (with
// DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION, inner ones are popped
// too). Windows raises an exception for a wrong cookie; the stand-in answers
// FALSE with ERROR_INVALID_PARAMETER and changes nothing.
WINBASEAPI BOOL WINAPI DeactivateActCtx(DWORD dwFlags, ULONG_PTR ulCookie);
// The innermost active context with a reference added (NULL when none).
WINBASEAPI BOOL WINAPI GetCurrentActCtx(HANDLE* lphActCtx);
