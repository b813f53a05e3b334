// Values of every type the .reg file knows, under names that need escapes,
// written by the persistence test and by the helper program alike.
#pragma once

#include "registry_support.h"

namespace registry_test {

inline const WCHAR* const kRoundTripKey = u"Software\\QvRoundTrip";

// Writes the values into an open key and a subkey below it; false on the
// first failure.
inline bool WriteRoundTripValues(HKEY key) {
    const TypedValue rows[] = {
        {nullptr, REG_SZ, Strings({u"the default"})},
        {u"plain", REG_SZ, Strings({u"text with \"quotes\" and \\back\\slashes\\"})},
        {u"empty", REG_SZ, Strings({u""})},
        {u"with \"quotes\" = and \\", REG_SZ, Strings({u"x"})},
        {u"@", REG_SZ, Strings({u"not the default"})},
        {u"\u03a9mega \u00e9", REG_SZ, Strings({u"\u65e5\u672c \U0001F600"})},
        {u"two lines", REG_SZ, Strings({u"line 1\r\nline 2"})},
        {u"name over\r\ntwo lines", REG_DWORD, Dword(2)},
        {u"unterminated", REG_SZ, Bytes{'a', 0}},
        {u"expand", REG_EXPAND_SZ, Strings({u"%SystemRoot%\\system32"})},
        {u"multi", REG_MULTI_SZ, Strings({u"one", u"two", u""})},
        {u"dword", REG_DWORD, Dword(0xDEADBEEF)},
        {u"short dword", REG_DWORD, Bytes{1, 2}},
        {u"binary", REG_BINARY, Bytes{0x00, 0x7F, 0x80, 0xFF}},
        {u"empty binary", REG_BINARY, Bytes{}},
        {u"long binary", REG_BINARY, Bytes(100, 0xA5)},  // wraps over several lines in the file
        {u"qword", REG_QWORD, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& row : rows)
        if (Set(key, row) != ERROR_SUCCESS) return false;
    Key sub;
    return Create(key, u"Sub [Key] \"x\"", sub) == ERROR_SUCCESS &&
           Set(sub.get(), u"n", REG_DWORD, Dword(1)) == ERROR_SUCCESS;
}

}  // namespace registry_test
