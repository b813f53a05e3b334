// Text, paths and the registry's save, shared by the commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <iostream>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace host {

// Asks MultiByteToWideChar for the length first, then converts into a string of that size.
// MB_ERR_INVALID_CHARS makes malformed UTF-8 fail instead of being replaced, and empty text is
// answered early because the call rejects a length of zero.
bool FromUtf8(const std::string& text, std::u16string& out) {
    out.clear();
    if (text.empty()) return true;
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return false;
    out.resize(static_cast<size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(),
                               length) == length;
}

// Passes no flags, so an unpaired surrogate comes out as U+FFFD instead of failing the call. A
// failed conversion gives an empty string, the same answer as empty text.
std::string ToUtf8(const std::u16string& text) {
    if (text.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

// Returns an empty string when the mapping call answers 0. A length below the buffer's size is a
// finished path; a larger one is taken as the size to retry with, so an answer of 5000 for the
// first 4096 bytes leads to a second call with 5000.
std::string HostPathOf(const std::u16string& windowsPath) {
    std::string host(4096, '\0');
    for (;;) {
        const DWORD length = QvTestHostPathFromWindows(Wide(windowsPath), host.data(), static_cast<DWORD>(host.size()));
        if (length == 0) return {};
        if (length < host.size()) {
            host.resize(length);
            return host;
        }
        host.resize(length);
    }
}

std::u16string WindowsPathOf(const std::string& hostPath) {
    std::u16string path(4096, u'\0');
    for (;;) {
        const DWORD length = QvTestWindowsPathFromHost(hostPath.c_str(), path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);
    }
}

int ExitCodeForError(DWORD error) {
    return error == ERROR_BUSY || error == ERROR_TIMEOUT ? kRootUnavailable : kCallFailed;
}

// Unwraps an HRESULT that carries a Win32 error: 0x800700AA has the prefix 0x8007, its low word
// 0xAA is ERROR_BUSY, and the answer is kRootUnavailable. A result without that prefix, even a
// success code, gives kCallFailed.
int ExitCodeForResult(HRESULT hr) {
    const unsigned code = static_cast<unsigned>(hr);
    return (code & 0xFFFF0000u) == 0x80070000u ? ExitCodeForError(code & 0xFFFF) : kCallFailed;
}

namespace {

bool IsWindowsPath(const std::string& argument) {
    // Two characters such as C: are enough, so a relative host name like a:b is read as a Windows
    // path too.
    const bool letter = argument.size() >= 2 && argument[1] == ':' &&
                        ((argument[0] >= 'A' && argument[0] <= 'Z') || (argument[0] >= 'a' && argument[0] <= 'z'));
    return letter || argument.rfind("\\\\", 0) == 0;
}

std::string MappingFailure() {
    const std::string reason = QvTestPathMappingFailure();
    return reason.empty() ? "it has no mapping" : reason;
}

}  // namespace

// Returns an empty string on success, else the message to show. Either form of argument ends as
// both a host path, used for the stat check, and a Windows path; windowsPath may already be
// changed when an error is returned.
std::string ResolvePath(const std::string& argument, std::u16string& windowsPath) {
    if (argument.empty()) return "an empty argument is not a path";
    std::string host;
    if (IsWindowsPath(argument)) {
        if (!FromUtf8(argument, windowsPath)) return argument + " is not valid UTF-8";
        host = HostPathOf(windowsPath);
        if (host.empty()) return "cannot use " + argument + ": " + MappingFailure();
        // A selection from Explorer is a full, normal path in the case its
        // names are stored in: the host path's own Windows path.
        windowsPath = WindowsPathOf(host);
        if (windowsPath.empty()) return "cannot use " + argument + ": " + MappingFailure();
    } else {
        std::error_code error;
        host = std::filesystem::absolute(argument, error).lexically_normal().string();
        // lexically_normal keeps a trailing slash, so /tmp/a/ becomes /tmp/a here; the size check
        // spares the root itself.
        if (host.size() > 1 && host.back() == '/') host.pop_back();
        windowsPath = WindowsPathOf(host);
        if (windowsPath.empty()) return "cannot use " + argument + " as a Windows path: " + MappingFailure();
    }
    struct stat info {};
    if (::stat(host.c_str(), &info) != 0) return "no such file or folder: " + argument;
    return {};
}

// The whole file; "" on success, else why it cannot be read.
std::string ReadFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        ::close(fd);
        return S_ISDIR(info.st_mode) ? "it is a folder, not a file" : !S_ISREG(info.st_mode) && error == 0
                                                                            ? "it is not a plain file"
                                                                            : std::strerror(error);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal that interrupts the read loses nothing; the read is tried again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::strerror(error);
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

// Leaves up to 320 bytes as they are. A longer text keeps about 160 bytes from each end: 400 ASCII
// characters become the first 160, " ... ", the last 160 and " (400 characters)".
std::string Shortened(const std::string& text) {
    constexpr size_t kShown = 160;
    if (text.size() <= 2 * kShown) return text;
    // Cut on character boundaries, never inside a UTF-8 sequence.
    size_t head = kShown, tail = text.size() - kShown;
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    // The count is in UTF-16 units, not bytes, so a character outside the BMP counts as two.
    std::u16string wide;
    FromUtf8(text, wide);
    return text.substr(0, head) + " ... " + text.substr(tail) + " (" + std::to_string(wide.size()) + " characters)";
}

int SaveRegistry(bool silent) {
    const LONG result = QvTestFlushRegistry();
    if (result == ERROR_SUCCESS) return kSuccess;
    if (!silent)
        std::cerr << "quvaro-host: cannot save the registry in " << QvPlatformRootDirectory() << ": "
                  << DescribeWin32Error(static_cast<DWORD>(result)) << "\n";
    return ExitCodeForError(static_cast<DWORD>(result));
}

}  // namespace host
