// The platform root: a host directory holding drive_c/ (the C: drive) and the
// registry's database. Processes share a root while they run: the registry
// keeps every change in the database as its call returns. Attaching takes an
// exclusive lock on .lock there only while the registry is set up, so that
// two processes do not both migrate an old registry file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/internal/root.h"
#include "platform/test_control.h"

namespace qvp {
// Provided by the registry; weak so the loader links before it exists.
__attribute__((weak)) void RegistryAttachRoot(const std::string& rootDirectory);
}  // namespace qvp

namespace {

struct RootState {
    std::mutex attachLock;  // serialises whole attaches, lock wait included
    std::mutex lock;        // guards directory
    std::string directory;
};

RootState& Root() {
    static RootState* state = new RootState;  // module destructors may call in at exit
    return *state;
}

bool AttachRoot(const std::string& hostDirectory) {
    RootState& root = Root();
    std::lock_guard<std::mutex> attaching(root.attachLock);
    {
        std::lock_guard<std::mutex> hold(root.lock);
        if (!root.directory.empty() || hostDirectory.empty()) return false;
    }
    std::error_code error;
    std::filesystem::create_directories(hostDirectory, error);
    char* real = realpath(hostDirectory.c_str(), nullptr);
    if (real == nullptr) return false;
    std::string directory = real;
    std::free(real);
    std::filesystem::create_directories(directory + "/drive_c", error);
    if (error) return false;

    // Close-on-exec: a program started meanwhile must not keep the lock.
    int fd = open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    int locked;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(root.lock);
        root.directory = directory;
    }
    if (qvp::RegistryAttachRoot != nullptr) qvp::RegistryAttachRoot(directory);
    close(fd);
    return true;
}

__attribute__((constructor)) void AttachRootFromEnvironment() {
    const char* directory = std::getenv("QUVARO_PLATFORM_ROOT");
    if (directory == nullptr || *directory == 0) return;
    if (!AttachRoot(directory))
        std::fprintf(stderr, "quvaro platform: cannot attach the root %s; the registry stays in memory\n", directory);
}

}  // namespace

namespace qvp {

std::string RootDirectory() {
    RootState& root = Root();
    std::lock_guard<std::mutex> hold(root.lock);
    return root.directory;
}

}  // namespace qvp

QV_PLATFORM_EXPORT BOOL QvPlatformAttachRoot(const char* hostDirectory) {
    if (hostDirectory == nullptr) return FALSE;
    return AttachRoot(hostDirectory) ? TRUE : FALSE;
}

QV_PLATFORM_EXPORT const char* QvPlatformRootDirectory(void) {
    RootState& root = Root();
    std::lock_guard<std::mutex> hold(root.lock);
    // Once attached the directory never changes again, so its text stays
    // valid for the caller after the lock is gone.
    return root.directory.empty() ? "" : root.directory.c_str();
}
