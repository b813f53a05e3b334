// Stand-in for the product's scanner: reports what it was asked to scan.
//
// Its arguments arrive split by the standard Windows rules (the launcher's
// ShellExecuteW splits the parameter text). Each one is a Windows path that
// the scanner maps back to a host path through the platform's own mapping,
// the one the launching process used: C: is drive_c/ in the root that
// QUVARO_PLATFORM_ROOT names in the environment the launching process gave
// it, Z: is the host's "/". It never attaches that root: it needs nothing of
// it but its C: drive.
//
// The report goes to scanner.log in that root, appended, one run after the
// other:
//   qvscanner <target count> elevated=<0|1>
//   target <n>: <argument>
//     file, <bytes> bytes | folder, <files> files, <bytes> bytes beneath | missing | not mapped: <reason>
// Arguments are UTF-8 with '%' and control characters written as %XX, so
// each stays on its line and reads back exactly. A folder's walk is bounded
// in depth and in entries (Z:\ is the whole host), and says so when cut.
//
// For the platform's own launch tests, QUVARO_SCANNER_LOG names a file that
// gets the bare record: the header line, then one escaped argument a line.
// Without either variable the report goes to standard output.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/test_control.h"
#include "platform/win32.h"

namespace {

constexpr int kMaxDepth = 8;
constexpr unsigned long kMaxEntries = 20000;

std::string Escaped(const char* argument) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = argument; *p != 0; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The host path of a Windows path, by the platform's own mapping (the one
// the launching process used), for the root named; "" with the reason.
std::string HostPath(const std::string& windowsPath, const std::string& root, std::string& reason) {
    std::u16string wide;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, windowsPath.data(),
                                          static_cast<int>(windowsPath.size()), nullptr, 0);
    if (units <= 0) {
        reason = "not valid UTF-8";
        return {};
    }
    wide.resize(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, windowsPath.data(), static_cast<int>(windowsPath.size()),
                        wide.data(), units);
    std::string host(4096, '\0');
    for (;;) {
        const DWORD length = QvTestHostPathFromWindowsInRoot(root.c_str(), wide.c_str(), host.data(),
                                                             static_cast<DWORD>(host.size()));
        if (length == 0) {
            reason = QvTestPathMappingFailure();
            return {};
        }
        if (length < host.size()) {
            host.resize(length);
            return host;
        }
        host.resize(length);
    }
}

struct Walk {
    unsigned long files = 0, entries = 0;
    unsigned long long bytes = 0;
    bool cut = false;
};

void WalkFolder(const std::string& folder, int depth, Walk& walk) {
    if (depth > kMaxDepth) {
        walk.cut = true;
        return;
    }
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (++walk.entries > kMaxEntries) {
            walk.cut = true;
            break;
        }
        const std::string path = (folder == "/" ? "" : folder) + "/" + entry->d_name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) continue;  // links are not followed
        if (S_ISDIR(info.st_mode)) {
            WalkFolder(path, depth + 1, walk);
        } else if (S_ISREG(info.st_mode)) {
            ++walk.files;
            walk.bytes += static_cast<unsigned long long>(info.st_size);
        }
    }
    closedir(dir);
}

std::string Describe(const std::string& windowsPath, const std::string& root) {
    std::string reason;
    const std::string host = HostPath(windowsPath, root, reason);
    if (host.empty()) return "not mapped: " + reason;
    struct stat info {};
    if (stat(host.c_str(), &info) != 0) return "missing";
    if (!S_ISDIR(info.st_mode)) return "file, " + std::to_string(info.st_size) + " bytes";
    Walk walk;
    WalkFolder(host, 1, walk);
    return "folder, " + std::to_string(walk.files) + " files, " + std::to_string(walk.bytes) + " bytes beneath" +
           (walk.cut ? " (the walk stopped at its bounds)" : "");
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One write per record keeps the records of concurrent runs whole.
bool Append(const char* path, const std::string& text) {
    const int fd = path == nullptr ? STDOUT_FILENO : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "qvscanner: cannot open %s\n", path);
        return false;
    }
    const bool written = WriteAll(fd, text);
    if (fd != STDOUT_FILENO) ::close(fd);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    // The platform marks a program it did not start elevated.
    const char* notElevated = std::getenv("QUVARO_NOT_ELEVATED");
    const bool elevated = !(notElevated != nullptr && std::strcmp(notElevated, "1") == 0);
    const std::string header =
        "qvscanner " + std::to_string(argc > 0 ? argc - 1 : 0) + " elevated=" + (elevated ? "1" : "0") + "\n";
    const char* rootVariable = std::getenv("QUVARO_PLATFORM_ROOT");
    const std::string root = rootVariable != nullptr ? rootVariable : "";
    const char* recordLog = std::getenv("QUVARO_SCANNER_LOG");
    if (recordLog != nullptr && *recordLog == 0) recordLog = nullptr;

    bool written = true;
    if (recordLog != nullptr) {
        std::string record = header;
        for (int i = 1; i < argc; ++i) record += Escaped(argv[i]) + "\n";
        written = Append(recordLog, record);
    }
    if (!root.empty() || recordLog == nullptr) {
        std::string report = header;
        for (int i = 1; i < argc; ++i)
            report += "target " + std::to_string(i) + ": " + Escaped(argv[i]) + "\n  " + Describe(argv[i], root) + "\n";
        const std::string log = root + "/scanner.log";
        written = Append(root.empty() ? nullptr : log.c_str(), report) && written;
    }
    return written ? 0 : 2;
}
