// Shared pieces of the registration engine's tests: a fixture that starts
// every test from the stand-in registry's clean contents and checks that the
// test left no registry handle or task allocation open, a dump of a subtree
// for whole-tree assertions, and helpers that seed keys and values.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "platform/internal/strings.h"
#include "platform/test_control.h"

namespace qvtest {

// UTF-8 form of a UTF-16 text, for readable assertion messages.
inline std::string Utf8(std::u16string_view text) { return qvp::ToUtf8(text); }

// The subtree of root\subKey (null: root itself) in the stand-in's .reg text
// form, UTF-8, with the root's long name shortened ("[HKCU\A\B]"). Keys come
// parent before child, siblings and values in case-insensitive name order,
// the default value "@" first; one line per key and per value, each ended by
// "\n". Empty when the key does not exist.
inline std::string DumpTree(HKEY root, const WCHAR* subKey = nullptr) {
    static const std::pair<const char*, const char*> kShortNames[] = {
        {"[HKEY_CLASSES_ROOT", "[HKCR"}, {"[HKEY_CURRENT_USER", "[HKCU"},   {"[HKEY_LOCAL_MACHINE", "[HKLM"},
        {"[HKEY_USERS", "[HKU"},         {"[HKEY_CURRENT_CONFIG", "[HKCC"},
    };
    std::string text = Utf8(QvTestExportRegistryText(root, subKey));
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        for (const auto& [longName, shortName] : kShortNames) {
            const size_t length = std::char_traits<char>::length(longName);
            if (line.compare(0, length, longName) == 0 && (line[length] == '\\' || line[length] == ']')) {
                line = shortName + line.substr(length);
                break;
            }
        }
        out += line;
        start = end;
    }
    return out;
}

// Creates root\path (every missing key on the way) and sets the given string
// values on it; an empty name sets the default value.
inline void SeedKey(HKEY root, const WCHAR* path,
                    std::initializer_list<std::pair<const WCHAR*, const WCHAR*>> strings = {}) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr))
        << Utf8(path);
    for (const auto& [name, text] : strings) {
        const std::u16string_view value(text);
        EXPECT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, name[0] == 0 ? nullptr : name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))));
    }
    RegCloseKey(key);
}

// Sets one value of any type on root\path, which must exist.
inline void SeedValue(HKEY root, const WCHAR* path, const WCHAR* name, DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(root, path, 0, KEY_WRITE, &key)) << Utf8(path);
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes));
    RegCloseKey(key);
}

// What a test may leave open: registry handles other than the predefined
// keys, and task-allocator blocks.
struct OpenCounts {
    LONG RegistryHandles = 0;
    LONG TaskAllocations = 0;

    static OpenCounts Now() { return {QvTestOpenRegistryHandles(), QvTestLiveTaskAllocations()}; }
    bool operator==(const OpenCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const OpenCounts& counts) {
    return out << "{registry handles " << counts.RegistryHandles << ", task allocations " << counts.TaskAllocations
               << "}";
}

// Every test starts from the registry's clean contents and no pending
// fault, and must give back every handle and allocation it took.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetKernelState();
        QvTestResetRegistry();
        Baseline = OpenCounts::Now();
    }
    void TearDown() override {
        CancelFaults();
        EXPECT_EQ(Baseline, OpenCounts::Now()) << "left open by the test";
        QvTestResetRegistry();
        QvTestResetKernelState();
    }

    static void CancelFaults() {
        QvTestFailRegistryCall(0, nullptr, ERROR_SUCCESS);
        QvTestFailTaskAllocation(0);
    }

    // Mid-test leak check, e.g. after each run of a fault loop.
    void ExpectNothingOpen() const { EXPECT_EQ(Baseline, OpenCounts::Now()) << "left open"; }

    OpenCounts Baseline;
};

}  // namespace qvtest
