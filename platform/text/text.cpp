// Code-page conversion (the ANSI code pages through ICU, UTF-8 of our own),
// the l-string functions and the character step.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

// The code pages served, each by the ICU converter whose table is closest to
// Windows' own: the "windows-NNN" names of ICU's alias table, which for the
// single-byte pages are IBM's tables with the euro (ibm-534x), for 932
// ibm-943_P15A-2003 (Windows-31J), and for 936, 949 and 950 tables taken
// from Windows 2000 (windows-9xx-2000). UTF-8 is converted without ICU.
struct ServedCodePage {
    UINT codePage;
    const char* converter;
};
constexpr ServedCodePage kServed[] = {
    {1252, "ibm-5348_P100-1997"}, {932, "ibm-943_P15A-2003"},  {936, "windows-936-2000"},
    {949, "windows-949-2000"},    {950, "windows-950-2000"},   {1250, "ibm-5346_P100-1998"},
    {1251, "ibm-5347_P100-1998"}, {1254, "ibm-5350_P100-1998"},
};
constexpr size_t kServedCount = sizeof(kServed) / sizeof(kServed[0]);

bool IsServed(UINT codePage) {
    if (codePage == CP_UTF8) return true;
    for (const auto& served : kServed)
        if (served.codePage == codePage) return true;
    return false;
}

// The system's ANSI code page: QUVARO_ANSI_CODE_PAGE when it names a served
// one, else 1252; test control may set another.
UINT DefaultAnsiCodePage() {
    const char* setting = std::getenv("QUVARO_ANSI_CODE_PAGE");
    if (setting == nullptr || *setting == 0) return kWindows1252;
    char* end = nullptr;
    const unsigned long value = std::strtoul(setting, &end, 10);
    if (*end == 0 && value <= 0xFFFF && value != CP_ACP && IsServed(static_cast<UINT>(value)))
        return static_cast<UINT>(value);
    std::fprintf(stderr,
                 "quvaro platform: QUVARO_ANSI_CODE_PAGE=%s is not a code page the stand-in serves "
                 "(1250, 1251, 1252, 1254, 932, 936, 949, 950, 65001); the ANSI code page stays 1252\n",
                 setting);
    return kWindows1252;
}

// Read once, so that a bad setting is reported once.
UINT InitialAnsiCodePage() {
    static const UINT initial = DefaultAnsiCodePage();
    return initial;
}

std::atomic<UINT>& SystemAnsiCodePage() {
    static std::atomic<UINT> codePage{InitialAnsiCodePage()};
    return codePage;
}

// 0: the thread follows the system's ANSI code page.
QV_THREAD_STATE(UINT, ThreadAnsiCodePage, = 0)

// One thread's open converters, one per served code page, opened on first use
// and closed when the thread ends (a converter serves one thread at a time).
// ICU's tables for 932 swap the controls 0x1A, 0x1C and 0x7F, which Windows
// maps to themselves as it does all of ASCII: AsciiFix undoes that for text
// converted to UTF-16 (text converted from it never takes ASCII to ICU).
struct Converter {
    UConverter* converter = nullptr;
    char16_t asciiFix[128];
};

struct ThreadConverters {
    Converter served[kServedCount];
    ~ThreadConverters() {
        for (auto& c : served)
            if (c.converter != nullptr) ucnv_close(c.converter);
    }
};

QV_THREAD_STATE(ThreadConverters, Converters, )

Converter* ConverterFor(UINT codePage) {
    for (size_t i = 0; i < kServedCount; ++i) {
        if (kServed[i].codePage != codePage) continue;
        Converter& c = Converters().served[i];
        if (c.converter == nullptr) {
            UErrorCode error = U_ZERO_ERROR;
            UConverter* opened = ucnv_open(kServed[i].converter, &error);
            if (U_FAILURE(error)) return nullptr;
            for (int b = 0; b < 128; ++b) c.asciiFix[b] = static_cast<char16_t>(b);
            for (int b = 0; b < 128; ++b) {
                const char byte = static_cast<char>(b);
                UChar unit = 0;
                error = U_ZERO_ERROR;
                if (ucnv_toUChars(opened, &unit, 1, &byte, 1, &error) == 1 && unit < 128)
                    c.asciiFix[unit] = static_cast<char16_t>(b);
                ucnv_reset(opened);
            }
            c.converter = opened;
        }
        return &c;
    }
    return nullptr;
}

// The code page a conversion names, once the arguments both conversions
// share are checked; 0 with ERROR_INVALID_PARAMETER when they are bad or the
// stand-in does not convert that code page.
UINT CheckedCodePage(UINT codePage, const void* input, int inputLength, const void* output, int outputSize) {
    if (codePage == CP_ACP) codePage = SystemAnsiCodePage().load();
    if (codePage == CP_THREAD_ACP) codePage = ThreadAnsiCodePage() != 0 ? ThreadAnsiCodePage() : SystemAnsiCodePage().load();
    if (!IsServed(codePage) || input == nullptr || inputLength == 0 || inputLength < -1 || outputSize < 0 ||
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

// What a character the code page cannot hold becomes, and whether one came.
struct DefaultCharacter {
    char bytes[2];
    int8_t length;
    bool used = false;
};

void WriteDefaultCharacter(const void* context, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32,
                           UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
    auto* fallback = static_cast<DefaultCharacter*>(const_cast<void*>(context));
    fallback->used = true;
    *error = U_ZERO_ERROR;
    ucnv_cbFromUWriteBytes(args, fallback->bytes, fallback->length, 0, error);
}

// Without MB_ERR_INVALID_CHARS an ill-formed or undefined sequence becomes
// U+FFFD; with it the conversion stops, and `failed` says so.
struct InvalidInput {
    bool strict;
    bool failed = false;
};

void ReplaceInvalidInput(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                         UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR) return;
    auto* input = static_cast<InvalidInput*>(const_cast<void*>(context));
    if (input->strict) {
        input->failed = true;
        return;  // the error stands and ends the conversion
    }
    *error = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

// The default character as lpDefaultChar gives it: its first character in
// the code page, two bytes when the first is a lead byte.
DefaultCharacter DefaultCharacterFor(UConverter* converter, LPCCH given) {
    DefaultCharacter fallback{{'?', 0}, 1};
    if (given == nullptr) return fallback;
    fallback.bytes[0] = given[0];
    if (ucnv_getMaxCharSize(converter) > 1 && given[0] != 0) {
        UChar unit = 0;
        UErrorCode error = U_ZERO_ERROR;
        ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
        error = U_ZERO_ERROR;
        ucnv_toUChars(converter, &unit, 1, given, 1, &error);
        ucnv_reset(converter);
        if (error == U_TRUNCATED_CHAR_FOUND) {  // a lead byte: its trail byte belongs to it
            fallback.bytes[1] = given[1];
            fallback.length = 2;
        }
    }
    return fallback;
}

// UTF-16 to the code page. Windows converts ASCII to itself in every served
// code page, so only the other runs go through ICU; best fit is ICU's
// fallback mappings, off under WC_NO_BEST_FIT_CHARS.
bool FromUnicode(Converter& c, const char16_t* text, size_t length, bool bestFit, DefaultCharacter& fallback,
                 std::string& out) {
    UErrorCode error = U_ZERO_ERROR;
    ucnv_setFallback(c.converter, bestFit ? TRUE : FALSE);
    ucnv_setFromUCallBack(c.converter, WriteDefaultCharacter, &fallback, nullptr, nullptr, &error);
    if (U_FAILURE(error)) return false;
    const int8_t widest = ucnv_getMaxCharSize(c.converter);
    size_t i = 0;
    while (i < length) {
        if (text[i] < 0x80) {
            out += static_cast<char>(text[i++]);
            continue;
        }
        size_t run = i;
        while (run < length && text[run] >= 0x80) ++run;
        const size_t start = out.size();
        out.resize(start + (run - i) * static_cast<size_t>(widest) + 8);
        char* target = out.data() + start;
        const UChar* source = reinterpret_cast<const UChar*>(text + i);
        ucnv_fromUnicode(c.converter, &target, out.data() + out.size(), &source,
                         reinterpret_cast<const UChar*>(text + run), nullptr, TRUE, &error);
        ucnv_reset(c.converter);
        if (U_FAILURE(error)) return false;
        out.resize(static_cast<size_t>(target - out.data()));
        i = run;
    }
    return true;
}

// The code page to UTF-16.
bool ToUnicode(Converter& c, const char* bytes, size_t length, InvalidInput& input, std::u16string& out) {
    UErrorCode error = U_ZERO_ERROR;
    ucnv_setToUCallBack(c.converter, ReplaceInvalidInput, &input, nullptr, nullptr, &error);
    if (U_FAILURE(error)) return false;
    out.resize(length + 8);  // one unit a byte, as every served code page gives
    const char* source = bytes;
    size_t written = 0;
    for (;;) {
        UChar* start = reinterpret_cast<UChar*>(out.data()) + written;
        UChar* target = start;
        ucnv_toUnicode(c.converter, &target, reinterpret_cast<UChar*>(out.data() + out.size()), &source,
                       bytes + length, nullptr, TRUE, &error);
        written += static_cast<size_t>(target - start);
        if (error != U_BUFFER_OVERFLOW_ERROR) break;
        error = U_ZERO_ERROR;
        out.resize(2 * out.size());
    }
    ucnv_reset(c.converter);
    if (U_FAILURE(error)) return false;
    out.resize(written);
    for (char16_t& unit : out)
        if (unit < 0x80) unit = c.asciiFix[unit];
    return true;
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
    const DWORD allowed = codePage == CP_UTF8
                              ? MB_ERR_INVALID_CHARS
                              : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
    if ((dwFlags & ~allowed) != 0 || (dwFlags & (MB_PRECOMPOSED | MB_COMPOSITE)) == (MB_PRECOMPOSED | MB_COMPOSITE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t length = cbMultiByte;
    if (cbMultiByte == -1) {
        length = 0;
        while (lpMultiByteStr[length] != 0) ++length;
        ++length;  // the terminator is converted too
    }
    std::u16string converted;
    const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    if (codePage == CP_UTF8) {
        converted.reserve(length);
        if (!qvp::DecodeUtf8(std::string_view(lpMultiByteStr, length), strict, converted)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        return DeliverConverted(converted, lpWideCharStr, cchWideChar);
    }
    Converter* converter = ConverterFor(codePage);
    if (converter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    InvalidInput input{strict};
    if (!ToUnicode(*converter, lpMultiByteStr, length, input, converted)) {
        SetLastError(input.failed ? ERROR_NO_UNICODE_TRANSLATION : ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return DeliverConverted(converted, lpWideCharStr, cchWideChar);
}

WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
    const UINT codePage = CheckedCodePage(CodePage, lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte);
    if (codePage == 0) return 0;
    size_t length = cchWideChar;
    if (cchWideChar == -1) length = qvp::Utf16Length(lpWideCharStr) + 1;
    std::string converted;
    if (codePage == CP_UTF8) {
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        converted.reserve(length);
        if (!qvp::EncodeUtf8(std::u16string_view(lpWideCharStr, length), (dwFlags & WC_ERR_INVALID_CHARS) != 0,
                             converted)) {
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
    Converter* converter = ConverterFor(codePage);
    if (converter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DefaultCharacter fallback = DefaultCharacterFor(converter->converter, lpDefaultChar);
    converted.reserve(length);
    if (!FromUnicode(*converter, lpWideCharStr, length, (dwFlags & WC_NO_BEST_FIT_CHARS) == 0, fallback, converted)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = fallback.used ? TRUE : FALSE;
    return DeliverConverted(converted, lpMultiByteStr, cbMultiByte);
}

WINBASEAPI UINT WINAPI GetACP(void) {
    return SystemAnsiCodePage().load();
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

QV_PLATFORM_EXPORT void QvTestSetAnsiCodePage(UINT codePage) {
    SystemAnsiCodePage().store(codePage == 0 ? InitialAnsiCodePage() : codePage);
}

QV_PLATFORM_EXPORT void QvTestSetThreadAnsiCodePage(UINT codePage) {
    ThreadAnsiCodePage() = codePage;
}
