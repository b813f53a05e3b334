// Helpers shared by the loader tests.
#pragma once

#include <string>

#include "platform/internal/strings.h"
#include "platform/test_control.h"

namespace loader_test {

inline std::u16string WindowsPath(const std::string& hostPath) {
    WCHAR buffer[4096];
    DWORD n = QvTestWindowsPathFromHost(hostPath.c_str(), buffer, 4096);
    return n < 4096 ? std::u16string(buffer, n) : std::u16string();
}

inline std::string HostPath(const std::u16string& windowsPath) {
    char buffer[4096];
    DWORD n = QvTestHostPathFromWindows(windowsPath.c_str(), buffer, sizeof buffer);
    return n < sizeof buffer ? std::string(buffer, n) : std::string();
}

inline std::string Utf8(const std::u16string& text) {
    return qvp::ToUtf8(text);
}

inline std::string SourceFile(const char* name) {
    return std::string(QV_SOURCE_DIR) + "/tests/platform/loader/" + name;
}

}  // namespace loader_test
