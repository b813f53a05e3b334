// Text helpers shared inside the platform library (not exported).
#pragma once

#include <string>
#include <string_view>

#include "../win32/base.h"

namespace qvp {

// Length of a NUL-terminated UTF-16 text.
inline size_t Utf16Length(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

inline bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
inline bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-16 to UTF-8, appended to `out`. An unpaired surrogate becomes U+FFFD,
// or, when `strict`, stops the encoding with false.
inline bool EncodeUtf8(std::u16string_view s, bool strict, std::string& out) {
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(s[i]) || IsLowSurrogate(s[i])) {
            if (strict) return false;
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// UTF-8 to UTF-16, appended to `out`. Overlong forms, encoded surrogates and
// values past U+10FFFF are malformed; each maximal malformed subpart becomes
// one U+FFFD, or, when `strict`, stops the decoding with false.
inline bool DecodeUtf8(std::string_view s, bool strict, std::u16string& out) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        size_t extra = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        char32_t c = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            c = b & 0x0F;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            c = b & 0x07;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        size_t used = 1;
        bool ok = extra != 0;
        for (size_t k = 1; ok && k <= extra; ++k) {
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            const unsigned char unit = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
            if (i + k >= s.size() || unit < lo || unit > hi) {
                ok = false;
                break;
            }
            c = (c << 6) | (unit & 0x3F);
            ++used;
        }
        i += used;
        if (!ok) {
            if (strict) return false;
            out += u'\uFFFD';
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return true;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    EncodeUtf8(s, false, out);
    return out;
}

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
inline std::u16string FromUtf8(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    DecodeUtf8(s, false, out);
    return out;
}

}  // namespace qvp
