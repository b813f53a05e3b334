// What a program that reads its command line narrow (main, GetCommandLineA)
// makes of a path passed to it whole: Windows converts the line to the
// system's ANSI code page with best fit, and the program reads the bytes
// back in that code page. The stand-in scanner reads so with
// QVSCANNER_NARROW=1.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace test_support {

// The path after that round trip, in the calling process's ANSI code page.
inline std::u16string ReadNarrow(const std::u16string& path) {
    if (path.empty()) return path;
    std::string narrow(4 * path.size(), '\0');
    const int bytes = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const WCHAR*>(path.data()),
                                          static_cast<int>(path.size()), narrow.data(),
                                          static_cast<int>(narrow.size()), nullptr, nullptr);
    EXPECT_GT(bytes, 0);
    std::u16string back(path.size() + 1, u'\0');
    const int units = MultiByteToWideChar(CP_ACP, 0, narrow.data(), bytes, reinterpret_cast<WCHAR*>(back.data()),
                                          static_cast<int>(back.size()));
    back.resize(static_cast<size_t>(units > 0 ? units : 0));
    return back;
}

}  // namespace test_support
