// Code-page conversion (1252 and UTF-8), the l-string functions and the
// character step.
#include <string>

#include "platform/internal/strings.h"
#include "platform/internal/case_fold.h"
#include "platform/test_control.h"
#include "platform/internal/thread_state.h"

namespace {

// Conversions in both directions follow one path: CheckedCodePage resolves and checks the
// arguments, the whole input is converted into a temporary string, and DeliverConverted answers
// the size query or fills the caller's buffer. Code page 1252 goes through a 32-entry table, while
// UTF-8 is left to the qvp helpers. The l-string functions are thin wrappers that share one
// comparison and one bounded-copy template. The only state kept between calls is the thread code
// page, which matters just to callers that pass CP_THREAD_ACP.
constexpr UINT kWindows1252 = 1252;

// Read when a caller passes CP_THREAD_ACP and written by the test setter at the end; CP_ACP and
// GetACP ignore it.
QV_THREAD_STATE(UINT, ThreadAnsiCodePage, = kWindows1252)

// 1252 differs from Latin-1 only in 0x80..0x9F. The five bytes that 1252
// leaves undefined map to the C1 controls of the same value, as Windows does.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Byte 0x80 reads entry 0 and gives 0x20AC; a byte outside the table's range, such as 0xE9, is
// already its own UTF-16 value.
char16_t From1252(unsigned char b) {
    return (b >= 0x80 && b <= 0x9F) ? kHigh1252[b - 0x80] : b;
}

// The byte for a UTF-16 unit, or -1 when 1252 has none.
int To1252(char16_t c) {
    // Units 0x80..0x9F must not pass straight through, because those bytes mean other characters
    // in 1252. They go to the table search: 0x0081 is found at index 1 and gives 0x81, but 0x0080
    // is not in the table and gives -1.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int i = 0; i < 32; ++i)
        if (kHigh1252[i] == c) return 0x80 + i;
    return -1;
}

// The code page a conversion names, once the arguments both conversions
// share are checked; 0 with ERROR_INVALID_PARAMETER when they are bad or the
// stand-in does not convert that code page.
UINT CheckedCodePage(UINT codePage, const void* input, int inputLength, const void* output, int outputSize) {
    if (codePage == CP_ACP) codePage = kWindows1252;
    // The thread's value is not checked when it is set, so an unsupported one, such as 932, is
    // turned away by the test below.
    if (codePage == CP_THREAD_ACP) codePage = ThreadAnsiCodePage();
    const bool supported = codePage == kWindows1252 || codePage == CP_UTF8;
    // A length of -1 is the one negative value let through and means zero-terminated input. A null
    // output is accepted only with size 0, the size query.
    if (!supported || input == nullptr || inputLength == 0 || inputLength < -1 || outputSize < 0 ||
        (outputSize > 0 && output == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return codePage;
}

// Copies a converted text out as the conversion functions do: the size
// needed for a size query, else the units written or 0 when they do not fit.
template <typename Unit, typename Text>
int DeliverConverted(const Text& converted, Unit* output, int outputSize) {
    // The result is returned as an int, so this bound keeps the cast below exact.
    if (converted.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(converted.size());
    // A size query leaves the output pointer untouched, which is why it may be null.
    if (outputSize == 0) return needed;
    if (needed > outputSize) {
        // A short buffer is still filled before the call fails: five units into a buffer of three
        // writes the first three, sets the error and returns 0. No terminator is added here; one
        // is present only if the input included it.
        for (int i = 0; i < outputSize; ++i) output[i] = static_cast<Unit>(converted[i]);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (int i = 0; i < needed; ++i) output[i] = static_cast<Unit>(converted[i]);
    return needed;
}

// Zero lies in none of these ranges, so the loop in CharNextW that skips marks stops at the
// terminator.
bool IsCombiningMark(char16_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

int Sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Compares unit by unit on folded values, not by any language's sorting rules. The fold returns
// int, so the difference of two 16-bit units cannot overflow. When one text is a prefix of the
// other, its terminator meets a larger unit: "ab" against "a" compares 98 with 0 and gives 1.
template <typename Fold>
int CompareTexts(LPCWSTR a, LPCWSTR b, Fold fold) {
    // Null sorts before every text, even an empty one, and two nulls are equal.
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    for (;; ++a, ++b) {
        const int x = fold(*a), y = fold(*b);
        if (x != y || x == 0) return Sign(x - y);
    }
}

// The bound counts the terminator: with 4, "hello" is stored as "hel" and a zero, and with 1 only
// the zero is written.
template <typename Char>
Char* CopyBounded(Char* destination, const Char* source, int maxLength) {
    if (destination == nullptr) return nullptr;
    // Tested before the source, so a bound of zero or less returns the destination unchanged even
    // when the source is null.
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
    const UINT codePage = CheckedCodePage(CodePage, lpMultiByteStr, cbMultiByte, lpWideCharStr, cchWideChar);
    if (codePage == 0) return 0;
    // For 1252 these flags are checked but do not change the result: every byte has a mapping, so
    // MB_ERR_INVALID_CHARS finds nothing to reject.
    const DWORD allowed = codePage == CP_UTF8
                              ? MB_ERR_INVALID_CHARS
                              : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
    if ((dwFlags & ~allowed) != 0 || (dwFlags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    size_t length = cbMultiByte;
    // With -1, "abc" converts to four units including the terminator; with an explicit 3 it
    // converts to three and the output is not terminated.
    if (cbMultiByte == -1) {
        length = 0;
        while (bytes[length] != 0) ++length;
        ++length;  // the terminator is converted too
    }
    std::u16string converted;
    converted.reserve(length);
    if (codePage == CP_UTF8) {
        if (!qvp::DecodeUtf8(std::string_view(lpMultiByteStr, length), (dwFlags & MB_ERR_INVALID_CHARS) != 0,
                             converted)) {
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
    const UINT codePage = CheckedCodePage(CodePage, lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte);
    if (codePage == 0) return 0;
    size_t length = cchWideChar;
    // The added one counts the terminator, so it is converted along with the text.
    if (cchWideChar == -1) length = qvp::Utf16Length(lpWideCharStr) + 1;
    std::string converted;
    converted.reserve(length);
    if (codePage == CP_UTF8) {
        // UTF-8 takes no default character, so either argument is an error. This is tested before
        // the flags, so a call wrong in both ways reports ERROR_INVALID_PARAMETER.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        if (!qvp::EncodeUtf8(std::u16string_view(lpWideCharStr, length), (dwFlags & WC_ERR_INVALID_CHARS) != 0,
                             converted)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        return DeliverConverted(converted, lpMultiByteStr, cbMultiByte);
    }
    // To1252 looks for exact matches only, so WC_NO_BEST_FIT_CHARS asks for nothing extra.
    const DWORD allowed = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
    if ((dwFlags & ~allowed) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // Just the first byte of the caller's default is used.
    const char defaultChar = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    bool usedDefault = false;
    for (size_t i = 0; i < length; ++i) {
        const int b = To1252(lpWideCharStr[i]);
        if (b >= 0) {
            converted += static_cast<char>(b);
            continue;
        }
        // A surrogate pair is one character and gets one default character.
        if (qvp::IsHighSurrogate(lpWideCharStr[i]) && i + 1 < length && qvp::IsLowSurrogate(lpWideCharStr[i + 1])) ++i;
        // "a", a surrogate pair and "b" are four units but become the three bytes "a?b"; a lone
        // surrogate also costs one default character.
        converted += defaultChar;
        usedDefault = true;
    }
    // Set before delivery, so a size query or a buffer that is too small still reports whether a
    // default was needed.
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    return DeliverConverted(converted, lpMultiByteStr, cbMultiByte);
}

WINBASEAPI UINT WINAPI GetACP(void) {
    return kWindows1252;
}

// ---- Comparison, length, copy ---------------------------------------------

WINBASEAPI int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    // Case is folded one UTF-16 unit at a time, so a surrogate pair is never folded as a single
    // character.
    return CompareTexts(lpString1, lpString2, [](char16_t c) { return static_cast<int>(qvp::UpperUnit(c)); });
}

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
    // At the terminator the same pointer comes back, so a caller's loop must test for the end
    // itself.
    if (lpsz == nullptr || *lpsz == 0) return const_cast<LPWSTR>(lpsz);
    const WCHAR* p = lpsz + 1;
    // The first unit is not zero, so the next one is at worst the terminator and can be read. For
    // "e", 0x0301, "x" the step passes the mark and lands on "x".
    if (qvp::IsHighSurrogate(lpsz[0]) && qvp::IsLowSurrogate(*p)) ++p;
    while (IsCombiningMark(*p)) ++p;
    return const_cast<LPWSTR>(p);
}

// ---- Test control ----------------------------------------------------------

QV_PLATFORM_EXPORT void QvTestSetThreadAnsiCodePage(UINT codePage) {
    // Zero restores the default.
    ThreadAnsiCodePage() = codePage == 0 ? kWindows1252 : codePage;
}
