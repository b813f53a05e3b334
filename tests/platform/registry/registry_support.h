// Helpers shared by the registry tests and their helper program: an owning
// key handle and value data builders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/internal/strings.h"
#include "platform/test_control.h"
#include "tests/support/utf16.h"

namespace registry_test {

class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { Close(); }

    HKEY get() const { return key_; }
    // Out parameter for an open or create; releases what was held.
    HKEY* out() {
        Close();
        return &key_;
    }
    LONG Close() {
        LONG code = key_ != nullptr ? RegCloseKey(key_) : ERROR_SUCCESS;
        key_ = nullptr;
        return code;
    }
    // Gives up ownership (for a test that closes the handle itself).
    HKEY release() {
        HKEY key = key_;
        key_ = nullptr;
        return key;
    }

private:
    HKEY key_ = nullptr;
};

inline LONG Create(HKEY parent, const WCHAR* path, Key& key, REGSAM access = KEY_ALL_ACCESS,
                   DWORD* disposition = nullptr) {
    return RegCreateKeyExW(parent, path, 0, nullptr, 0, access, nullptr, key.out(), disposition);
}

inline LONG Open(HKEY parent, const WCHAR* path, Key& key, REGSAM access = KEY_READ) {
    return RegOpenKeyExW(parent, path, 0, access, key.out());
}

inline bool Exists(HKEY parent, const WCHAR* path) {
    Key key;
    return Open(parent, path, key) == ERROR_SUCCESS;
}

using Bytes = std::vector<BYTE>;

// UTF-16LE units, each piece followed by its NUL (one piece: a REG_SZ; an
// empty piece at the end: the list end of a REG_MULTI_SZ).
inline Bytes Strings(std::initializer_list<std::u16string_view> pieces) {
    Bytes data;
    for (auto piece : pieces) {
        const std::string bytes = test_support::Utf16Bytes(piece);
        data.insert(data.end(), bytes.begin(), bytes.end());
        data.push_back(0);
        data.push_back(0);
    }
    return data;
}

inline Bytes Dword(DWORD n) {
    return Bytes{static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
                 static_cast<BYTE>(n >> 24)};
}

inline LONG Set(HKEY key, const WCHAR* name, DWORD type, const Bytes& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// A value to write: its name (nullptr: the default value), type and data.
struct TypedValue {
    const WCHAR* name;
    DWORD type;
    Bytes data;
};

inline LONG Set(HKEY key, const TypedValue& value) {
    return Set(key, value.name, value.type, value.data);
}

// The value's type and data, or the failure code in `code`.
struct Read {
    LONG code = ERROR_SUCCESS;
    DWORD type = REG_NONE;
    Bytes data;
};

inline Read Query(HKEY key, const WCHAR* name) {
    Read read;
    DWORD size = 0;
    read.code = RegQueryValueExW(key, name, nullptr, &read.type, nullptr, &size);
    if (read.code != ERROR_SUCCESS) return read;
    read.data.resize(size);
    read.code = RegQueryValueExW(key, name, nullptr, &read.type, read.data.data(), &size);
    read.data.resize(size);
    return read;
}

// Subkey names in enumeration order.
inline std::vector<std::u16string> Subkeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

}  // namespace registry_test
