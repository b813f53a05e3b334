// Code-page conversion (1252 and UTF-8), the l-string functions and the
// character step.
#include <string>

#include "platform/internal/strings.h"
#include "platform/test_control.h"

namespace {

// Converts text between UTF-16 and two byte encodings, and compares, measures, copies and steps
// through strings. Both conversion calls take the same path: arguments are checked,
// ResolveCodePage settles the code page, the flags are checked against it, the whole input is
// converted into a temporary string, and DeliverConverted copies that out or answers its size.
// Failures set the last error and answer 0. The thread's ANSI code page is the only state kept
// between calls; the other helpers work on their arguments alone.
constexpr UINT kWindows1252 = 1252;

// Read by ResolveCodePage alone, for CP_THREAD_ACP. It may hold a page that cannot be converted;
// that shows only when a conversion asks for it.
thread_local UINT tlsThreadAnsiCodePage = kWindows1252;

// 1252 differs from Latin-1 only in 0x80..0x9F. The five bytes that 1252
// leaves undefined map to the C1 controls of the same value, as Windows does.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Bytes outside the table's range equal their code point: 0xE9 gives U+00E9, while 0x80 takes
// entry 0, U+20AC.
char16_t From1252(unsigned char b) {
    return (b >= 0x80 && b <= 0x9F) ? kHigh1252[b - 0x80] : b;
}

// The byte for a UTF-16 unit, or -1 when 1252 has none.
int To1252(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    // Searches the table backwards: U+20AC sits at index 0 and gives 0x80. U+0081 is found at
    // index 1 and survives a round trip, but U+0080 is not in the table and gives -1.
    for (int i = 0; i < 32; ++i)
        if (kHigh1252[i] == c) return 0x80 + i;
    return -1;
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The code page a request names, or 0 when the stand-in does not convert it.
UINT ResolveCodePage(UINT codePage) {
    // CP_ACP is fixed to 1252 whatever the thread's page is; only CP_THREAD_ACP follows the
    // thread.
    if (codePage == CP_ACP) codePage = kWindows1252;
    if (codePage == CP_THREAD_ACP) codePage = tlsThreadAnsiCodePage;
    return (codePage == kWindows1252 || codePage == CP_UTF8) ? codePage : 0;
}

// Strict UTF-8 decoding: overlong forms, encoded surrogates and values past
// U+10FFFF are malformed; each maximal malformed subpart becomes one U+FFFD.
// Answers false at the first malformed sequence when `strict`.
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, std::u16string& out) {
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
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
            // After E0 a second byte below A0 would be an overlong form of a value under U+0800;
            // after ED one above 9F would encode a surrogate (ED A0 80 would be U+D800).
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            c = b & 0x07;
            // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        size_t used = 1;
        // extra is still 0 for bytes that cannot start a sequence: stray continuation bytes, C0,
        // C1 and F5 to FF. They are consumed one at a time.
        bool ok = extra != 0;
        for (size_t k = 1; ok && k <= extra; ++k) {
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (i + k >= n || s[i + k] < lo || s[i + k] > hi) {
                ok = false;
                break;
            }
            c = (c << 6) | (s[i + k] & 0x3F);
            ++used;
        }
        // Skips only the bytes accepted so far, so the byte that broke the sequence is read again
        // as a possible start. E2 82 41 consumes two bytes for one U+FFFD, then yields "A".
        i += used;
        if (!ok) {
            if (strict) return false;
            out += u'\uFFFD';
            continue;
        }
        if (c >= 0x10000) {
            // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D
            // give D83D and lower ten bits 0x200 give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return true;
}

// Only an unpaired surrogate can be malformed here: strict stops at it with false, otherwise it is
// written as U+FFFD (EF BF BD). On false, out keeps what was encoded before it.
bool EncodeUtf8(const char16_t* s, size_t n, bool strict, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
        char32_t c = s[i];
        if (IsHighSurrogate(s[i]) && i + 1 < n && IsLowSurrogate(s[i + 1])) {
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

// Copies a converted text out as the conversion functions do: the size
// needed for a size query, else the units written or 0 when they do not fit.
template <typename Unit, typename Text>
int DeliverConverted(const Text& converted, Unit* output, int outputSize) {
    // The answer is an int, so a longer text could not report its size.
    if (converted.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(converted.size());
    if (outputSize == 0) return needed;
    // A short buffer still receives the units that fit, with no terminator added, although the
    // answer is 0.
    if (needed > outputSize) {
        for (int i = 0; i < outputSize; ++i) output[i] = static_cast<Unit>(converted[i]);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (int i = 0; i < needed; ++i) output[i] = static_cast<Unit>(converted[i]);
    return needed;
}

bool IsCombiningMark(char16_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

int Sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// A null string sorts before any other, the empty one included, and two nulls are equal. The loop
// stops on a shared zero, so fold must map the terminator to 0.
template <typename Fold>
int CompareTexts(LPCWSTR a, LPCWSTR b, Fold fold) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    for (;; ++a, ++b) {
        const int x = fold(*a), y = fold(*b);
        if (x != y || x == 0) return Sign(x - y);
    }
}

// Copies at most maxLength - 1 units and then terminates: "hello" with 4 becomes "hel". The order
// of the checks matters: a length of 0 or less answers destination untouched even when source is
// null.
template <typename Char>
Char* CopyBounded(Char* destination, const Char* source, int maxLength) {
    if (destination == nullptr) return nullptr;
    if (maxLength <= 0) return destination;
    if (source == nullptr) return nullptr;
    int i = 0;
    for (; i < maxLength - 1 && source[i] != 0; ++i) destination[i] = source[i];
    destination[i] = 0;
    return destination;
}

}  // namespace

// ---- Conversion ------------------------------------------------------------

WINBASEAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar) {
    // -1 is the one negative length accepted. A null output buffer passes only with size 0, the
    // size query.
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const UINT codePage = ResolveCodePage(CodePage);
    if (codePage == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The permitted flags depend on the resolved page, so this must follow ResolveCodePage. For
    // 1252 they are checked but change nothing, since every byte has a character.
    const DWORD allowed = codePage == CP_UTF8
                              ? MB_ERR_INVALID_CHARS
                              : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
    if ((dwFlags & ~allowed) != 0 || (dwFlags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    size_t length = cbMultiByte;
    // With an explicit length, zeros inside the input are converted like other bytes and no
    // terminator is added to the result.
    if (cbMultiByte == -1) {
        length = 0;
        while (bytes[length] != 0) ++length;
        ++length;  // the terminator is converted too
    }
    std::u16string converted;
    // Enough for either page: no byte yields more than one UTF-16 unit, and a four-byte sequence
    // yields two.
    converted.reserve(length);
    if (codePage == CP_UTF8) {
        if (!DecodeUtf8(bytes, length, (dwFlags & MB_ERR_INVALID_CHARS) != 0, converted)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        for (size_t i = 0; i < length; ++i) converted += From1252(bytes[i]);
    }
    return DeliverConverted(converted, lpWideCharStr, cchWideChar);
}

WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const UINT codePage = ResolveCodePage(CodePage);
    if (codePage == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = cchWideChar;
    if (cchWideChar == -1) length = qvp::Utf16Length(lpWideCharStr) + 1;
    std::string converted;
    // Only a starting size: in UTF-8 one unit can take three bytes.
    converted.reserve(length);
    if (codePage == CP_UTF8) {
        // UTF-8 has no use for a default character, so passing either pointer is an error, even
        // for a size query.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        if (!EncodeUtf8(lpWideCharStr, length, (dwFlags & WC_ERR_INVALID_CHARS) != 0, converted)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        return DeliverConverted(converted, lpMultiByteStr, cbMultiByte);
    }
    const DWORD allowed = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
    if ((dwFlags & ~allowed) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const char defaultChar = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    bool usedDefault = false;
    for (size_t i = 0; i < length; ++i) {
        const int b = To1252(lpWideCharStr[i]);
        // Zero is a valid byte, the converted terminator, so only negative answers mean there is
        // none.
        if (b >= 0) {
            converted += static_cast<char>(b);
            continue;
        }
        // A surrogate pair is one character and gets one default character.
        if (IsHighSurrogate(lpWideCharStr[i]) && i + 1 < length && IsLowSurrogate(lpWideCharStr[i + 1])) ++i;
        converted += defaultChar;
        usedDefault = true;
    }
    // Set before delivery, so size queries and calls with a short buffer report it too.
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    return DeliverConverted(converted, lpMultiByteStr, cbMultiByte);
}

WINBASEAPI UINT WINAPI GetACP(void) {
    return kWindows1252;
}

// ---- Comparison, length, copy ---------------------------------------------

WINBASEAPI int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    return CompareTexts(lpString1, lpString2, [](char16_t c) { return static_cast<int>(qvp::FoldCase(c)); });
}

// Compares UTF-16 units by value, without regard to language: "B" sorts before "a".
WINBASEAPI int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
    return CompareTexts(lpString1, lpString2, [](char16_t c) { return static_cast<int>(c); });
}

WINBASEAPI int WINAPI lstrlenW(LPCWSTR lpString) {
    return lpString == nullptr ? 0 : static_cast<int>(qvp::Utf16Length(lpString));
}

WINBASEAPI int WINAPI lstrlenA(LPCSTR lpString) {
    if (lpString == nullptr) return 0;
    int n = 0;
    while (lpString[n] != 0) ++n;
    return n;
}

WINBASEAPI LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    return CopyBounded(lpString1, lpString2, iMaxLength);
}

WINBASEAPI LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength) {
    return CopyBounded(lpString1, lpString2, iMaxLength);
}

// ---- Character step --------------------------------------------------------

WINUSERAPI LPWSTR WINAPI CharNextW(LPCWSTR lpsz) {
    // At the terminator the pointer stays where it is, so a caller's loop must test for the end
    // itself.
    if (lpsz == nullptr || *lpsz == 0) return const_cast<LPWSTR>(lpsz);
    const WCHAR* p = lpsz + 1;
    // The first unit is not the terminator, so p can be read. A terminator is neither a low
    // surrogate nor a mark, which stops both steps there.
    if (IsHighSurrogate(lpsz[0]) && IsLowSurrogate(*p)) ++p;
    while (IsCombiningMark(*p)) ++p;
    return const_cast<LPWSTR>(p);
}

// ---- Test control ----------------------------------------------------------

QV_PLATFORM_EXPORT void QvTestSetThreadAnsiCodePage(UINT codePage) {
    // The page is not checked here: 932, for example, is stored and makes later CP_THREAD_ACP
    // conversions on this thread fail.
    tlsThreadAnsiCodePage = codePage == 0 ? kWindows1252 : codePage;
}
