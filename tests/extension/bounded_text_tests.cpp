/*
 * Runs the text helpers for appending, formatting, stripping a backslash and judging paths against
 * tables of inputs and exact results. For appending and formatting, a destination is filled with a
 * marker unit, handed to the helper together with a stated capacity, and then compared unit by
 * unit, so a wrong result and a write too far both fail. Truncation and refusal are told apart: a
 * text that is cut leaves its fitting part behind with one error code, while bad input gives
 * E_INVALIDARG and leaves the destination as it was. Each test builds its own buffer, and the
 * tests share only constants.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "extension/bounded_text.h"
#include "extension/scan_menu_ext.h"

namespace {

// The result expected when the text did not fit. It is a failure code, yet the destination must
// then hold the part that fits, with its terminator.
const HRESULT Cut = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
// Case texts should not contain this unit: a stray write of the same value would go unnoticed.
constexpr char16_t Untouched = u'#';

// A destination holding `initial` and its terminator, the rest of it marked,
// so any write past the new text's terminator shows.
std::vector<WCHAR> Buffer(const std::u16string& initial, size_t size = 300) {
    // `initial` must be shorter than `size`, because the terminator goes at index initial.size().
    // The terminator is placed whatever capacity a test states later, so a text of 5 units with
    // capacity 5 has its terminator at index 5, just outside what the callee may read.
    std::vector<WCHAR> buffer(size, Untouched);
    std::copy(initial.begin(), initial.end(), buffer.begin());
    buffer[initial.size()] = 0;
    return buffer;
}

// What a destination must hold afterwards: the text, its terminator, and
// every later unit as it was.
void ExpectHolds(const std::vector<WCHAR>& buffer, const std::u16string& text) {
    // Reading stops at the first terminator, so this compares the text alone; the loop below
    // covers what lies behind it.
    EXPECT_EQ(text, std::u16string(buffer.data()));
    for (size_t i = text.size() + 1; i < buffer.size(); ++i) {
        ASSERT_EQ(Untouched, buffer[i]) << "written at " << i;
    }
}

struct AppendCase {
    // Becomes the suffix of the generated test name, so it must be unique in its table and hold
    // only characters that GoogleTest accepts in names.
    const char* name;
    std::u16string initial;
    // The capacity told to the function, counted in units with the terminator. The real buffer has
    // 300 units whatever stands here, so a huge value such as 0x7FFFFFFF also proves that nothing
    // is filled or read up to the stated capacity.
    SIZE_T capacity;
    std::u16string source;
    HRESULT expected;
    std::u16string result;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // bytes of the structure.
    friend void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }
};

class AppendBoundedTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendBoundedTest, AppendsWithinCapacity) {
    const AppendCase& c = GetParam();
    auto buffer = Buffer(c.initial);
    EXPECT_EQ(c.expected, AppendBounded(buffer.data(), c.capacity, c.source.c_str()));
    ExpectHolds(buffer, c.result);
}

// Capacity 5 leaves room for four units and the terminator: "ab" and "cd" just fit, while "ab" and
// "cde" give "abcd" and Cut. A full destination still accepts an empty source, since nothing is
// lost. The limit lies between 0x7FFFFFFF, which is accepted, and 0x80000000, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendBoundedTest,
    ::testing::Values(AppendCase{"IntoEmpty", u"", 10, u"abc", S_OK, u"abc"},
                      AppendCase{"BehindText", u"ab", 10, u"cd", S_OK, u"abcd"},
                      AppendCase{"FillsToLastUnit", u"ab", 5, u"cd", S_OK, u"abcd"},
                      AppendCase{"OneTooLongLosesLast", u"ab", 5, u"cde", Cut, u"abcd"},
                      AppendCase{"MuchTooLong", u"", 4, u"abcdefgh", Cut, u"abc"},
                      AppendCase{"LongSourceEndsMidway", u"x", 20, u"abcdefg", S_OK, u"xabcdefg"},
                      AppendCase{"LongSourceFillsExactly", u"", 9, u"abcdefgh", S_OK, u"abcdefgh"},
                      AppendCase{"LongSourceOneOver", u"", 9, u"abcdefghi", Cut, u"abcdefgh"},
                      AppendCase{"LongSourceCutMidway", u"ab", 9, u"cdefghijklmn", Cut, u"abcdefgh"},
                      AppendCase{"FullStaysUnchanged", u"abcd", 5, u"x", Cut, u"abcd"},
                      AppendCase{"FullTakesEmptySource", u"abcd", 5, u"", S_OK, u"abcd"},
                      AppendCase{"CapacityOneHoldsOnlyTerminator", u"", 1, u"a", Cut, u""},
                      AppendCase{"LargestCapacity", u"ab", 0x7FFFFFFF, u"cd", S_OK, u"abcd"},
                      AppendCase{"CapacityZero", u"ab", 0, u"cd", E_INVALIDARG, u"ab"},
                      AppendCase{"CapacityPastLimit", u"ab", 0x80000000, u"cd", E_INVALIDARG, u"ab"},
                      AppendCase{"NoTerminatorWithinCapacity", u"abcde", 5, u"x", E_INVALIDARG, u"abcde"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendBoundedNull, RefusesNullPointers) {
    auto buffer = Buffer(u"ab");
    EXPECT_EQ(E_INVALIDARG, AppendBounded(nullptr, 10, W("x")));
    EXPECT_EQ(E_INVALIDARG, AppendBounded(buffer.data(), 10, nullptr));
    ExpectHolds(buffer, u"ab");
}

struct FormatCase {
    const char* name;
    std::u16string format;
    std::vector<std::u16string> arguments;
    SIZE_T capacity;
    HRESULT expected;
    std::u16string result;  // the destination afterwards; "" marked untouched below
    // Set for refusals: not even a terminator may be written. CapacityOne also has an empty result
    // but leaves this false, because there a terminator must be stored.
    bool untouched;
    friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

const std::u16string Folder = u"C:\\Program Files (x86)";
const std::u16string Relative = u"QUVARO\\QV\u0394RTP.exe";
// With its terminator this fills 260 units exactly, so one more literal character is enough to
// cause a cut.
const std::u16string Long259(259, u'a');

class FormatBoundedTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatBoundedTest, FormatsWithinCapacity) {
    const FormatCase& c = GetParam();
    auto buffer = Buffer(u"", 600);
    buffer[0] = Untouched;  // so an untouched destination is told from an empty result
    std::vector<const WCHAR*> arguments;
    // The pointers borrow from the case's strings, which outlive the call.
    for (const auto& argument : c.arguments) arguments.push_back(argument.c_str());
    EXPECT_EQ(c.expected,
              FormatBoundedList(buffer.data(), c.capacity, c.format.c_str(), arguments.data(), arguments.size()));
    if (c.untouched) {
        // A refused format must be found faulty before the first unit is stored: "ab%" may not
        // leave "ab" behind, and "%s%s" with one argument may not leave that argument.
        for (WCHAR unit : buffer) ASSERT_EQ(Untouched, unit);
    } else {
        ExpectHolds(buffer, c.result);
    }
}

// CutInsideLiteral has room for four units, so "abc" and the X of the argument remain. "%%" takes
// no argument, and the number of arguments must match the "%s" directives exactly, with neither
// too few nor too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatBoundedTest,
    ::testing::Values(
        FormatCase{"JoinsFolderAndPath", u"%s\\%s", {Folder, Relative}, 260, S_OK, Folder + u"\\" + Relative, false},
        FormatCase{"FillsToLastUnit", u"%s", {Long259}, 260, S_OK, Long259, false},
        FormatCase{"OneTooLongKeepsFirst", u"%sb", {Long259}, 260, Cut, Long259, false},
        FormatCase{"CutInsideLiteral", u"abc%sdef", {u"XY"}, 5, Cut, u"abcX", false},
        FormatCase{"CapacityOne", u"%s", {u"a"}, 1, Cut, u"", false},
        FormatCase{"EmptyArgument", u"[%s]", {u""}, 10, S_OK, u"[]", false},
        FormatCase{"PercentSign", u"100%%", {}, 10, S_OK, u"100%", false},
        FormatCase{"CapacityZero", u"%s", {u"a"}, 0, E_INVALIDARG, u"", true},
        FormatCase{"CapacityPastLimit", u"%s", {u"a"}, 0x80000000, E_INVALIDARG, u"", true},
        FormatCase{"UnknownDirective", u"%d", {u"a"}, 10, E_INVALIDARG, u"", true},
        FormatCase{"TrailingPercent", u"ab%", {}, 10, E_INVALIDARG, u"", true},
        FormatCase{"TooFewArguments", u"%s%s", {u"a"}, 10, E_INVALIDARG, u"", true},
        FormatCase{"TooManyArguments", u"%s", {u"a", u"b"}, 10, E_INVALIDARG, u"", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatBoundedTemplate, TakesTextsAndRefusesNullOnes) {
    WCHAR buffer[16];
    // A typed null pointer passes as a text argument, which a bare nullptr, having a type of its
    // own, would not.
    const WCHAR* nothing = nullptr;
    EXPECT_EQ(S_OK, FormatBounded(buffer, 16, W("%s-%s"), W("ab"), W("cd")));
    EXPECT_EQ(u"ab-cd", std::u16string(buffer));
    EXPECT_EQ(E_INVALIDARG, FormatBounded(buffer, 16, W("%s"), nothing));
    // The text of the earlier successful call must survive the refusal.
    EXPECT_EQ(u"ab-cd", std::u16string(buffer));
    EXPECT_EQ(E_INVALIDARG, FormatBounded(nullptr, 16, W("x")));
}

struct StripCase {
    const char* name;
    std::u16string path;
    BOOL expected;
    std::u16string result;
    friend void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }
};

class StripTrailingBackslashTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTrailingBackslashTest, RemovesOneBackslash) {
    const StripCase& c = GetParam();
    auto buffer = Buffer(c.path);
    // Compared with TRUE itself, so another nonzero value would fail.
    EXPECT_EQ(c.expected, StripTrailingBackslash(buffer.data()));
    EXPECT_EQ(c.result, std::u16string(buffer.data()));
}

// At most one backslash goes per call, even if that leaves a bare "D:" or an empty text.
// LongestPath has 259 units, which with the terminator makes 260.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripTrailingBackslashTest,
    ::testing::Values(StripCase{"DriveRoot", u"D:\\", TRUE, u"D:"},
                      StripCase{"OnlyOneOfTwo", u"C:\\dir\\\\", TRUE, u"C:\\dir\\"},
                      StripCase{"SingleBackslash", u"\\", TRUE, u""},
                      StripCase{"NoBackslash", u"C:\\Program Files (x86)", FALSE, u"C:\\Program Files (x86)"},
                      StripCase{"Empty", u"", FALSE, u""},
                      StripCase{"LongestPath", std::u16string(258, u'a') + u"\\", TRUE, std::u16string(258, u'a')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StripTrailingBackslashLimits, LeavesUnterminatedAndNullAlone) {
    // 260 units without a terminator among them, the last a backslash.
    auto buffer = Buffer(std::u16string(259, u'a') + u"\\");
    // The terminator stands at index 260, one past the 260 units that may be searched, so the
    // backslash at index 259 must not count as trailing.
    EXPECT_EQ(FALSE, StripTrailingBackslash(buffer.data()));
    EXPECT_EQ(u'\\', buffer[259]);
    EXPECT_EQ(FALSE, StripTrailingBackslash(nullptr));
}

struct QualifiedCase {
    std::u16string path;
    bool expected;
};

TEST(IsFullyQualifiedPath, NamesItsOwnRoot) {
    // A drive needs a letter, a colon and a backslash, so "C:" and "1:\x" fail. Two leading
    // backslashes must be followed by something other than a third or the end.
    const QualifiedCase cases[] = {
        {u"C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe", true},
        {u"z:\\", true},
        {u"\\\\server\\share\\QUVARO\\QV\u0394RTP.exe", true},
        {u"\\\\?\\C:\\long", true},
        {u"\\QUVARO\\QV\u0394RTP.exe", false},  // rooted on the current drive
        {u"C:QUVARO\\QV\u0394RTP.exe", false},  // relative to C:'s current folder
        {u"C:", false},
        {u"QUVARO\\QV\u0394RTP.exe", false},
        {u"1:\\x", false},
        {u"\\\\", false},
        {u"\\\\\\x", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        // The narrowing keeps only one byte of each unit, which is enough for a failure message;
        // the check itself uses the full text.
        EXPECT_EQ(c.expected, IsFullyQualifiedPath(c.path.c_str())) << std::string(c.path.begin(), c.path.end());
    }
    EXPECT_FALSE(IsFullyQualifiedPath(nullptr));
}

}  // namespace
