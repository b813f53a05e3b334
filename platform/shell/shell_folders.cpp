// Special folders and the mapping of shell paths to host paths.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/internal/root.h"
#include "platform/internal/strings.h"
#include "platform/shell/shell_paths.h"
#include "platform/test_control.h"

namespace qvp {

// Answers special-folder lookups from a fixed table of Windows paths that test code can override
// one folder at a time. SHGetSpecialFolderPathW strips the flag bits from the CSIDL, asks the
// override map first and the table second, then creates the matching host directory if asked and
// copies the path out. The override map is one process-wide object behind a mutex, which the
// lookup and both test-control functions take.
std::string ShellHostPath(std::u16string_view windowsPath) {
    return HostPathFromWindows(windowsPath);
}

}  // namespace qvp

namespace {

const std::map<int, std::u16string>& DefaultFolders() {
    static const std::map<int, std::u16string> folders = {
        {CSIDL_DESKTOP, u"C:\\Users\\user\\Desktop"},
        {CSIDL_PROGRAMS, u"C:\\Users\\user\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
        {CSIDL_PERSONAL, u"C:\\Users\\user\\Documents"},
        {CSIDL_APPDATA, u"C:\\Users\\user\\AppData\\Roaming"},
        {CSIDL_LOCAL_APPDATA, u"C:\\Users\\user\\AppData\\Local"},
        {CSIDL_COMMON_APPDATA, u"C:\\ProgramData"},
        {CSIDL_WINDOWS, u"C:\\Windows"},
        {CSIDL_SYSTEM, u"C:\\Windows\\System32"},
        {CSIDL_PROGRAM_FILES, u"C:\\Program Files"},
        {CSIDL_SYSTEMX86, u"C:\\Windows\\SysWOW64"},
        {CSIDL_PROGRAM_FILESX86, u"C:\\Program Files (x86)"},
        {CSIDL_PROGRAM_FILES_COMMON, u"C:\\Program Files\\Common Files"},
        {CSIDL_PROGRAM_FILES_COMMONX86, u"C:\\Program Files (x86)\\Common Files"},
    };
    return folders;
}

struct FolderOverrides {
    std::mutex lock;
    std::map<int, std::optional<std::u16string>> folders;  // nullopt: the lookup fails
};

FolderOverrides& Overrides() {
    static FolderOverrides overrides;
    return overrides;
}

// mkdir -p of a host path.
bool CreateHostFolder(const std::string& path) {
    if (path.empty()) return false;
    // Each '/' after the first character, and the end of the string, closes a prefix: "/a/b" makes
    // "/a", then "/a/b". Starting at 1 keeps the root slash from giving an empty prefix.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    // mkdir answers EEXIST for a plain file too, so this check is what refuses a file at the last
    // level.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

SHSTDAPI_(BOOL) SHGetSpecialFolderPathW(HWND, LPWSTR pszPath, int csidl, BOOL fCreate) {
    if (pszPath == nullptr) return FALSE;
    const int folder = csidl & ~CSIDL_FLAG_MASK;
    const bool create = fCreate != FALSE || (csidl & CSIDL_FLAG_CREATE) != 0;
    std::u16string path;
    {
        auto& overrides = Overrides();
        std::lock_guard<std::mutex> guard(overrides.lock);
        auto it = overrides.folders.find(folder);
        if (it != overrides.folders.end()) {
            // An entry without a path fails the lookup even where the default table knows the
            // folder.
            if (!it->second) return FALSE;
            path = *it->second;
        } else {
            auto known = DefaultFolders().find(folder);
            if (known == DefaultFolders().end()) return FALSE;
            path = known->second;
        }
    }
    // The buffer is taken to hold MAX_PATH units with the terminator: at 260, the longest path
    // that passes has 259.
    if (path.size() >= MAX_PATH) return FALSE;
    // Creation comes before the copy, so a failure leaves the caller's buffer untouched.
    if (create && !CreateHostFolder(qvp::ShellHostPath(path))) return FALSE;
    std::memcpy(pszPath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

QV_PLATFORM_EXPORT void QvTestSetSpecialFolder(int csidl, const WCHAR* path) {
    auto& overrides = Overrides();
    std::lock_guard<std::mutex> guard(overrides.lock);
    const int folder = csidl & ~CSIDL_FLAG_MASK;
    // NULL stores a failing entry and does not remove the override; only the reset brings the
    // default path back.
    if (path == nullptr)
        overrides.folders[folder] = std::nullopt;
    else
        overrides.folders[folder] = std::u16string(path);
}

QV_PLATFORM_EXPORT void QvTestResetSpecialFolders(void) {
    auto& overrides = Overrides();
    std::lock_guard<std::mutex> guard(overrides.lock);
    overrides.folders.clear();
}
