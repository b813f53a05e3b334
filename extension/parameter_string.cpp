#include "extension/parameter_string.h"

#include <cstring>

#include "extension/drop_list.h"

namespace {

constexpr SIZE_T MaxCommandLine = 32767;

// Units a conversion takes at a time, and the bytes they can become: three a
// unit in UTF-8, two in a double-byte code page, default characters included.
constexpr SIZE_T ConvertedAtOnce = 64;
constexpr SIZE_T BytesAtOnce = 4 * ConvertedAtOnce;

// The index of the first unit that is a double quote or lies outside ASCII,
// or `count`: one pass finds whether a path needs a closer look. Four units
// a word: a quote becomes 0 under the XOR, which the borrow test finds, and
// any bit above the low seven of a unit marks one outside ASCII.
SIZE_T FindQuoteOrNonAscii(const BYTE* units, SIZE_T count) {
    static_assert(sizeof(WCHAR) == 2, "four units to a 64-bit word");
    constexpr ULONGLONG Ones = 0x0001000100010001ULL;
    constexpr ULONGLONG Highs = 0x8000800080008000ULL;
    constexpr ULONGLONG Marks = 0xFF80FF80FF80FF80ULL;
    constexpr ULONGLONG Quotes = Ones * '"';
    auto holds = [](const BYTE* at) {
        ULONGLONG word;
        std::memcpy(&word, at, sizeof(word));
        const ULONGLONG marked = word ^ Quotes;
        return (((marked - Ones) & ~marked & Highs) | (word & Marks)) != 0;
    };
    SIZE_T i = 0;
    for (; count - i >= 8; i += 8) {
        const BYTE* at = units + i * sizeof(WCHAR);
        if (holds(at) || holds(at + 8)) {
            break;
        }
    }
    for (; i < count; ++i) {
        const WCHAR unit = DropUnitAt(units, i);
        if (unit == '"' || unit >= 0x80) {
            return i;
        }
    }
    return count;
}

bool IsHighSurrogate(WCHAR unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// Whether a path still passes as one argument to a scanner that reads its
// command line narrow (main, GetCommandLineA): Windows then converts the
// line to the system's ANSI code page with best fit, which may turn a
// look-alike into '"' (U+FF02 in 1252), ending the quoted path early, or
// into '\' (U+FF3C in 1252, U+00A5 in 932), which before the closing quote
// escapes it. ASCII is itself in every ANSI code page, so only the units
// from `first`, the path's first unit outside ASCII, to its last such unit
// are converted. Bytes are judged as bytes: a double-byte character whose
// trail byte is 0x5C ends the path as a backslash would for a reader that
// does not know the code page. A conversion that fails shows nothing safe,
// so the path does not pass.
bool PassesNarrowReading(const BYTE* units, SIZE_T length, SIZE_T first, SIZE_T trailingBackslashes) {
    SIZE_T end = length;  // one past the last unit outside ASCII
    while (DropUnitAt(units, end - 1) < 0x80) {
        --end;
    }
    while (first < end) {
        WCHAR chunk[ConvertedAtOnce];
        SIZE_T count = end - first < ConvertedAtOnce ? end - first : ConvertedAtOnce;
        // A surrogate pair is one character: never cut between its halves.
        if (first + count < end && count > 1 && IsHighSurrogate(DropUnitAt(units, first + count - 1))) {
            --count;
        }
        std::memcpy(chunk, units + first * sizeof(WCHAR), count * sizeof(WCHAR));
        CHAR bytes[BytesAtOnce];
        const int converted = WideCharToMultiByte(CP_ACP, 0, chunk, static_cast<int>(count), bytes,
                                                  static_cast<int>(BytesAtOnce), nullptr, nullptr);
        if (converted <= 0) {
            return false;
        }
        for (int k = 0; k < converted; ++k) {
            if (bytes[k] == '"') {
                return false;
            }
        }
        first += count;
        // A backslash that best fit puts right before the path's own trailing
        // ones (which are doubled) would make their run odd.
        if (first == end && end == length - trailingBackslashes && bytes[converted - 1] == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace

SIZE_T LongestParameterString(const WCHAR* scannerPath) {
    // The 3 is two quotes and a space: a 40-character scanner path leaves 32766 - 43 = 32723.
    return MaxCommandLine - 1 - (static_cast<SIZE_T>(lstrlenW(scannerPath)) + 3);
}

HRESULT CParameterBuilder::Allocate(SIZE_T capacity) {
    Text.reset(static_cast<WCHAR*>(CoTaskMemAlloc(capacity * sizeof(WCHAR))));
    if (!Text) {
        return E_OUTOFMEMORY;
    }
    Capacity = capacity;
    Text.get()[0] = ' ';
    Text.get()[1] = 0;
    return S_OK;
}

HRESULT CParameterBuilder::AppendPath(const BYTE* units, SIZE_T length) {
    if (length == 0) {
        return S_OK;
    }
    const SIZE_T special = FindQuoteOrNonAscii(units, length);
    if (special != length && FindDropUnit(units + special * sizeof(WCHAR), length - special, '"') != length - special) {
        return S_OK;
    }
    SIZE_T backslashes = 0;
    while (backslashes < length && DropUnitAt(units, length - 1 - backslashes) == '\\') {
        ++backslashes;
    }
    // No quote anywhere, so `special` is the first unit outside ASCII.
    if (special != length && !PassesNarrowReading(units, length, special, backslashes)) {
        return S_OK;
    }
    const SIZE_T footprint = length + backslashes + 3;
    if (footprint > Longest - Used) {
        return E_INVALIDARG;
    }
    if (Text) {
        if (footprint > Capacity - 1 - Used) {
            return E_UNEXPECTED;
        }
        WCHAR* tail = Text.get() + Used;
        *tail++ = '"';
        std::memcpy(tail, units, length * sizeof(WCHAR));
        tail += length;
        for (SIZE_T k = 0; k < backslashes; ++k) {
            *tail++ = '\\';
        }
        *tail++ = '"';
        *tail++ = ' ';
        *tail = 0;
    }
    Used += footprint;
    ++Passed;
    return S_OK;
}
