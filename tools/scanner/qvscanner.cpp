// Stand-in for the product's scanner: reports what it was asked to scan.
//
// Its arguments arrive split by the standard Windows rules (the launcher's
// ShellExecuteW splits the parameter text), as a program that reads its
// command line in UTF-16 (wmain, CommandLineToArgvW) gets them. With
// QVSCANNER_NARROW=1 it reads them as a narrow main would on Windows: the
// command line converted to the ANSI code page (CP_ACP) with best fit, as
// Windows hands it to GetCommandLineA, then split by the same documented
// rules over its bytes. The launcher has already split the line, so the
// scanner first writes its arguments back as the one line they were read
// from: each in double quotes, backslashes before a quote doubled and a
// quote inside escaped, the form the extension writes its parameters in.
// Each narrow argument is read back from the code page for the report and
// for the path it names, as the narrow program would open it. The split
// takes no account of double-byte characters: a trail byte 0x5C counts as a
// backslash, as in any byte-wise reading of the line. Each one is a Windows path that
// the scanner maps back to a host path through the platform's own mapping,
// the one the launching process used: C: is drive_c/ in the root that
// QUVARO_PLATFORM_ROOT names in the environment the launching process gave
// it, Z: is the host's "/". It never attaches that root: it needs nothing of
// it but its C: drive.
//
// The report goes to scanner.log in that root, appended, one run after the
// other, in words a reader takes in (counts with their plural: 1 file, 2
// files):
//   qvscanner: <n> target(s), run elevated | run as an ordinary user (not elevated)
//   target <n>: <argument>
//     file, <bytes> byte(s) | folder, <files> file(s), <bytes> byte(s) beneath | missing | not mapped: <reason>
// Arguments are UTF-8 with '%' and control characters written as %XX, so
// each stays on its line and reads back exactly. A folder's walk is bounded
// in depth and in entries (Z:\ is the whole host), and says so when cut.
//
// For the platform's own launch tests, QUVARO_SCANNER_LOG names a file that
// gets the bare record: "qvscanner <target count> elevated=<0|1>", then one
// escaped argument a line.
// Without either variable the report goes to standard output.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// "1 file", "2 files", "0 files".
std::string Counted(unsigned long long count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string Describe(const std::string& windowsPath, const std::string& root) {
    std::string reason;
    const std::string host = HostPath(windowsPath, root, reason);
    if (host.empty()) return "not mapped: " + reason;
    struct stat info {};
    if (stat(host.c_str(), &info) != 0) return "missing";
    if (!S_ISDIR(info.st_mode)) return "file, " + Counted(static_cast<unsigned long long>(info.st_size), "byte");
    Walk walk;
    WalkFolder(host, 1, walk);
    return "folder, " + Counted(walk.files, "file") + ", " + Counted(walk.bytes, "byte") + " beneath" +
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

// ---- The narrow reading --------------------------------------------------------

std::u16string Utf16(const std::string& utf8) {
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    return wide;
}

std::string Utf8(const std::u16string& wide) {
    if (wide.empty()) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), bytes, nullptr,
                            nullptr);
    return utf8;
}

// One argument as the documented rules read it back: in double quotes, a
// quote inside as \", and every backslash run before a quote doubled.
void AppendQuoted(std::u16string& line, const std::u16string& argument) {
    line += u'"';
    size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
        } else {
            if (c == u'"') line.append(backslashes + 1, u'\\');
            backslashes = 0;
        }
        line += c;
    }
    line.append(backslashes, u'\\');
    line += u'"';
}

// The arguments a narrow main gets from `line` (its program name first),
// by the documented rules: the program name runs to the first blank, or in
// quotes to the next quote; then blanks (space, tab) separate arguments
// outside quotes; 2n backslashes before a quote give n and the quote opens
// or closes a quoted part, 2n + 1 give n and a literal quote; other
// backslashes are literal; inside a quoted part two quotes give one.
std::vector<std::string> SplitNarrow(const std::string& line) {
    std::vector<std::string> arguments;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::string program;
    if (i < n && line[i] == '"') {
        for (++i; i < n && line[i] != '"'; ++i) program += line[i];
        if (i < n) ++i;
    } else {
        for (; i < n && !blank(line[i]); ++i) program += line[i];
    }
    arguments.push_back(program);
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::string argument;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                size_t backslashes = 0;
                for (; i < n && line[i] == '\\'; ++i) ++backslashes;
                if (i < n && line[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += line[i++];
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

// The arguments as a narrow main reads them, each back in UTF-8.
std::vector<std::string> NarrowArguments(int argc, char** argv) {
    std::u16string line;
    AppendQuoted(line, Utf16(argv[0]));
    for (int i = 1; i < argc; ++i) {
        line += u' ';
        AppendQuoted(line, Utf16(argv[i]));
    }
    std::string narrow;
    const int bytes =
        WideCharToMultiByte(CP_ACP, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
        narrow.resize(static_cast<size_t>(bytes));
        WideCharToMultiByte(CP_ACP, 0, line.data(), static_cast<int>(line.size()), narrow.data(), bytes, nullptr,
                            nullptr);
    }
    std::vector<std::string> arguments;
    for (const std::string& argument : SplitNarrow(narrow)) {
        std::u16string wide;
        if (!argument.empty()) {
            const int units =
                MultiByteToWideChar(CP_ACP, 0, argument.data(), static_cast<int>(argument.size()), nullptr, 0);
            wide.resize(static_cast<size_t>(units > 0 ? units : 0));
            if (units > 0)
                MultiByteToWideChar(CP_ACP, 0, argument.data(), static_cast<int>(argument.size()), wide.data(),
                                    units);
        }
        arguments.push_back(Utf8(wide));
    }
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    const char* narrowMode = std::getenv("QVSCANNER_NARROW");
    std::vector<std::string> arguments;
    if (narrowMode != nullptr && std::strcmp(narrowMode, "1") == 0 && argc > 0) {
        arguments = NarrowArguments(argc, argv);
    } else {
        arguments.assign(argv, argv + argc);
    }
    argc = static_cast<int>(arguments.size());
    // The platform marks a program it did not start elevated.
    const char* notElevated = std::getenv("QUVARO_NOT_ELEVATED");
    const bool elevated = !(notElevated != nullptr && std::strcmp(notElevated, "1") == 0);
    const int targets = argc > 0 ? argc - 1 : 0;
    const std::string header = "qvscanner " + std::to_string(targets) + " elevated=" + (elevated ? "1" : "0") + "\n";
    const char* rootVariable = std::getenv("QUVARO_PLATFORM_ROOT");
    const std::string root = rootVariable != nullptr ? rootVariable : "";
    const char* recordLog = std::getenv("QUVARO_SCANNER_LOG");
    if (recordLog != nullptr && *recordLog == 0) recordLog = nullptr;

    bool written = true;
    if (recordLog != nullptr) {
        std::string record = header;
        for (int i = 1; i < argc; ++i) record += Escaped(arguments[i].c_str()) + "\n";
        written = Append(recordLog, record);
    }
    if (!root.empty() || recordLog == nullptr) {
        std::string report = "qvscanner: " + Counted(static_cast<unsigned long long>(targets), "target") +
                             (elevated ? ", run elevated\n" : ", run as an ordinary user (not elevated)\n");
        for (int i = 1; i < argc; ++i)
            report += "target " + std::to_string(i) + ": " + Escaped(arguments[i].c_str()) + "\n  " +
                      Describe(arguments[i], root) + "\n";
        const std::string log = root + "/scanner.log";
        written = Append(root.empty() ? nullptr : log.c_str(), report) && written;
    }
    return written ? 0 : 2;
}
