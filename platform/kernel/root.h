// The platform root and the drive mapping, shared inside the platform
// library (not exported). Z: is the host's "/"; C: is drive_c/ inside the
// root, or a private temporary folder when no root is attached.
#pragma once

#include <string>
#include <string_view>

namespace qvp {

// Attaches the root QUVARO_PLATFORM_ROOT names, once, on the first use of
// the root; a named root that cannot be attached ends the process (exit 2)
// with the reason on stderr. Nothing when a root was attached explicitly.
void UseRoot();

// Host directory of the attached root (after UseRoot), or empty when none is
// attached. A copy: another thread may attach the root meanwhile.
std::string RootDirectory();

// How long a process waits for another one that holds the root's lock or
// store: QUVARO_WAIT_SECONDS, 30 when unset or not a number of seconds.
unsigned WaitSeconds();

// Tells the test control's wait callback, if one is set, that a wait for
// another process begins: what is awaited, for how many seconds at most.
void ReportWait(const std::string& what, unsigned seconds);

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
void RegistryAttachRoot(const std::string& rootDirectory);

}  // namespace qvp
