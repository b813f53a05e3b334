// l-string functions, the character step and the number parser.
#include <gtest/gtest.h>

#include <string>

#include "platform/test_control.h"

namespace {

// Checks lstrcpyn, lstrcmp, lstrcmpi, lstrlen, CharNextW and VarUI4FromStr against tables of texts
// and results, with null pointers, tiny bounds and overflow among them. The copy test sends every
// row through the narrow and the wide function, into buffers filled with '#', so it sees both what
// was written and what was left alone. The parser's rows form a parameterized suite, so each text
// passes or fails as a test of its own. The tests share no state and may run in any order.
TEST(BoundedCopy, CopiesAtMostOneLessThanTheBoundAndTerminates) {
    struct {
        const char* text;
        int bound;
        const char* expected;  // nullptr: nothing written
    } const cases[] = {
        {"Scan file(s)", 64, "Scan file(s)"},
        {"Scan", 5, "Scan"},  // exactly fits with its terminator
        {"Scan", 4, "Sca"},
        {"Scan", 1, ""},
        {"Scan", 0, nullptr},
        {"Scan", -3, nullptr},
        {"", 8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " bound " + std::to_string(c.bound));
        char narrow[16];
        // string::copy adds no terminator, so all sixteen places hold '#' and any NUL found later
        // was written by the call.
        std::string(16, '#').copy(narrow, 16);
        EXPECT_EQ(lstrcpynA(narrow, c.text, c.bound), narrow);

        // Widening unit by unit is correct because the texts in the table are plain ASCII.
        std::u16string wideText(c.text, c.text + std::char_traits<char>::length(c.text));
        WCHAR wide[16];
        std::u16string(16, u'#').copy(wide, 16);
        EXPECT_EQ(lstrcpynW(wide, wideText.c_str(), c.bound), wide);

        // Includes the terminator when something is written and is empty when nothing is. "Scan"
        // with bound 4 expects 'S', 'c', 'a' and NUL, and the other 12 places must still be '#'.
        const std::string expected = c.expected ? std::string(c.expected) + '\0' : std::string();
        const std::string narrowOut(narrow, 16);
        EXPECT_EQ(narrowOut.substr(0, expected.size()), expected);
        EXPECT_EQ(narrowOut.substr(expected.size()), std::string(16 - expected.size(), '#'));
        const std::u16string wideOut(wide, 16);
        EXPECT_EQ(wideOut.substr(0, expected.size()), std::u16string(expected.begin(), expected.end()));
        EXPECT_EQ(wideOut.substr(expected.size()), std::u16string(16 - expected.size(), u'#'));
    }
}

TEST(BoundedCopy, NullPointersAnswerNull) {
    WCHAR wide[4] = {u'#'};
    EXPECT_EQ(lstrcpynW(nullptr, u"abc", 4), nullptr);
    EXPECT_EQ(lstrcpynW(wide, nullptr, 4), nullptr);
    EXPECT_EQ(lstrcpynA(nullptr, "abc", 4), nullptr);
}

// Results are exactly -1, 0 or 1. The exact comparison goes by code unit: 'H' is 0x48 and 'h'
// 0x68, so "HKCR" sorts before "hkcr". Null equals null and sorts before the empty string.
TEST(Compare, CaseInsensitiveAndOrdinalResults) {
    struct {
        const char16_t* a;
        const char16_t* b;
        int ignoringCase;
        int exact;
    } const cases[] = {
        {u"HKCR", u"hkcr", 0, -1},
        {u"ForceRemove", u"FORCEREMOVE", 0, 1},
        {u"\u00E9t\u00E9", u"\u00C9T\u00C9", 0, 1},  // Latin-1 letters fold
        {u"\u0436", u"\u0416", 0, 1},                // Cyrillic folds
        {u"abc", u"abd", -1, -1},
        {u"abcd", u"abc", 1, 1},
        {u"", u"a", -1, -1},
        {u"same", u"same", 0, 0},
        {nullptr, u"", -1, -1},
        {u"", nullptr, 1, 1},
        {nullptr, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        // The message shows the first unit only, which can be read even for an empty text, where
        // it is the terminator.
        EXPECT_EQ(lstrcmpiW(c.a, c.b), c.ignoringCase) << (c.a ? std::string(c.a, c.a + 1) : "null");
        EXPECT_EQ(lstrcmpW(c.a, c.b), c.exact) << (c.a ? std::string(c.a, c.a + 1) : "null");
    }
}

TEST(Length, CountsUnitsAndNullIsZero) {
    EXPECT_EQ(lstrlenW(u"Scan With Quvaro"), 16);
    // One character outside the basic plane, but lengths count UTF-16 units, so 2.
    EXPECT_EQ(lstrlenW(u"\xD83D\xDE00"), 2);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenA("QuvaroExt"), 9);
    EXPECT_EQ(lstrlenA(nullptr), 0);
}

// A step takes one character, a surrogate pair counting as one, and then the combining marks that
// follow it. The closing 'x' in most rows proves that the step stops at the next ordinary
// character. At the terminator the step is 0, so a loop that moves by CharNextW must test for the
// end itself.
TEST(CharacterStep, StepsCoverPairsAndCombiningMarks) {
    struct {
        const char* name;
        std::u16string text;
        int step;
    } const cases[] = {
        {"plain", u"ab", 1},
        {"surrogate pair", u"\xD83D\xDE00x", 2},
        {"lone high surrogate", u"\xD83Dx", 1},
        {"base and two marks", u"e\u0301\u0302x", 3},
        {"each mark block", u"a\u036F\u1AB0\u1DFF\u20D0\uFE2Fx", 6},
        {"outside the mark blocks", u"a\u0370", 1},
        {"pair then mark", u"\xD83D\xDE00\u20DDx", 3},
        {"terminator stays", std::u16string(u"\0", 1), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CharNextW(c.text.c_str()) - c.text.c_str(), c.step) << c.name;
    }
}

struct NumberCase {
    const char16_t* text;
    HRESULT result;
    ULONG value;  // when the result is S_OK
};
// Prints the text under test, which serves as the row's name.
void PrintTo(const NumberCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::u16string(c.text)); }

class NumberFromText : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFromText, ResultAndValue) {
    const auto& c = GetParam();
    std::u16string text(c.text);
    // A marker that no row expects as its value, so a write during a failed parse shows up.
    ULONG out = 0xDEADBEEF;
    EXPECT_EQ(VarUI4FromStr(text.data(), 0, 0, &out), c.result);
    EXPECT_EQ(out, c.result == S_OK ? c.value : 0xDEADBEEF) << "the output is untouched on failure";
}

// Blanks around the number are skipped, and &H and &O, in either case, select hexadecimal and
// octal. 4294967295 is the largest value that fits, and one more overflows. "-0" is 0 but "-1" is
// an overflow, not a type mismatch, because it is a valid number outside the range. A prefix or
// sign without digits, a digit outside the base as in "&O8", and anything left after the number
// are mismatches.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFromText,
    ::testing::Values(NumberCase{u"0", S_OK, 0}, NumberCase{u"42", S_OK, 42}, NumberCase{u"  17\t ", S_OK, 17},
                      NumberCase{u"+5", S_OK, 5}, NumberCase{u"-0", S_OK, 0}, NumberCase{u"000123", S_OK, 123},
                      NumberCase{u"4294967295", S_OK, 4294967295u}, NumberCase{u"&H1F", S_OK, 0x1F},
                      NumberCase{u"&hffffffff", S_OK, 0xFFFFFFFF}, NumberCase{u"&O17", S_OK, 15},
                      NumberCase{u" &o777 ", S_OK, 0777}, NumberCase{u"4294967296", DISP_E_OVERFLOW, 0},
                      NumberCase{u"99999999999999999999999", DISP_E_OVERFLOW, 0},
                      NumberCase{u"&H100000000", DISP_E_OVERFLOW, 0}, NumberCase{u"-1", DISP_E_OVERFLOW, 0},
                      NumberCase{u"", DISP_E_TYPEMISMATCH, 0}, NumberCase{u"   ", DISP_E_TYPEMISMATCH, 0},
                      NumberCase{u"abc", DISP_E_TYPEMISMATCH, 0}, NumberCase{u"12ab", DISP_E_TYPEMISMATCH, 0},
                      NumberCase{u"1 2", DISP_E_TYPEMISMATCH, 0}, NumberCase{u"0x10", DISP_E_TYPEMISMATCH, 0},
                      NumberCase{u"&H", DISP_E_TYPEMISMATCH, 0}, NumberCase{u"&O8", DISP_E_TYPEMISMATCH, 0},
                      NumberCase{u"-", DISP_E_TYPEMISMATCH, 0}, NumberCase{u"+-1", DISP_E_TYPEMISMATCH, 0}));

TEST(NumberFromTextArguments, NullPointersAreInvalid) {
    ULONG out = 7;
    std::u16string text(u"1");
    EXPECT_EQ(VarUI4FromStr(nullptr, 0, 0, &out), E_INVALIDARG);
    EXPECT_EQ(VarUI4FromStr(text.data(), 0, 0, nullptr), E_INVALIDARG);
    // Still 7: the call with null text had a valid output pointer and did not write through it.
    EXPECT_EQ(out, 7u);
}

}  // namespace
