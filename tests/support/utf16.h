// UTF-16 text as the bytes a file or a registry value holds.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// Each code unit in two bytes: little-endian, as Windows keeps text, or
// big-endian.
inline std::string Utf16Bytes(std::u16string_view text, bool bigEndian = false) {
    std::string bytes;
    bytes.reserve(2 * text.size());
    for (char16_t c : text) {
        const char low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

// The same for ASCII text.
inline std::string Utf16Bytes(std::string_view ascii, bool bigEndian = false) {
    return Utf16Bytes(std::u16string(ascii.begin(), ascii.end()), bigEndian);
}

// A UTF-16LE file as the registry editor writes one: the byte-order mark,
// then the text.
inline std::string Utf16File(std::u16string_view text) {
    return "\xFF\xFE" + Utf16Bytes(text);
}

}  // namespace test_support
