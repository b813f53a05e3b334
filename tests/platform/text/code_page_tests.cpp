// The ANSI code pages the stand-in serves through ICU: what each converts
// both ways, best fit and its refusal, the default character, invalid input,
// and the system's code page as a setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/test_control.h"
#include "tests/support/processes.h"

namespace {

// Checks how text converts between UTF-16 and the ANSI code pages, mostly by running tables of
// rows through two helpers. Narrow and Wide each ask for the size first and then convert into a
// buffer of just that size, so a row also checks that the two calls agree. Narrow results are
// compared as hex dumps so that a mismatch can be read. The fixture resets the kernel state on
// both sides of a test, so no test sees what another left. The test of the system's code page does
// not use the fixture: it runs the test program again, once for each setting.
class CodePages : public ::testing::Test {
protected:
    void SetUp() override { QvTestResetKernelState(); }
    void TearDown() override { QvTestResetKernelState(); }
};

// The length is passed explicitly, so no NUL is counted or converted. A size of zero or less gives
// an empty string, which means a caller cannot tell a refused call from empty text except by what
// it expected.
std::string Narrow(UINT codePage, DWORD flags, const std::u16string& text, LPCCH defaultChar, BOOL* used) {
    const int size = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         defaultChar, used);
    // The '#' filler makes a byte that the second call left unwritten show up in the comparison.
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '#');
    if (size > 0) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a string.
        EXPECT_EQ(size, WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(),
                                            size, defaultChar, used));
    }
    return out;
}

// Same two steps as Narrow, but the size counts UTF-16 units, not bytes: the two bytes 95 5C need
// a size of 1.
std::u16string Wide(UINT codePage, DWORD flags, const std::string& bytes) {
    const int size = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(size > 0 ? size : 0), u'#');
    if (size > 0) {
        EXPECT_EQ(size, MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(),
                                            size));
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[4];
    // Reading the bytes as unsigned matters: a negative char would be widened to FFFFFF95 and cut
    // off by the buffer, which holds exactly two digits, a space and the NUL.
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    return out;
}

struct ToNarrowRow {
    const char* name;
    UINT codePage;
    std::u16string text;
    std::string bestFit;    // without flags
    // Where this differs from bestFit, a best fit was refused and the default character stands in
    // its place.
    std::string noBestFit;  // under WC_NO_BEST_FIT_CHARS
    BOOL usedDefault;       // without flags
};

// ASCII is itself in every code page (932's 0x5C is the backslash, as on
// Windows, and its controls are not rotated as in IBM's tables). Best fit
// never counts as the default character.
const ToNarrowRow kToNarrow[] = {
    {"Ascii1252", 1252, u"C:\\a \"b\"\x1A\x7F", "C:\\a \"b\"\x1A\x7F", "C:\\a \"b\"\x1A\x7F", FALSE},
    {"FullwidthQuote1252", 1252, u"\uFF02", "\"", "?", FALSE},
    {"FullwidthBackslash1252", 1252, u"\uFF3C", "\\", "?", FALSE},
    {"FullwidthLetter1252", 1252, u"\uFF21", "A", "?", FALSE},
    {"Unmappable1252", 1252, u"\u0E01", "?", "?", TRUE},
    {"FullwidthQuote1250", 1250, u"\uFF02\u0141", "\"\xA3", "?\xA3", FALSE},
    {"FullwidthBackslash1251", 1251, u"\uFF3C\u0416", "\\\xC6", "?\xC6", FALSE},
    {"FullwidthQuote1254", 1254, u"\uFF02\u0130", "\"\xDD", "?\xDD", FALSE},
    {"Ascii932", 932, u"\\~\x1A\x1C\x7F", "\\~\x1A\x1C\x7F", "\\~\x1A\x1C\x7F", FALSE},
    {"FullwidthQuote932", 932, u"\uFF02\uFF3C", "\xFA\x57\x81\x5F", "\xFA\x57\x81\x5F", FALSE},
    {"YenIsBackslash932", 932, u"\u00A5", "\\", "?", FALSE},
    {"OverlineIsTilde932", 932, u"\u203E", "~", "?", FALSE},
    {"Unmappable932", 932, u"\u0E01", "?", "?", TRUE},
    {"Kanji932", 932, u"\u65E5\u672C", "\x93\xFA\x96\x7B", "\x93\xFA\x96\x7B", FALSE},
    {"Hanzi936", 936, u"\u4E2D\u6587\uFF02", "\xD6\xD0\xCE\xC4\xA3\xA2", "\xD6\xD0\xCE\xC4\xA3\xA2", FALSE},
    {"Hangul949", 949, u"\uD55C\uAD6D", "\xC7\xD1\xB1\xB9", "\xC7\xD1\xB1\xB9", FALSE},
    {"WonIsBackslash949", 949, u"\u20A9", "\\", "?", FALSE},
    {"Hanzi950", 950, u"\u4E2D\u6587\uFF3C", "\xA4\xA4\xA4\xE5\xA2\x40", "\xA4\xA4\xA4\xE5\xA2\x40", FALSE},
    {"SurrogatePairIsOneDefault932", 932, u"a\xD83D\xDE00", "a?", "a?", TRUE},
    {"LoneSurrogateIsDefault936", 936, u"a\xD800z", "a?z", "a?z", TRUE},
};

// Each row runs twice, with best fit allowed and then refused, against the same text.
TEST_F(CodePages, ToNarrowPerCodePageWithAndWithoutBestFit) {
    for (const auto& row : kToNarrow) {
        SCOPED_TRACE(row.name);
        // 7 is neither TRUE nor FALSE, so a call that never writes the flag fails the check below.
        BOOL used = 7;
        EXPECT_EQ(Hex(row.bestFit), Hex(Narrow(row.codePage, 0, row.text, nullptr, &used)));
        EXPECT_EQ(row.usedDefault, used);
        used = 7;
        EXPECT_EQ(Hex(row.noBestFit), Hex(Narrow(row.codePage, WC_NO_BEST_FIT_CHARS, row.text, nullptr, &used)));
        // The flag under refusal is derived, not stored. FullwidthQuote1252 gives a quote or "?",
        // so the texts differ and TRUE is expected. Unmappable1252 gives "?" both times, but
        // usedDefault already says TRUE. Ascii1252 has neither and expects FALSE.
        EXPECT_EQ(row.noBestFit != row.bestFit || row.usedDefault ? TRUE : FALSE, used);
    }
}

struct ToWideRow {
    const char* name;
    UINT codePage;
    std::string bytes;
    std::u16string expected;  // without flags
    bool invalid;             // refused under MB_ERR_INVALID_CHARS
};

// In BadTrailByte932 only the lead byte 81 becomes U+FFFD; the space after it cannot be a trail
// byte and survives. In TrailByteIsBackslash932 the 5C belongs to the character and must not come
// out as a backslash.
const ToWideRow kToWide[] = {
    {"C1Bytes1252", 1252, "\x80\x81\x9F", u"\u20AC\u0081\u0178", false},
    {"Letters1250", 1250, "\xA3\xF3\x64\x9F", u"\u0141\u00F3d\u017A", false},
    {"Letters1254", 1254, "\xF0\xFD\xFE", u"\u011F\u0131\u015F", false},
    {"BackslashAndControls932", 932, "\\\x1A\x1C\x7F", u"\\\x1A\x1C\x7F", false},
    {"TrailByteIsBackslash932", 932, "\x95\x5C", u"\u8868", false},
    {"HalfwidthKatakana932", 932, "\xB1", u"\uFF71", false},
    {"BadTrailByte932", 932, "\x81 a", u"\uFFFD a", true},
    {"LeadByteAtTheEnd936", 936, "a\xD6", u"a\uFFFD", true},
    {"Hangul949", 949, "\xC7\xD1", u"\uD55C", false},
    {"Hanzi950", 950, "\xA4\xA4", u"\u4E2D", false},
};

TEST_F(CodePages, ToWidePerCodePageAndInvalidInput) {
    for (const auto& row : kToWide) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, Wide(row.codePage, 0, row.bytes));
        // Room for 16 units is more than any row needs; a longer row needs a larger buffer, or the
        // strict call fails for lack of space.
        WCHAR out[16];
        std::fill(std::begin(out), std::end(out), u'#');
        // Cleared so that the error read below can only come from the strict call.
        SetLastError(0);
        const int strict = MultiByteToWideChar(row.codePage, MB_ERR_INVALID_CHARS, row.bytes.data(),
                                               static_cast<int>(row.bytes.size()), out, 16);
        if (row.invalid) {
            EXPECT_EQ(0, strict);
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
        } else {
            EXPECT_EQ(static_cast<int>(row.expected.size()), strict);
            EXPECT_EQ(row.expected, std::u16string(out, out + (strict > 0 ? strict : 0)));
        }
    }
}

// Names as users give them, there and back again unchanged.
TEST_F(CodePages, CjkAndCyrillicRoundTrips) {
    // The 932 name ends its stem in U+8868, whose second byte is 5C, so it also checks that such a
    // byte is kept apart from the real backslashes.
    struct {
        UINT codePage;
        std::u16string text;
    } const cases[] = {
        {932, u"C:\\\u30E6\u30FC\u30B6\u30FC\\\u65E5\u672C\u8A9E\u306E\u8868.txt"},
        {936, u"D:\\\u6587\u6863\\\u62A5\u544A \u7B2C\u4E00\u7248.doc"},
        {949, u"C:\\\uBB38\uC11C\\\uBCF4\uACE0\uC11C.hwp"},
        {950, u"C:\\\u6587\u4EF6\\\u5831\u544A.doc"},
        {1251, u"C:\\\u0414\u043E\u043A\u0443\u043C\u0435\u043D\u0442\u044B\\\u041F\u0440\u0438\u0432\u0435\u0442 "
               u"\u043C\u0438\u0440.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        BOOL used = 7;
        // Refusing best fit makes a merely similar character count as a default, so the flag
        // catches it too.
        const std::string narrow = Narrow(c.codePage, WC_NO_BEST_FIT_CHARS, c.text, nullptr, &used);
        EXPECT_FALSE(used);
        // At least one byte per UTF-16 unit; in the single-byte page 1251 the two sizes are equal.
        EXPECT_GT(narrow.size(), c.text.size() - 1) << "every character held";
        EXPECT_EQ(c.text, Wide(c.codePage, MB_ERR_INVALID_CHARS, narrow));
    }
}

TEST_F(CodePages, DefaultCharacterIsTheOneGivenAndReported) {
    struct {
        const char* name;
        UINT codePage;
        DWORD flags;
        std::u16string text;
        // A pointer to the character's bytes, since in a double-byte page the default may itself
        // take two, as 81 48 does in 932.
        const char* defaultChar;
        std::string expected;
        BOOL used;
    } const cases[] = {
        {"single byte", 1251, 0, u"a\u0E01b", "*", "a*b", TRUE},
        {"a double-byte default", 932, 0, u"\u0E01", "\x81\x48", "\x81\x48", TRUE},
        {"a single byte default in a double-byte page", 936, 0, u"\u0E01x", "_", "_x", TRUE},
        {"given but not needed", 949, 0, u"ab", "*", "ab", FALSE},
        {"best fit is no default", 1252, 0, u"\uFF02", "*", "\"", FALSE},
        {"refused best fit takes it", 1252, WC_NO_BEST_FIT_CHARS, u"\uFF02", "*", "*", TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BOOL used = 7;
        EXPECT_EQ(Hex(c.expected), Hex(Narrow(c.codePage, c.flags, c.text, c.defaultChar, &used)));
        EXPECT_EQ(c.used, used);
        // Without the report the text is the same.
        EXPECT_EQ(Hex(c.expected), Hex(Narrow(c.codePage, c.flags, c.text, c.defaultChar, nullptr)));
    }
}

TEST_F(CodePages, FlagsAndSizesAsDocumented) {
    char narrow[8];
    std::fill(std::begin(narrow), std::end(narrow), '#');
    SetLastError(0);
    // Two bytes do not fit one: nothing half-written is answered.
    EXPECT_EQ(0, WideCharToMultiByte(932, 0, u"\u65E5", 1, narrow, 1, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(4, WideCharToMultiByte(936, 0, u"\u4E2D\u6587", 2, nullptr, 0, nullptr, nullptr)) << "bytes counted";
    SetLastError(0);
    EXPECT_EQ(0, WideCharToMultiByte(949, WC_ERR_INVALID_CHARS, u"a", 1, narrow, 8, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError()) << "WC_ERR_INVALID_CHARS is UTF-8's";
    SetLastError(0);
    WCHAR wide[8];
    // The two flags contradict each other, so the call is refused before the text matters.
    EXPECT_EQ(0, MultiByteToWideChar(950, MB_PRECOMPOSED | MB_COMPOSITE, "a", 1, wide, 8));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
    // A length of -1 means up to and including the NUL, which is why four bytes of text count as 3
    // units.
    EXPECT_EQ(3, MultiByteToWideChar(932, 0, "\x93\xFA\x96\x7B", -1, nullptr, 0)) << "two characters and the NUL";
}

// The system's code page can be chosen for a whole process, as a system
// locale chooses it: the setting QUVARO_ANSI_CODE_PAGE, read on first use.
// The test runs itself in a process of its own for each setting; there it
// only reports what it sees.
TEST(AnsiCodePageSetting, ChosenByTheEnvironment) {
    // The branch taken in the child process. Without it every child would start children of its
    // own, as the filter selects this same test.
    if (std::getenv("QV_TEST_REPORT_ACP") != nullptr) {
        char backslash[2] = {};
        WideCharToMultiByte(CP_ACP, 0, u"\\", 1, backslash, 1, nullptr, nullptr);
        char yen[2] = {};
        // The yen sign tells the pages apart: 932 fits it to 5C, 1251 has only the default 3F, and
        // 1252 holds it as A5.
        WideCharToMultiByte(CP_ACP, 0, u"\u00A5", 1, yen, 1, nullptr, nullptr);
        std::printf("acp=%u \\=%02X yen=%02X\n", GetACP(), static_cast<unsigned char>(backslash[0]),
                    static_cast<unsigned char>(yen[0]));
        return;
    }
    struct {
        const char* setting;
        const char* expected;
        bool warned;
    } const cases[] = {
        {"932", "acp=932 \\=5C yen=5C", false},
        {"1251", "acp=1251 \\=5C yen=3F", false},
        {"", "acp=1252 \\=5C yen=A5", false},
        {"437", "acp=1252 \\=5C yen=A5", true},
        {"12x", "acp=1252 \\=5C yen=A5", true},
    };
    // Resolved here because /proc/self names whichever process reads it, which inside the shell
    // would no longer be this one.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // The assignments stand before the command, so they reach only the child. Standard error
        // is merged into the output so that a warning written there is found too.
        const test_support::Output run = test_support::Shell(
            "QV_TEST_REPORT_ACP=1 QUVARO_ANSI_CODE_PAGE=" + test_support::Quoted(c.setting) + " " +
            test_support::Quoted(self) + " --gtest_filter=AnsiCodePageSetting.ChosenByTheEnvironment 2>&1");
        // Searched for rather than compared whole, because gtest prints its own lines around the
        // report.
        EXPECT_NE(run.text.find(c.expected), std::string::npos) << run.text;
        // Checked both ways: a refused setting such as 437 must warn as well as fall back to 1252,
        // and a served one must stay silent.
        EXPECT_EQ(c.warned, run.text.find("is not a code page the stand-in serves") != std::string::npos) << run.text;
    }
}

}  // namespace
