// Windows paths of the stand-in: Z: is the host's "/", C: is drive_c/ in the
// platform root, or a private temporary folder when no root is attached.
// Forward slashes are accepted; drive letters and names are case-insensitive;
// "." and ".." are resolved and never climb above a drive's root.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal/case_fold.h"
#include "platform/internal/root.h"
#include "platform/internal/strings.h"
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

// Why the calling thread's last mapping failed; "" after a success.
thread_local std::string t_mappingFailure;

bool Fail(const std::string& reason) {
    t_mappingFailure = reason;
    return false;
}

bool InvalidPathCharacter(char16_t c) {
    return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

std::string Shown(std::u16string_view text) {
    return "\"" + qvp::ToUtf8(text) + "\"";
}

// The device a name stands for on Windows (CON, NUL.txt, com1, ...), or "".
std::string DeviceName(std::u16string_view name) {
    std::string base;
    for (char16_t c : name.substr(0, name.find(u'.'))) {
        if (c > 0x7F) return {};  // device names are ASCII
        base += static_cast<char>(qvp::UpperUnit(c));
    }
    base.erase(base.find_last_not_of(' ') + 1);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return base;
    if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
        base[3] <= '9')
        return base;
    return {};
}

// Whether a host file name can be written as a Windows name that names
// that file and no other; false with the reason.
bool CheckWindowsName(std::u16string_view name) {
    for (char16_t c : name) {
        if (c < 0x20) return Fail("the name " + Shown(name) + " holds a control character, which Windows does not allow");
        if (c == u'\\' || InvalidPathCharacter(c))
            return Fail("the name " + Shown(name) + " holds \"" + qvp::ToUtf8(std::u16string(1, c)) +
                        "\", which Windows does not allow in a name");
    }
    if (!name.empty() && (name.back() == u'.' || name.back() == u' '))
        return Fail("the name " + Shown(name) +
                    " ends in a dot or a space, which Windows drops, so its path would name another file");
    if (const std::string device = DeviceName(name); !device.empty())
        return Fail("the name " + Shown(name) + " stands for the device " + device + " on Windows");
    return true;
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

// The components of a Windows path below its drive, as Windows normalises
// them: "." and ".." resolved, a single dot ending a folder's name dropped,
// and the trailing dots and spaces of the last name too, unless the path
// ends in a separator. A "\\?\" path is taken literally by Windows, so it
// is mapped only when it is normal already (its name is then the plain
// path's). False with the reason.
bool WindowsComponents(std::u16string_view rest, bool literal, std::vector<std::u16string>& parts) {
    parts.clear();
    const bool endsInSeparator = !rest.empty() && rest.back() == u'\\';
    size_t at = 0;
    while (at <= rest.size()) {
        size_t next = rest.find(u'\\', at);
        if (next == std::u16string_view::npos) next = rest.size();
        std::u16string part(rest.substr(at, next - at));
        const bool last = next == rest.size();
        at = next + 1;
        if (literal) {
            if (part.empty() && (last || parts.empty())) continue;
            if (part.empty() || part == u"." || part == u".." || part.back() == u'.' || part.back() == u' ' ||
                part.find(u'/') != std::u16string::npos)
                return Fail("a \\\\?\\ path is taken as it stands, and " + Shown(part) +
                            " is no name of a file there; write the path without \\\\?\\");
        } else if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        } else if (part != u"." && !part.empty()) {
            if (last && !endsInSeparator) {
                while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
            } else if (part.back() == u'.' && (part.size() < 2 || part[part.size() - 2] != u'.')) {
                part.pop_back();
            }
        }
        if (part.empty() || part == u".") continue;
        if (const std::string device = DeviceName(part); !device.empty())
            return Fail(Shown(part) + " names the device " + device + " on Windows, not a file");
        parts.push_back(std::move(part));
    }
    return true;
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

// C:'s host folder for one mapping; `create` asks for it to be made when it
// is the temporary one. "" when C: is not mapped.
using DriveCFolder = std::function<std::string(bool create)>;

std::u16string MapHostPath(std::string_view hostPath, const DriveCFolder& driveCFolder);

// The host name in `folder` that the Windows name `part` names, as NTFS
// compares names (qvp::SameName): the name as typed when a file has it (no
// scan of the folder), else the one name that differs from it only in case,
// else the name as typed (a file not made yet). Two or more names that
// differ only in case are refused, never mapped to one another. False with
// the reason.
bool StoredName(const std::string& folder, std::u16string_view part, std::string& name) {
    struct stat info {};
    const std::string exact = (folder == "/" ? "" : folder) + "/" + name;
    if (::lstat(exact.c_str(), &info) == 0 || errno != ENOENT) return true;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return true;
    std::vector<std::string> matches;
    std::u16string wide;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view stored = entry->d_name;
        if (stored == "." || stored == "..") continue;
        wide.clear();
        if (qvp::DecodeUtf8(stored, true, wide) && qvp::SameName(wide, part)) matches.emplace_back(stored);
    }
    ::closedir(listing);
    if (matches.size() > 1) {
        std::sort(matches.begin(), matches.end());
        std::string names;
        for (const auto& match : matches) names += (names.empty() ? "\"" : ", \"") + match + "\"";
        return Fail(Shown(part) + " is ambiguous: the host folder " + folder + " holds " + names +
                    ", which differ only in case, and Windows tells no two of them apart");
    }
    if (matches.size() == 1) name = matches.front();
    return true;
}

// The one mapping from Windows paths to host paths; "" with the reason.
std::string MapWindowsPath(std::u16string_view windowsPath, const DriveCFolder& driveCFolder) {
    t_mappingFailure.clear();
    std::u16string path(windowsPath);
    bool literal = false;
    if (path.rfind(u"\\\\?\\", 0) == 0) {
        path.erase(0, 4);
        literal = true;
        const bool letter = path.size() >= 3 && path[1] == u':' && path[2] == u'\\' &&
                            ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
        if (!letter) {
            Fail(path.rfind(u"UNC\\", 0) == 0 || path.rfind(u"unc\\", 0) == 0
                     ? Shown(windowsPath) + " is on a network share, and this platform maps no shares"
                     : Shown(windowsPath) + " names no drive this platform maps (C: and Z: are)");
            return {};
        }
    } else {
        for (auto& c : path)
            if (c == u'/') c = u'\\';
    }
    if (path.empty()) {
        Fail("an empty path names nothing");
        return {};
    }

    char16_t drive = 0;
    std::u16string rest;
    bool hasLetter = path.size() >= 2 && path[1] == u':' &&
                     ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (hasLetter) {
        drive = qvp::UpperUnit(path[0]);
        rest = path.substr(2);
    } else if (path.rfind(u"\\\\", 0) == 0) {
        Fail(Shown(windowsPath) + " is on a network share, and this platform maps no shares");
        return {};
    } else {
        std::u16string current = MapHostPath(CurrentDirectory(), driveCFolder);
        if (current.empty()) {
            Fail("the working folder has no Windows path, so " + Shown(windowsPath) + " names nothing");
            return {};
        }
        drive = current[0];
        rest = path[0] == u'\\' ? path : current.substr(2) + u"\\" + path;
    }
    for (char16_t c : rest) {
        if (InvalidPathCharacter(c)) {
            Fail(Shown(windowsPath) + " holds " +
                 (c < 0x20 ? std::string("a control character") : "\"" + qvp::ToUtf8(std::u16string(1, c)) + "\"") +
                 ", which Windows does not allow in a path");
            return {};
        }
    }

    std::string top;
    if (drive == u'Z') {
        top = "";
    } else if (drive == u'C') {
        top = driveCFolder(true);
        if (top.empty()) {
            Fail("C: is not mapped here");
            return {};
        }
    } else {
        Fail(Shown(windowsPath) + " names no drive this platform maps (C: and Z: are)");
        return {};
    }
    std::vector<std::u16string> parts;
    if (!WindowsComponents(rest, literal, parts)) return {};
    std::string out = top;
    bool existing = true;  // whether `out` is a folder that may hold the next name
    for (const auto& part : parts) {
        std::string name = qvp::ToUtf8(part);
        if (existing && !StoredName(out.empty() ? "/" : out, part, name)) return {};
        out += "/" + name;
        struct stat info {};
        existing = ::lstat(out.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    return out.empty() ? "/" : out;
}

// The one mapping from host paths to Windows paths; "" with the reason when
// a name below the drive's top cannot be written as a Windows name.
std::u16string MapHostPath(std::string_view hostPath, const DriveCFolder& driveCFolder) {
    t_mappingFailure.clear();
    const std::string path = NormalHostPath(hostPath);
    const std::string driveC = driveCFolder(false);
    std::u16string windows;
    std::string below;
    if (!driveC.empty() && (path == driveC || path.rfind(driveC + "/", 0) == 0)) {
        windows = u"C:";
        below = path.substr(driveC.size());
    } else {
        windows = u"Z:";
        below = path;
    }
    for (const auto& part : NormalComponents(below, '/')) {
        std::u16string name;
        if (!qvp::DecodeUtf8(part, true, name)) {
            Fail("the name \"" + part + "\" is not valid UTF-8, so it has no Windows name");
            return {};
        }
        if (!CheckWindowsName(name)) return {};
        windows += u"\\" + name;
    }
    if (windows.size() == 2) windows += u'\\';
    return windows;
}

DriveCFolder AttachedDriveC() {
    return [](bool create) { return qvp::DriveCDirectory(create); };
}

// C: of a root this process has not attached: drive_c/ there, made by
// nobody here.
DriveCFolder DriveCOfRoot(const char* rootDirectory) {
    std::string folder;
    if (rootDirectory != nullptr && *rootDirectory != 0) {
        char* real = realpath(rootDirectory, nullptr);
        folder = std::string(real != nullptr ? real : rootDirectory) + "/drive_c";
        std::free(real);
    }
    return [folder](bool) { return folder; };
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
    return MapWindowsPath(windowsPath, AttachedDriveC());
}

std::u16string WindowsPathFromHost(std::string_view hostPath) {
    return MapHostPath(hostPath, AttachedDriveC());
}

}  // namespace qvp

namespace {

DWORD HostPathOut(std::u16string_view windowsPath, const DriveCFolder& driveCFolder, char* hostPath, DWORD size) {
    const std::string host = MapWindowsPath(windowsPath, driveCFolder);
    if (host.empty()) {
        SetLastError(ERROR_BAD_PATHNAME);
        return 0;
    }
    return CopyOut(host, hostPath, size);
}

}  // namespace

QV_PLATFORM_EXPORT DWORD QvTestHostPathFromWindows(LPCWSTR windowsPath, char* hostPath, DWORD size) {
    if (windowsPath == nullptr) {
        Fail("no path");
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return HostPathOut(std::u16string_view(windowsPath, qvp::Utf16Length(windowsPath)), AttachedDriveC(), hostPath,
                       size);
}

QV_PLATFORM_EXPORT DWORD QvTestWindowsPathFromHost(const char* hostPath, LPWSTR windowsPath, DWORD size) {
    if (hostPath == nullptr) {
        Fail("no path");
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string windows = qvp::WindowsPathFromHost(hostPath);
    if (windows.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    return CopyOut(windows, windowsPath, size);
}

QV_PLATFORM_EXPORT DWORD QvTestHostPathFromWindowsInRoot(const char* rootDirectory, LPCWSTR windowsPath,
                                                         char* hostPath, DWORD size) {
    if (windowsPath == nullptr) {
        Fail("no path");
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return HostPathOut(std::u16string_view(windowsPath, qvp::Utf16Length(windowsPath)), DriveCOfRoot(rootDirectory),
                       hostPath, size);
}

QV_PLATFORM_EXPORT const char* QvTestPathMappingFailure(void) {
    return t_mappingFailure.c_str();
}
