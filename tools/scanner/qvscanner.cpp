// Stand-in for the product's scanner: records how it was started and exits 0.
//
// Each run appends one record to the file named by QUVARO_SCANNER_LOG (or
// writes it to standard output when that is unset):
//   qvscanner <argument count> elevated=<0|1>
//   <argument 1>
//   ...
// one argument per line, UTF-8, with '%' and control characters written as
// %XX so that every argument stays on its line and reads back exactly.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void AppendEscaped(std::string& out, const char* argument) {
    static const char kHex[] = "0123456789ABCDEF";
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

}  // namespace

int main(int argc, char** argv) {
    // The platform marks a program it did not start elevated.
    const char* notElevated = std::getenv("QUVARO_NOT_ELEVATED");
    const bool elevated = !(notElevated != nullptr && std::strcmp(notElevated, "1") == 0);
    std::string record =
        "qvscanner " + std::to_string(argc > 0 ? argc - 1 : 0) + " elevated=" + (elevated ? "1" : "0") + "\n";
    for (int i = 1; i < argc; ++i) {
        AppendEscaped(record, argv[i]);
        record += '\n';
    }

    const char* logPath = std::getenv("QUVARO_SCANNER_LOG");
    int fd = STDOUT_FILENO;
    if (logPath != nullptr && *logPath != 0) {
        fd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror("qvscanner: cannot open QUVARO_SCANNER_LOG");
            return 2;
        }
    }
    // One write per record keeps the records of concurrent runs whole.
    const bool written = WriteAll(fd, record);
    if (fd != STDOUT_FILENO) ::close(fd);
    return written ? 0 : 2;
}
