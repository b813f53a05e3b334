// Running a shell command from a test: its exit code and everything it
// printed, standard error included.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tools_test {

struct Output {
    int code = -1;  // -1 when it did not exit (a signal) or never started
    std::string text;
};

inline Output Shell(const std::string& command) {
    Output output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.text.append(buffer, n);
    const int status = pclose(pipe);
    output.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

}  // namespace tools_test
