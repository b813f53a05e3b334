// The platform root and the drive mapping, shared inside the platform
// library (not exported). Z: is the host's "/"; C: is drive_c/ inside the
// root, or a private temporary folder when no root is attached.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "extension/unique_handle.h"

namespace qvp {

using Deadline = std::chrono::steady_clock::time_point;

// A host file descriptor; never 0, so that the owner's empty value stays
// free (LockRoot moves a descriptor 0 elsewhere).
struct FileDescriptorTraits {
    using Handle = int;
    static void Close(int fd) { ::close(fd); }
};
using CUniqueFile = CUniqueHandle<FileDescriptorTraits>;

// Opens a host file, close-on-exec (a program started meanwhile must not
// keep it), as a descriptor other than 0. Empty, with errno set, when it
// cannot be opened.
CUniqueFile OpenHostFile(const std::string& path, int flags, unsigned mode = 0);

// Attaches the root QUVARO_PLATFORM_ROOT names, once, on the first use of
// the root; a named root that cannot be used at all (a file in the way, no
// access) ends the process (exit 2) with the reason on stderr. Nothing waits
// here: the registry's database is attached by the first registry call.
// Nothing when a root was attached explicitly.
void UseRoot();

// Host directory of the attached root (after UseRoot), or empty when none is
// attached. A copy: another thread may attach the root meanwhile.
std::string RootDirectory();

// How long one call waits, in total, for other processes that hold the
// root's lock or store: QUVARO_WAIT_SECONDS, 30 when unset or not a number
// of seconds.
unsigned WaitSeconds();

// Tells the test control's wait callback, if one is set, that a wait for
// another process begins: what is awaited, for how many seconds at most.
void ReportWait(const std::string& what, unsigned seconds);

// Takes the exclusive lock on the root's .lock, which a process holds only
// while it makes the registry's database. When another process holds it,
// `waiting` is called once and the lock is tried again until the deadline.
// 0 with the lock in `lock` (closing it gives the lock up), or the Win32
// error: ERROR_TIMEOUT when the wait ran out.
DWORD LockRoot(const std::string& directory, Deadline deadline, const std::function<void()>& waiting,
               CUniqueFile& lock);

// Host path for a Windows path ("C:\x\y" or "Z:\tmp\f"); a relative
// Windows path maps relative to the host's working directory. Empty when
// the path names a drive that does not exist.
std::string HostPathFromWindows(std::u16string_view windowsPath);

// Windows path for an absolute host path: under drive_c/ it is C:, every
// other path is Z:.
std::u16string WindowsPathFromHost(std::string_view hostPath);

// Elevation of this process (on by default; QUVARO_NOT_ELEVATED=1 or the
// test-control call turns it off).
bool IsElevated();

// Called by the root attach: the registry moves to the root's registry.db.
// When `make` is set, a root without a database gets it now (waiting for
// the root's lock, within the registry's wait bound); otherwise the first
// registry call does it. 0, or ERROR_TIMEOUT when the lock stayed busy.
DWORD RegistryAttachRoot(const std::string& rootDirectory, bool make);

}  // namespace qvp
