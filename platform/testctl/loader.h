// Test control for the loader, resources, activation contexts, paths and the
// platform root.
#pragma once
#include "../win32.h"

// ---- Platform root ---------------------------------------------------------
// Attaches hostDirectory (a UTF-8 host path) as the platform root when none is
// attached yet: creates it and drive_c/ inside it and, when it has no
// registry database yet, makes registry.db (from an old registry.reg when
// there is one) under an exclusive lock on .lock there, given up at once:
// other processes share the root while this one runs. The database itself
// is attached by the first registry call, which answers ERROR_BUSY when it
// stays busy in another process (the next call tries again). A database that
// is refused (damaged, another program's) does not fail the attach: the
// registry calls answer the store's error, and the reason is on stderr. When
// another process holds the lock (while it makes the database), the wait
// callback is called at once and the lock is tried again until
// QUVARO_WAIT_SECONDS (30 by default) have passed. FALSE with the last error
// on failure, nothing attached: ERROR_ALREADY_INITIALIZED (a root is
// attached), ERROR_INVALID_PARAMETER (NULL or ""), ERROR_DIRECTORY (a file is
// in the way), ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (cannot be created
// or written), ERROR_TIMEOUT (the wait ran out).
//
// Without such a call, a process whose environment names QUVARO_PLATFORM_ROOT
// attaches that root on its first use of a path, the registry or
// QvPlatformRootDirectory, without waiting for anything (the registry's
// calls wait, each within the bound); a root that cannot be used at all (a
// file in the way, no access) ends the process with exit code 2 and the
// reason on stderr, never falling back to memory or another root.
QV_PLATFORM_EXPORT BOOL QvPlatformAttachRoot(const char* hostDirectory);
// The attached root's host directory, or "" when none is attached.
QV_PLATFORM_EXPORT const char* QvPlatformRootDirectory(void);

// Called on the waiting thread when a wait for another process begins: what
// is awaited (UTF-8 text) and for how many seconds at most. NULL: no call.
typedef void (*QvTestWaitCallback)(const char* what, unsigned seconds, void* context);
QV_PLATFORM_EXPORT void QvTestSetWaitCallback(QvTestWaitCallback callback, void* context);

// ---- Paths -----------------------------------------------------------------
// The platform's one mapping between Windows paths and host paths, the one
// its own calls use. Z: is the host's "/", C: is drive_c/ in the root.
//
// Host path (UTF-8) for a Windows path, normalised as Windows normalises it
// ("." and "..", never above the drive's root; trailing dots and spaces of
// the last name dropped); a "\\?\X:\" path only when it is normal already.
// Answers the path's length without the terminator when it fits in size
// bytes, else the size needed (terminator included) and writes nothing; 0
// (last error ERROR_BAD_PATHNAME) when the path names no mapped drive (a
// share, another drive), holds a character Windows forbids, or names a
// device.
QV_PLATFORM_EXPORT DWORD QvTestHostPathFromWindows(LPCWSTR windowsPath, char* hostPath, DWORD size);
// Windows path for a host path (UTF-8; relative to the working directory when
// not absolute). Same answers as above, sizes in characters; 0 (last error
// ERROR_INVALID_NAME) when a name below the drive's top cannot be written as
// a Windows name that names that file alone: not UTF-8, a character Windows
// forbids (\ : * ? " < > | or a control character), a trailing dot or
// space, or a device name (CON, NUL.txt, ...).
QV_PLATFORM_EXPORT DWORD QvTestWindowsPathFromHost(const char* hostPath, LPWSTR windowsPath, DWORD size);
// The same Windows-to-host mapping for a root this process has not attached:
// C: is drive_c/ in rootDirectory (NULL or "": C: is not mapped). Attaches
// and creates nothing: for programs the stand-in starts (the scanner), which
// learn their root from QUVARO_PLATFORM_ROOT.
QV_PLATFORM_EXPORT DWORD QvTestHostPathFromWindowsInRoot(const char* rootDirectory, LPCWSTR windowsPath,
                                                         char* hostPath, DWORD size);
// Why the calling thread's last mapping above answered 0, in words (UTF-8,
// naming the path or name); "" after one that succeeded.
QV_PLATFORM_EXPORT const char* QvTestPathMappingFailure(void);

// ---- Loader ----------------------------------------------------------------
// References this loader holds on a module: LoadLibrary calls (and
// GetModuleHandleExW calls that add one) not yet given back; 1 for an open
// data-file handle; 0 for a module that is not loaded through this loader
// (the executable, the platform library) or no longer loaded.
QV_PLATFORM_EXPORT LONG QvTestLoadedModuleRefCount(HMODULE module);
// DLL_THREAD_ATTACH and DLL_THREAD_DETACH notifications delivered to a loaded
// PE image so far (a thread created after the load gets its attach as it
// starts, every thread its detach when it ends); 0 for any other module.
QV_PLATFORM_EXPORT LONG QvTestThreadNotifications(HMODULE module);
// Heap blocks that PE images hold from the C runtime they import (msvcrt's
// malloc, calloc, realloc, _strdup), and their usable bytes: what images
// allocated there and have not freed.
QV_PLATFORM_EXPORT LONG QvTestCrtLiveBlocks(void);
QV_PLATFORM_EXPORT LONGLONG QvTestCrtLiveBytes(void);
// While on, LoadLibrary maps, relocates and binds PE images and checks their
// manifests as always, but runs none of their code: no TLS callback and no
// entry point, for the process or any thread, at load or at unload. For
// fuzzing the loader over images whose code is arbitrary. Off by default.
QV_PLATFORM_EXPORT void QvTestRunNoImageCode(BOOL on);
// Data-file loads (LOAD_LIBRARY_AS_DATAFILE) open right now.
QV_PLATFORM_EXPORT LONG QvTestOpenDataFileLoads(void);
// Data-file loads made, since the last reset, while the calling thread had an
// activation context (other than "no context") active.
QV_PLATFORM_EXPORT LONG QvTestDataFileLoadsUnderActCtx(void);
// GetModuleFileNameW answers this Windows path for the module from now on
// (NULL: the module's real path again). The module's file is not moved.
QV_PLATFORM_EXPORT void QvTestSetModuleFileName(HMODULE module, LPCWSTR windowsPath);

// How LoadLibrary treats the security cookie that a PE image's load
// configuration names, when it still holds the documented build-time
// default 0x00002B992DDFA232: QV_TEST_COOKIE_REPLACE (the default, as
// Windows does) writes a fresh random value (upper 16 bits zero, never the
// default) before any of the image's code runs; QV_TEST_COOKIE_LEAVE leaves
// the default, so that the image's own entry point must replace it.
// QvTestResetLoaderState sets it back to QV_TEST_COOKIE_REPLACE.
#define QV_TEST_COOKIE_REPLACE 0
#define QV_TEST_COOKIE_LEAVE 1
QV_PLATFORM_EXPORT void QvTestSetLoaderCookiePolicy(DWORD policy);

// ---- Activation contexts ---------------------------------------------------
// The next ActivateActCtx fails with this error (0: ERROR_SXS_CANT_GEN_ACTCTX).
QV_PLATFORM_EXPORT void QvTestFailNextActCtxActivation(DWORD error);
// The next CreateActCtxW fails with this error (0: ERROR_SXS_CANT_GEN_ACTCTX).
QV_PLATFORM_EXPORT void QvTestFailNextActCtxCreation(DWORD error);
// Activation contexts created and not yet released to their last reference.
QV_PLATFORM_EXPORT LONG QvTestLiveActCtxCount(void);
// Activations on the calling thread's stack not yet deactivated.
QV_PLATFORM_EXPORT LONG QvTestActiveActCtxDepth(void);

// ---- Resources and UI languages ----------------------------------------------
// Fails the n-th resource call from now (n = 1: the next; 0 cancels):
// FindResourceW, FindResourceExW, LoadResource, SizeofResource and
// LoadStringW each count one call, and the failed one answers NULL or 0
// with `error` as its last error (0: ERROR_NOT_ENOUGH_MEMORY).
QV_PLATFORM_EXPORT void QvTestFailResourceCall(ULONG n, DWORD error);
// Resource calls made so far, as the fault above counts them.
QV_PLATFORM_EXPORT ULONG QvTestResourceCalls(void);

// The UI languages beneath the thread's preferred ones, which
// SetThreadPreferredUILanguages sets.
typedef enum QvTestUILanguageScope {
    QvTestProcessUILanguages,  // the process's preferred UI languages; none by default
    QvTestUserUILanguage,      // QUVARO_UI_LANGUAGE, else en-US, by default
    QvTestSystemUILanguage,    // en-US by default
} QvTestUILanguageScope;
// Sets one of them to the language of a locale name ("de-DE", "ja-JP",
// "de"); NULL or "" clears the process's list and gives the user's and the
// system's their defaults again. FALSE with ERROR_INVALID_PARAMETER, nothing
// changed, for a name SetThreadPreferredUILanguages would refuse.
QV_PLATFORM_EXPORT BOOL QvTestSetUILanguage(QvTestUILanguageScope scope, LPCWSTR name);

// Whether DisableThreadLibraryCalls was called for the module (since the
// last QvTestResetLoaderState).
QV_PLATFORM_EXPORT BOOL QvTestThreadLibraryCallsDisabled(HMODULE module);

// Cancels pending faults, file-name overrides, the record of
// DisableThreadLibraryCalls, the counter of data-file loads under a
// context and a cookie policy set above; clears the calling thread's and the
// process's preferred UI languages and gives the user's and the system's
// their defaults. Loaded modules and live contexts stay as they are: their
// counts tell what really is held.
QV_PLATFORM_EXPORT void QvTestResetLoaderState(void);
