// Loading PE32+ images: binding their imports to the stand-in, running their
// TLS callbacks and entry point, and fault reports (threads, their
// environment blocks and TLS blocks: pe_threads.h). The module records stay in loader.cpp; these calls work on the
// image a record owns. Every call here expects the loader lock held.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/loader/pe_image.h"
#include "platform/win32.h"

namespace qvp {
// The loader lock (loader.cpp): held while images load, run their entry
// points and unload.
std::recursive_mutex& LoaderLock();
}  // namespace qvp

namespace qvp::pe {

// True when the file at hostPath starts as a PE file.
bool IsPeFile(const std::string& hostPath);

// Maps the image and binds every import; runs no code. 0 or the Win32 error,
// with the reason on stderr: ERROR_BAD_EXE_FORMAT, ERROR_MOD_NOT_FOUND or
// ERROR_PROC_NOT_FOUND naming what is missing, or the error with which a
// dependency that was found refused to load.
uint32_t LoadImage(const std::string& hostPath, std::unique_ptr<Image>& image);

// "NAME: not a valid image: REASON." on stderr, for a refused file.
void ReportRefusal(const std::string& hostPath, const std::string& reason);

// With the image already known as module `handle`: the check of its
// manifest resource 2 (ERROR_SXS_CANT_GEN_ACTCTX), TLS set-up, the TLS
// callbacks and the entry point with DLL_PROCESS_ATTACH. False with the last
// error set when it fails; a refused attach has then had its detach too.
bool Attach(Image& image, HMODULE handle);

// While on, Attach runs none of an image's code (TLS callbacks, entry
// point, for the process or any thread): QvTestRunNoImageCode.
void RunNoImageCode(bool on);

// DLL_PROCESS_DETACH to the entry point and TLS callbacks, then releases
// what the image holds (dependencies, TLS index). The
// mapping goes with the Image.
void Detach(Image& image, HMODULE handle);

// GetProcAddress on an image: by name or ordinal, forwarders followed.
// NULL with ERROR_PROC_NOT_FOUND when there is no such export.
FARPROC Export(Image& image, LPCSTR name);

// For a range inside a loaded image that a section without read access
// covers: "NAME: image offset 0x...: section S has no read access"; ""
// for any other range. Without a lock: for the C runtime's calls.
std::string UnreadableImageRange(const void* address, size_t size);

// True when the image has a TLS directory (DisableThreadLibraryCalls then fails).
bool HasTls(const Image& image);

// The function that system DLL `dll` ("kernel32", "advapi32", ... lower
// case, no extension) exports as `name` in the stand-in; NULL otherwise.
void* SystemDllFunction(const std::string& dll, const char* name);
// The served system DLL ("kernel32", ...) that a module name or System32
// path names; "" for any other.
std::string SystemDllOfName(const std::u16string& name);
// An image imports from system DLL `dll`: GetModuleHandleW finds it from now on.
void NoteSystemDllImported(const std::string& dll);

// The msvcrt functions our C-runtime layer serves, by name; NULL otherwise.
void* CrtFunction(const char* name);
// KERNEL32 functions served only to PE images (the unwinders); NULL otherwise.
void* KernelImageFunction(const char* name);

}  // namespace qvp::pe
