// Helpers shared by the loader tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// A test of fixture DLLs built into one folder: skipped, saying why, when
// they were not built; what it loads through Load and does not Free is
// freed at its end.
class FixtureImagesTest : public ::testing::Test {
protected:
    FixtureImagesTest(std::string folder, const char* missing) : folder_(std::move(folder)), missing_(missing) {}
    void SetUp() override {
        if (folder_.empty()) GTEST_SKIP() << missing_;
        QvTestResetLoaderState();
    }
    void TearDown() override {
        for (HMODULE m : loaded_) EXPECT_TRUE(FreeLibrary(m));
    }

    // The module at the host path; null, and nothing kept, when it cannot be loaded.
    HMODULE Load(const std::string& hostPath, DWORD flags = 0) {
        const std::u16string path = WindowsPath(hostPath);
        HMODULE m = LoadLibraryExW(path.c_str(), nullptr, flags);
        if (m != nullptr) loaded_.push_back(m);
        return m;
    }
    void Free(HMODULE m) {
        loaded_.erase(std::find(loaded_.begin(), loaded_.end(), m));
        EXPECT_TRUE(FreeLibrary(m));
    }

private:
    std::string folder_;
    const char* missing_;
    std::vector<HMODULE> loaded_;
};

}  // namespace loader_test
