// Code-page conversion: contents, size queries, short buffers and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>

#include "platform/test_control.h"

namespace {

// Runs MultiByteToWideChar and WideCharToMultiByte through tables of inputs and expected outputs,
// then checks the failure codes and the code pages behind CP_ACP and CP_THREAD_ACP. A table row
// goes through a size query, then a conversion into a buffer one unit larger than needed, and, if
// its result has at least two units, one into a buffer one unit too small. The fixture resets the
// kernel state around each test because the code page tests change settings for the system and for
// the thread, which could otherwise reach the tests that follow. It also clears the last error
// first.
class TextConversion : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetKernelState();
        SetLastError(0);
    }
    void TearDown() override { QvTestResetKernelState(); }
};

// One narrow-to-wide conversion. Since bytes is built from a plain literal it ends at the first
// NUL, and its data() is still NUL-terminated, which the rows with length -1 rely on.
struct ToWideCase {
    const char* name;
    UINT codePage;
    std::string bytes;
    int length;  // -1 converts through the terminator
    // Holds the terminator too when the call converts it, because its size is also the count the
    // calls must return.
    std::u16string expected;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the row's name instead of
// dumping its bytes.
void PrintTo(const ToWideCase& c, std::ostream* out) { *out << c.name; }

// The two bytes that 1252 leaves undefined here become the C1 controls of the same value.
// Malformed UTF-8 gives one U+FFFD for each longest prefix that could still have become a
// character: E2 82 before "z" is one such prefix, so one replacement, while in ED A0 80 the A0 may
// not follow ED, so each of the three bytes is replaced alone. Expected texts that end in a
// terminator pass an explicit length, as the one-argument constructor would stop before it.
const ToWideCase kToWide[] = {
    {"Euro1252", 1252, "\x80", 1, u"\u20AC"},
    {"HighRange1252", 1252, "A\x9F\xFF\xA0", 4, u"A\u0178\u00FF\u00A0"},
    {"Undefined1252ByteIsC1", 1252, "\x81\x9D", 2, u"\u0081\u009D"},
    {"AnsiIs1252", CP_ACP, "\x80\x99", 2, u"\u20AC\u2122"},
    {"ThreadAnsiDefaultsTo1252", CP_THREAD_ACP, "\x80", 1, u"\u20AC"},
    {"TerminatorIncluded", 1252, "ab", -1, std::u16string(u"ab\0", 3)},
    {"ExplicitLengthStopsEarly", 1252, "abc", 2, u"ab"},
    {"Utf8ThreeBytes", CP_UTF8, "\xE2\x82\xAC", 3, u"\u20AC"},
    {"Utf8Supplementary", CP_UTF8, "\xF0\x9F\x98\x80", 4, u"\xD83D\xDE00"},
    {"Utf8OverlongIsTwoReplacements", CP_UTF8, "\xC0\x80", 2, u"\uFFFD\uFFFD"},
    {"Utf8EncodedSurrogateRejected", CP_UTF8, "\xED\xA0\x80", 3, u"\uFFFD\uFFFD\uFFFD"},
    {"Utf8TruncatedIsOneReplacement", CP_UTF8, "\xE2\x82z", 3, u"\uFFFDz"},
    {"Utf8PastMaximumRejected", CP_UTF8, "\xF4\x90\x80\x80", 4, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"Utf8TerminatorIncluded", CP_UTF8, "\xC3\xA9", -1, std::u16string(u"\u00E9\0", 2)},
};

// Adds the parameter to the shared fixture, so each row gets the same reset as the plain tests.
class ToWide : public TextConversion, public ::testing::WithParamInterface<ToWideCase> {};

TEST_P(ToWide, QueryConvertAndShortBuffer) {
    const auto& c = GetParam();
    const int size = static_cast<int>(c.expected.size());
    // A null buffer with size 0 asks for the count alone, which must equal what the real
    // conversion returns.
    EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.bytes.data(), c.length, nullptr, 0), size);

    // The extra unit is a guard: it must still be '#' after the conversion.
    std::u16string out(size + 1, u'#');
    ASSERT_EQ(MultiByteToWideChar(c.codePage, 0, c.bytes.data(), c.length, out.data(), size + 1), size);
    EXPECT_EQ(out.substr(0, size), c.expected);
    EXPECT_EQ(out[size], u'#') << "nothing is written past the converted units";

    if (size < 2) return;  // one unit less would be a size query
    // Cleared so that the code checked below can only come from the short call.
    SetLastError(0);
    // For "ab" with its terminator, size is 3 and the call offers 2 units, so it must fail instead
    // of returning a cut text.
    EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.bytes.data(), c.length, out.data(), size - 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToWide, ::testing::ValuesIn(kToWide),
                         [](const auto& info) { return std::string(info.param.name); });

// One wide-to-narrow conversion. A null defaultChar leaves the replacement to the code page, which
// is '?' in these rows, and usedDefault is the flag the call must report.
struct ToNarrowCase {
    const char* name;
    UINT codePage;
    std::u16string text;
    int length;
    const char* defaultChar;
    std::string expected;
    BOOL usedDefault;
};
void PrintTo(const ToNarrowCase& c, std::ostream* out) { *out << c.name; }

// A character that 1252 lacks becomes one default character, and a surrogate pair counts as one
// character, so two units give a single '?'. U+0080 has no byte either, since 0x80 belongs to the
// euro sign. The last row gives its length, 5, to keep the terminator in the string.
const ToNarrowCase kToNarrow[] = {
    {"Euro1252", 1252, u"\u20AC", 1, nullptr, "\x80", FALSE},
    {"Latin1Passes", 1252, u"\u00E9\u0178", 2, nullptr, "\xE9\x9F", FALSE},
    {"UnmappableIsQuestionMark", 1252, u"a\u0100b", 3, nullptr, "a?b", TRUE},
    {"UnmappableUsesGivenDefault", 1252, u"\u0416", 1, "*", "*", TRUE},
    {"SurrogatePairIsOneDefault", 1252, u"\xD83D\xDE00", 2, nullptr, "?", TRUE},
    {"C1WithoutMeaningIsUnmappable", 1252, u"\u0080", 1, nullptr, "?", TRUE},
    {"TerminatorIncluded", CP_THREAD_ACP, u"Scan", -1, nullptr, std::string("Scan\0", 5), FALSE},
};

class ToNarrow : public TextConversion, public ::testing::WithParamInterface<ToNarrowCase> {};

TEST_P(ToNarrow, QueryConvertReportDefaultAndShortBuffer) {
    const auto& c = GetParam();
    const int size = static_cast<int>(c.expected.size());
    // 7 is neither TRUE nor FALSE, so a call that leaves the flag unwritten fails the check. The
    // size query has to report it as well.
    BOOL used = 7;
    EXPECT_EQ(WideCharToMultiByte(c.codePage, 0, c.text.data(), c.length, nullptr, 0, c.defaultChar, &used), size);
    EXPECT_EQ(used, c.usedDefault);

    std::string out(size + 1, '#');
    // Set again, or the value left by the size query would hide a conversion that does not report.
    used = 7;
    ASSERT_EQ(WideCharToMultiByte(c.codePage, 0, c.text.data(), c.length, out.data(), size + 1, c.defaultChar, &used),
              size);
    EXPECT_EQ(out.substr(0, size), c.expected);
    EXPECT_EQ(out[size], '#');
    EXPECT_EQ(used, c.usedDefault);

    if (size < 2) return;  // one byte less would be a size query
    SetLastError(0);
    // The row "a?b" needs 3 bytes and is offered 2 here.
    EXPECT_EQ(WideCharToMultiByte(c.codePage, 0, c.text.data(), c.length, out.data(), size - 1, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToNarrow, ::testing::ValuesIn(kToNarrow),
                         [](const auto& info) { return std::string(info.param.name); });

// Lengths are passed explicitly, so no terminator is converted or counted.
TEST_F(TextConversion, Utf8EncodingOfPairsAndLoneSurrogates) {
    struct {
        std::u16string text;
        std::string expected;
    } const cases[] = {
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {u"a\xD800z", "a\xEF\xBF\xBDz"},  // lone surrogate becomes U+FFFD
        {u"\u00E9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        // Sixteen bytes are ample: the longest result is the five bytes of 'a', the replacement's
        // three and 'z'.
        char out[16] = {};
        const int n = WideCharToMultiByte(CP_UTF8, 0, c.text.data(), static_cast<int>(c.text.size()), out, sizeof out,
                                          nullptr, nullptr);
        // The string is cut at the returned count, so a wrong count fails as surely as wrong
        // bytes. A failed call gives an empty string, which matches no row.
        EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.expected);
    }
}

// Each row is a lambda without captures, so it converts to the plain function pointer in the
// table. It receives both buffers and uses at most one, which lets a single loop check the two
// functions alike.
TEST_F(TextConversion, RejectedRequestsFailWithTheirCodeAndWriteNothing) {
    struct {
        const char* name;
        int (*call)(WCHAR* wide, char* narrow);
        DWORD error;
    } const cases[] = {
        {"zero-length input", [](WCHAR* w, char*) { return MultiByteToWideChar(1252, 0, "abc", 0, w, 8); },
         ERROR_INVALID_PARAMETER},
        {"null input", [](WCHAR* w, char*) { return MultiByteToWideChar(1252, 0, nullptr, 3, w, 8); },
         ERROR_INVALID_PARAMETER},
        {"length below -1", [](WCHAR* w, char*) { return MultiByteToWideChar(1252, 0, "abc", -2, w, 8); },
         ERROR_INVALID_PARAMETER},
        {"negative output size", [](WCHAR* w, char*) { return MultiByteToWideChar(1252, 0, "abc", 3, w, -1); },
         ERROR_INVALID_PARAMETER},
        {"null output with room", [](WCHAR*, char*) { return MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 8); },
         ERROR_INVALID_PARAMETER},
        {"unsupported code page", [](WCHAR* w, char*) { return MultiByteToWideChar(437, 0, "abc", 3, w, 8); },
         ERROR_INVALID_PARAMETER},
        {"flags UTF-8 does not take",
         [](WCHAR* w, char*) { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, w, 8); },
         ERROR_INVALID_FLAGS},
        {"malformed UTF-8 under MB_ERR_INVALID_CHARS",
         [](WCHAR* w, char*) { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3(", 2, w, 8); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"narrow zero-length input",
         [](WCHAR*, char* n) { return WideCharToMultiByte(1252, 0, u"abc", 0, n, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"narrow unsupported code page",
         [](WCHAR*, char* n) { return WideCharToMultiByte(850, 0, u"abc", 3, n, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"UTF-8 with a default character",
         [](WCHAR*, char* n) { return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, n, 8, "*", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"UTF-8 with a used-default report",
         [](WCHAR*, char* n) {
             // Only the address matters: passing a non-null pointer is what makes the call invalid
             // for UTF-8.
             BOOL b;
             return WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, n, 8, nullptr, &b);
         },
         ERROR_INVALID_PARAMETER},
        {"lone surrogate under WC_ERR_INVALID_CHARS",
         [](WCHAR*, char* n) {
             // A high surrogate with nothing after it. The array has no terminator, so the call
             // must give its length.
             const WCHAR t[] = {u'a', 0xD800};
             return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, t, 2, n, 8, nullptr, nullptr);
         },
         ERROR_NO_UNICODE_TRANSLATION},
        {"WC_ERR_INVALID_CHARS is for UTF-8 only",
         [](WCHAR*, char* n) {
             // The text itself would convert, so the flag is the only reason to refuse.
             return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, n, 8, nullptr, nullptr);
         },
         ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        WCHAR wide[8];
        char narrow[8];
        // Both buffers are filled afresh for each row, so a write by one call cannot be blamed on
        // the next.
        std::fill(std::begin(wide), std::end(wide), u'#');
        std::fill(std::begin(narrow), std::end(narrow), '#');
        SetLastError(0);
        EXPECT_EQ(c.call(wide, narrow), 0) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        // Compared over the full eight units, because a refused call may not write even a
        // terminator.
        EXPECT_EQ(std::u16string(wide, 8), std::u16string(8, u'#')) << c.name;
        EXPECT_EQ(std::string(narrow, 8), std::string(8, '#')) << c.name;
    }
}

// The bytes C3 A9 are one character in UTF-8 and two in 1252, so the returned count alone tells
// which code page was used.
TEST_F(TextConversion, ThreadAnsiCodePageIsPerThread) {
    QvTestSetThreadAnsiCodePage(CP_UTF8);
    WCHAR out[4] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xC3\xA9", 2, out, 4), 1);
    EXPECT_EQ(out[0], u'\u00E9');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC3\xA9", 2, out, 4), 2) << "CP_ACP stays 1252";

    int otherThreadUnits = 0;
    // Joined at once, since the thread writes to out and otherThreadUnits, which this thread reads
    // or reuses afterwards.
    std::thread([&] { otherThreadUnits = MultiByteToWideChar(CP_THREAD_ACP, 0, "\xC3\xA9", 2, out, 4); }).join();
    EXPECT_EQ(otherThreadUnits, 2) << "another thread still converts as 1252";

    QvTestSetThreadAnsiCodePage(850);  // a code page the stand-in does not convert
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, u"a", -1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Zero takes the thread's own code page away, and the count is 2 again, as under 1252.
    QvTestSetThreadAnsiCodePage(0);
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xC3\xA9", 2, out, 4), 2);
    EXPECT_EQ(GetACP(), 1252u);
}

// The system's code page is CP_ACP's and GetACP's, for every thread; a
// thread without one of its own follows it.
TEST_F(TextConversion, SystemAnsiCodePageIsEveryThreadsUnlessOneHasItsOwn) {
    // The byte C6 tells the two code pages apart: it is U+0416 in 1251 and U+00C6 in 1252.
    QvTestSetAnsiCodePage(1251);
    EXPECT_EQ(GetACP(), 1251u);
    WCHAR out[4] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC6", 1, out, 4), 1);
    EXPECT_EQ(out[0], u'\u0416');
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xC6", 1, out, 4), 1);
    EXPECT_EQ(out[0], u'\u0416') << "the thread follows the system";
    UINT otherThread = 0;
    std::thread([&] { otherThread = GetACP(); }).join();
    EXPECT_EQ(otherThread, 1251u);

    // From here the two selectors differ: CP_THREAD_ACP gives the thread's 1252 while CP_ACP stays
    // with the system's 1251.
    QvTestSetThreadAnsiCodePage(1252);
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xC6", 1, out, 4), 1);
    EXPECT_EQ(out[0], u'\u00C6') << "a thread's own";
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC6", 1, out, 4), 1);
    EXPECT_EQ(out[0], u'\u0416');

    // Called in mid-test, while the system is still set to 1251, to show that the reset itself
    // restores the default.
    QvTestResetKernelState();
    EXPECT_EQ(GetACP(), 1252u) << "the reset brings back the default";
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "\xC6", 1, out, 4), 1);
    EXPECT_EQ(out[0], u'\u00C6');
}

}  // namespace
