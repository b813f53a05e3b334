// The platform root: a host directory holding drive_c/ (the C: drive) and the
// registry's database. Processes share a root while they run: the registry
// keeps every change in the database as its call returns. The exclusive lock
// on .lock there is held only while a process makes the registry's
// database, so that two processes do not both make it or both import an old
// registry file; it is never held while anything waits for the database.
//
// A root is attached by QvPlatformAttachRoot, or on the first use of a path,
// the registry or the root's name when QUVARO_PLATFORM_ROOT names one; never
// while libraries load, so that a program reads its command line before any
// folder is made or any wait begins. The waits for another process's lock,
// or for its registry database, are bounded (QUVARO_WAIT_SECONDS, 30 by
// default, for the whole of one call) and reported as they start.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/internal/root.h"
#include "platform/test_control.h"

namespace qvp {
// Provided by the registry; weak so the loader links before it exists.
__attribute__((weak)) DWORD RegistryAttachRoot(const std::string& rootDirectory, bool make);
}  // namespace qvp

namespace {

struct RootState {
    std::recursive_mutex attachLock;            // serialises whole attaches, lock wait included
    std::atomic<bool> environmentTried{false};  // the first use looked at QUVARO_PLATFORM_ROOT
    std::mutex lock;                            // guards the fields below
    std::string directory;
    QvTestWaitCallback waitCallback = nullptr;
    void* waitContext = nullptr;
};

RootState& Root() {
    static RootState* state = new RootState;  // module destructors may call in at exit
    return *state;
}

DWORD ErrorForErrno(int error) {
    switch (error) {
        case ENOTDIR:
        case EEXIST:
            return ERROR_DIRECTORY;
        case ENOENT:
            return ERROR_PATH_NOT_FOUND;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

// Makes the directory and its parents; 0 or the Win32 error.
DWORD MakeDirectory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return ErrorForErrno(error ? error.value() : errno);
    return S_ISDIR(info.st_mode) ? 0 : ERROR_DIRECTORY;
}

DWORD TryAttachRoot(const std::string& hostDirectory, bool make) {
    RootState& root = Root();
    {
        std::lock_guard<std::mutex> hold(root.lock);
        if (!root.directory.empty()) return ERROR_ALREADY_INITIALIZED;
    }
    if (hostDirectory.empty()) return ERROR_INVALID_PARAMETER;
    if (DWORD error = MakeDirectory(hostDirectory)) return error;
    char* real = realpath(hostDirectory.c_str(), nullptr);
    if (real == nullptr) return ErrorForErrno(errno);
    const std::string directory = real;
    std::free(real);
    if (access(directory.c_str(), W_OK | X_OK) != 0) return ERROR_ACCESS_DENIED;
    if (DWORD error = MakeDirectory(directory + "/drive_c")) return error;
    {
        std::lock_guard<std::mutex> hold(root.lock);
        root.directory = directory;
    }
    const DWORD error = qvp::RegistryAttachRoot != nullptr ? qvp::RegistryAttachRoot(directory, make) : 0;
    if (error != 0) {
        std::lock_guard<std::mutex> hold(root.lock);
        root.directory.clear();
    }
    return error;
}

// 0 or the Win32 error; the root stays unattached on failure. Once an
// attach was asked for, the environment's root is never tried.
DWORD AttachRoot(const std::string& hostDirectory, bool make) {
    RootState& root = Root();
    std::lock_guard<std::recursive_mutex> attaching(root.attachLock);
    const DWORD error = TryAttachRoot(hostDirectory, make);
    root.environmentTried = true;
    return error;
}

const char* ReasonFor(DWORD error) {
    switch (error) {
        case ERROR_DIRECTORY:
            return "it is not a directory";
        case ERROR_PATH_NOT_FOUND:
            return "its parent cannot be found";
        case ERROR_ACCESS_DENIED:
            return "access denied";
        default:
            return "it cannot be used";
    }
}

}  // namespace

namespace qvp {

void UseRoot() {
    RootState& root = Root();
    if (root.environmentTried.load()) return;  // every registry call comes here
    std::lock_guard<std::recursive_mutex> attaching(root.attachLock);
    if (root.environmentTried.load()) return;
    const char* directory = std::getenv("QUVARO_PLATFORM_ROOT");
    if (directory == nullptr || *directory == 0) {
        root.environmentTried = true;
        return;
    }
    // Nothing here waits, so nothing here is busy: a registry database busy
    // in another process is the registry call's to answer.
    if (const DWORD error = AttachRoot(directory, false)) {
        // No other root and no registry in memory: work meant for this root
        // must not land anywhere else.
        std::fprintf(stderr, "quvaro platform: cannot attach the root %s named by QUVARO_PLATFORM_ROOT: %s\n",
                     directory, ReasonFor(error));
        std::fflush(stderr);
        std::_Exit(2);
    }
}

std::string RootDirectory() {
    UseRoot();
    RootState& root = Root();
    std::lock_guard<std::mutex> hold(root.lock);
    return root.directory;
}

void ReportWait(const std::string& what, unsigned seconds) {
    QvTestWaitCallback callback;
    void* context;
    {
        RootState& root = Root();
        std::lock_guard<std::mutex> hold(root.lock);
        callback = root.waitCallback;
        context = root.waitContext;
    }
    if (callback != nullptr) callback(what.c_str(), seconds, context);
}

unsigned WaitSeconds() {
    const char* text = std::getenv("QUVARO_WAIT_SECONDS");
    if (text == nullptr || *text == 0) return 30;
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(text, &end, 10);
    return *end == 0 && text[0] != '-' && seconds <= 86400 ? static_cast<unsigned>(seconds) : 30;
}

CUniqueFile OpenHostFile(const std::string& path, int flags, unsigned mode) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd == 0) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    return CUniqueFile(fd < 0 ? 0 : fd);
}

DWORD LockRoot(const std::string& directory, Deadline deadline, const std::function<void()>& waiting,
               CUniqueFile& lock) {
    lock.reset();
    CUniqueFile file = OpenHostFile(directory + "/.lock", O_RDWR | O_CREAT, 0666);
    if (!file) return ErrorForErrno(errno);
    const int fd = file.get();
    bool reported = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock = std::move(file);
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return ERROR_ACCESS_DENIED;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ERROR_TIMEOUT;
        if (!reported) {
            reported = true;
            waiting();
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                   std::chrono::milliseconds(20)));
    }
}

}  // namespace qvp

QV_PLATFORM_EXPORT BOOL QvPlatformAttachRoot(const char* hostDirectory) {
    const DWORD error = AttachRoot(hostDirectory == nullptr ? std::string() : std::string(hostDirectory), true);
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

QV_PLATFORM_EXPORT const char* QvPlatformRootDirectory(void) {
    qvp::UseRoot();
    RootState& root = Root();
    std::lock_guard<std::mutex> hold(root.lock);
    // Once attached the directory never changes again, so its text stays
    // valid for the caller after the lock is gone.
    return root.directory.empty() ? "" : root.directory.c_str();
}

QV_PLATFORM_EXPORT void QvTestSetWaitCallback(QvTestWaitCallback callback, void* context) {
    RootState& root = Root();
    std::lock_guard<std::mutex> hold(root.lock);
    root.waitCallback = callback;
    root.waitContext = context;
}
