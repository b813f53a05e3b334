// Windows paths of the stand-in: Z: is the host's "/", C: is drive_c/ in the
// platform root, or a private temporary folder when no root is attached.
// Forward slashes are accepted; drive letters are case-insensitive; "." and
// ".." are resolved and never climb above a drive's root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/root.h"
#include "platform/text/strings.h"
#include "platform/test_control.h"

namespace qvp {
std::string DriveCDirectory(bool create);
}

namespace {

// The folder that stands for C: without a root; created on first use and
// removed at exit by the process that created it (not by forked children).
class TemporaryDriveC {
public:
    const std::string& Path() {
        std::lock_guard<std::mutex> hold(lock_);
        if (path_.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/quvaro-c-XXXXXX";
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back('\0');
            if (mkdtemp(buffer.data()) != nullptr) {
                char* real = realpath(buffer.data(), nullptr);
                path_ = real != nullptr ? real : buffer.data();
                std::free(real);
                owner_ = getpid();
            }
        }
        return path_;
    }
    std::string Existing() {
        std::lock_guard<std::mutex> hold(lock_);
        return path_;
    }
    ~TemporaryDriveC() {
        if (!path_.empty() && owner_ == getpid()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }

private:
    std::mutex lock_;
    std::string path_;
    pid_t owner_ = 0;
};

TemporaryDriveC& TemporaryC() {
    static TemporaryDriveC drive;
    return drive;
}

bool InvalidPathCharacter(char16_t c) {
    return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

// Splits on the separator and resolves "." and ".."; ".." at the top stays
// at the top, as Windows treats "C:\..".
std::vector<std::string> NormalComponents(const std::string& path, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t next = path.find(separator, at);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(at, next - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        at = next + 1;
    }
    return parts;
}

std::string CurrentDirectory() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

std::string NormalHostPath(std::string_view hostPath) {
    std::string path(hostPath);
    if (path.empty() || path[0] != '/') path = CurrentDirectory() + "/" + path;
    std::string out;
    for (const auto& part : NormalComponents(path, '/')) out += "/" + part;
    return out.empty() ? "/" : out;
}

template <typename Char>
DWORD CopyOut(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
    if (text.size() + 1 > size || buffer == nullptr) return DWORD(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
    buffer[text.size()] = 0;
    return DWORD(text.size());
}

}  // namespace

namespace qvp {

// The host folder of C:; without a root, the temporary folder (made only
// when `create` asks for it, else "" until it exists).
std::string DriveCDirectory(bool create) {
    const std::string root = RootDirectory();
    if (!root.empty()) return root + "/drive_c";
    return create ? TemporaryC().Path() : TemporaryC().Existing();
}

std::string HostPathFromWindows(std::u16string_view windowsPath) {
    std::u16string path(windowsPath);
    for (auto& c : path)
        if (c == u'/') c = u'\\';
    if (path.rfind(u"\\\\?\\", 0) == 0) path.erase(0, 4);
    if (path.empty()) return {};

    char16_t drive = 0;
    std::u16string rest;
    bool hasLetter = path.size() >= 2 && path[1] == u':' &&
                     ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (hasLetter) {
        drive = FoldCase(path[0]);
        rest = path.substr(2);
    } else if (path.rfind(u"\\\\", 0) == 0) {
        return {};  // UNC shares are not mapped
    } else {
        std::u16string current = WindowsPathFromHost(CurrentDirectory());
        drive = current[0];
        rest = path[0] == u'\\' ? path : current.substr(2) + u"\\" + path;
    }
    for (char16_t c : rest)
        if (InvalidPathCharacter(c)) return {};

    std::string top;
    if (drive == u'Z') {
        top = "";
    } else if (drive == u'C') {
        top = DriveCDirectory(true);
        if (top.empty()) return {};
    } else {
        return {};
    }
    std::string out = top;
    for (const auto& part : NormalComponents(ToUtf8(rest), '\\')) out += "/" + part;
    return out.empty() ? "/" : out;
}

std::u16string WindowsPathFromHost(std::string_view hostPath) {
    std::string path = NormalHostPath(hostPath);
    std::string driveC = DriveCDirectory(false);
    std::string windows;
    if (!driveC.empty() && (path == driveC || path.rfind(driveC + "/", 0) == 0)) {
        windows = "C:\\" + path.substr(std::min(path.size(), driveC.size() + 1));
    } else {
        windows = "Z:" + path;
    }
    for (auto& c : windows)
        if (c == '/') c = '\\';
    return FromUtf8(windows);
}

}  // namespace qvp

QV_PLATFORM_EXPORT DWORD QvTestHostPathFromWindows(LPCWSTR windowsPath, char* hostPath, DWORD size) {
    if (windowsPath == nullptr) return 0;
    std::string host = qvp::HostPathFromWindows(std::u16string_view(windowsPath, qvp::Utf16Length(windowsPath)));
    if (host.empty()) return 0;
    return CopyOut(host, hostPath, size);
}

QV_PLATFORM_EXPORT DWORD QvTestWindowsPathFromHost(const char* hostPath, LPWSTR windowsPath, DWORD size) {
    if (hostPath == nullptr) return 0;
    return CopyOut(qvp::WindowsPathFromHost(hostPath), windowsPath, size);
}
