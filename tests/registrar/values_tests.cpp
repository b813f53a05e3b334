// The value writer: one assignment ("=", a type letter, the value text)
// converted and written as one registry value, with the byte layout of each
// type, its failures leaving the old value, and the inline/heap areas.
#include <gtest/gtest.h>

#include <string>

#include "registrar/key_handle.h"
#include "registrar/script_parser.h"
#include "tests/registrar/registry_fixture.h"
#include "tests/registrar/walk_driver.h"

namespace qvtest {
namespace {

constexpr char kOldValue[] = "\"V\"=\"old\"\n";

struct ValueCase {
    const char* Name;
    std::u16string Assignment;  // what follows the "=" token
    HRESULT Result;
    std::string Value;  // the dump line of "V" afterwards
};

std::ostream& operator<<(std::ostream& out, const ValueCase& c) {
    return out << c.Name;
}

class WriteValueTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SeedKey(HKEY_CURRENT_USER, u"T", {{u"V", u"old"}});
        ASSERT_EQ(ERROR_SUCCESS, Key.OpenKey(HKEY_CURRENT_USER, u"T", kKeyReadWrite));
    }
    void TearDown() override {
        Key.CloseKey();
        RegistryTest::TearDown();
    }

    // Writes "V" (or the default value, for a null name) from the text after
    // the "=" token; the token buffer afterwards goes to Token.
    HRESULT Write(const std::u16string& assignment, const WCHAR* name = u"V") {
        ScriptCursor cursor(assignment);
        std::u16string token(kTokenBufferSize, u'\0');
        token[0] = u'=';
        const HRESULT hr = cursor.Get().WriteValue(Key, name, token.data());
        Token = token.c_str();
        Rest = cursor.Rest();
        return hr;
    }

    std::string Values() { return DumpTree(HKEY_CURRENT_USER, u"T"); }

    CKeyHandle Key;
    std::u16string Token;
    std::u16string Rest;
};

class ValueLayoutTest : public WriteValueTest, public ::testing::WithParamInterface<ValueCase> {};

// Every case is followed by the token "next": a success leaves it in the
// token buffer and the position after it; a failure leaves the "=" there and
// the old value in place.
TEST_P(ValueLayoutTest, WritesTheTypeAndBytesOrLeavesTheOldValue) {
    const ValueCase& c = GetParam();
    EXPECT_EQ(c.Result, Write(c.Assignment + u" next rest"));
    EXPECT_EQ("[HKCU\\T]\n" + c.Value, Values());
    if (SUCCEEDED(c.Result)) {
        EXPECT_EQ(u"next", Token);
        EXPECT_EQ(u" rest", Rest);
    } else {
        EXPECT_EQ(u"=", Token);
    }
}

// The "D" failures answer whatever the platform's conversion answers.
HRESULT ConversionFailure(const char16_t* text) {
    std::u16string copy(text);
    ULONG number = 0;
    return VarUI4FromStr(copy.data(), 0, 0, &number);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ValueLayoutTest,
    ::testing::Values(
        // "S": the text and its NUL
        ValueCase{"EmptyString", u" s ''", S_OK, "\"V\"=\"\"\n"},
        ValueCase{"UpperS", u" S 'x y'", S_OK, "\"V\"=\"x y\"\n"},
        ValueCase{"UnquotedText", u" s text", S_OK, "\"V\"=\"text\"\n"},
        ValueCase{"SzIsNoLetter", u" sz 'x'", DISP_E_EXCEPTION, kOldValue},
        ValueCase{"EmptyLetter", u" '' 'x'", DISP_E_EXCEPTION, kOldValue},
        ValueCase{"DwordIsNoLetter", u" dword '1'", DISP_E_EXCEPTION, kOldValue},
        // "D": four bytes, little-endian, replacing a string
        ValueCase{"Number", u" d '42'", S_OK, "\"V\"=dword:0000002a\n"},
        ValueCase{"LargestNumber", u" D '4294967295'", S_OK, "\"V\"=dword:ffffffff\n"},
        ValueCase{"NotANumber", u" d 'x'", ConversionFailure(u"x"), kOldValue},
        ValueCase{"TooLarge", u" d '4294967296'", ConversionFailure(u"4294967296"), kOldValue},
        ValueCase{"EmptyNumber", u" d ''", ConversionFailure(u""), kOldValue},
        // "B": two digits a byte, other characters count as 0
        ValueCase{"EmptyBinary", u" b ''", S_OK, "\"V\"=hex:\n"},
        ValueCase{"OddBinary", u" b 'abc'", E_FAIL, kOldValue},
        ValueCase{"MixedCaseDigits", u" B '0aFf'", S_OK, "\"V\"=hex:0a,ff\n"},
        ValueCase{"NoDigits", u" b 'zz'", S_OK, "\"V\"=hex:00\n"},
        ValueCase{"HalfADigit", u" b 'g1'", S_OK, "\"V\"=hex:01\n"},
        // "M": strings separated by a backslash and zero, ended by two NULs
        ValueCase{"TwoStrings", u" m 'one\\0two'", S_OK,
                  "\"V\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\n"},
        ValueCase{"TrailingSeparator", u" m 'a\\0'", S_OK, "\"V\"=hex(7):61,00,00,00,00,00\n"},
        ValueCase{"OneString", u" M 'a'", S_OK, "\"V\"=hex(7):61,00,00,00,00,00\n"},
        ValueCase{"LeadingSeparator", u" m '\\0a'", S_OK, "\"V\"=hex(7):00,00\n"},
        ValueCase{"EmptyElementEndsTheList", u" m 'a\\0\\0b'", S_OK, "\"V\"=hex(7):61,00,00,00,00,00\n"},
        ValueCase{"EmptyList", u" m ''", S_OK, "\"V\"=hex(7):00,00\n"},
        ValueCase{"BackslashKept", u" m 'a\\b'", S_OK, "\"V\"=hex(7):61,00,5c,00,62,00,00,00,00,00\n"},
        // the letter or the text cannot be read
        ValueCase{"UnterminatedText", u" s 'x", DISP_E_EXCEPTION, kOldValue}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WriteValueTest, ANullNameWritesTheDefaultValue) {
    EXPECT_EQ(S_OK, Write(u"s 'default' }", nullptr));
    EXPECT_EQ(u"}", Token);
    EXPECT_EQ("[HKCU\\T]\n@=\"default\"\n\"V\"=\"old\"\n", Values());
}

TEST_F(WriteValueTest, ATextEndingTheScriptIsRefused) {
    EXPECT_EQ(DISP_E_EXCEPTION, Write(u" s"));
    EXPECT_EQ(DISP_E_EXCEPTION, Write(u"  \r\n"));
    EXPECT_EQ(u"=", Token);
    EXPECT_EQ("[HKCU\\T]\n" + std::string(kOldValue), Values());
}

// The value is written before the token after it is read.
TEST_F(WriteValueTest, ANextTokenThatCannotBeReadFailsAfterTheWrite) {
    EXPECT_EQ(DISP_E_EXCEPTION, Write(u" s 'new'"));
    EXPECT_EQ("[HKCU\\T]\n\"V\"=\"new\"\n", Values());
}

TEST_F(WriteValueTest, AFailedRegistryWriteAnswersItsCode) {
    QvTestFailRegistryCall(1, "RegSetValueExW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Write(u" s 'new' next"));
    EXPECT_EQ(u"=", Token);
    EXPECT_EQ("[HKCU\\T]\n" + std::string(kOldValue), Values());
}

TEST_F(WriteValueTest, AReadOnlyKeyAnswersAccessDenied) {
    CKeyHandle readOnly;
    ASSERT_EQ(ERROR_SUCCESS, readOnly.OpenKey(HKEY_CURRENT_USER, u"T", KEY_READ));
    ScriptCursor cursor(u" s 'new' next");
    std::u16string token(kTokenBufferSize, u'\0');
    token[0] = u'=';
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), cursor.Get().WriteValue(readOnly, u"V", token.data()));
    EXPECT_EQ("[HKCU\\T]\n" + std::string(kOldValue), Values());
}

// Conversions of up to 256 bytes use the writer's inline area, so no
// allocation can fail them; longer ones take heap memory, and its failure
// answers the type's code with the old value in place.
struct AreaCase {
    const char* Name;
    char16_t Letter;
    size_t Units;  // of the value text
    bool Heap;
    HRESULT HeapFailure;
};

std::ostream& operator<<(std::ostream& out, const AreaCase& c) {
    return out << c.Name;
}

class ConversionAreaTest : public WriteValueTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(ConversionAreaTest, OnlyConversionsOverTheInlineAreaAllocate) {
    const AreaCase& c = GetParam();
    // Binary: "ab" repeated; list: "x" repeated (one string).
    std::u16string text;
    for (size_t i = 0; i < c.Units; ++i) text += c.Letter == u'b' ? (i % 2 == 0 ? u'a' : u'b') : u'x';
    const std::u16string assignment = std::u16string(u" ") + c.Letter + u" '" + text + u"' next";

    const ULONG before = QvTestTaskAllocationCalls();
    ASSERT_EQ(S_OK, Write(assignment));
    EXPECT_EQ(c.Heap ? 1u : 0u, QvTestTaskAllocationCalls() - before);
    std::string expected = c.Letter == u'b' ? "\"V\"=hex:" : "\"V\"=hex(7):";
    const size_t bytes = c.Letter == u'b' ? c.Units / 2 : (c.Units + 2) * 2;
    for (size_t i = 0; i < bytes; ++i) {
        if (c.Letter == u'b') {
            expected += i == 0 ? "ab" : ",ab";
        } else {
            expected += i == 0 ? "" : ",";
            expected += i < c.Units * 2 ? (i % 2 == 0 ? "78" : "00") : "00";
        }
    }
    EXPECT_EQ("[HKCU\\T]\n" + expected + "\n", Values());

    // Put the old value back and fail the next allocation.
    SeedValue(HKEY_CURRENT_USER, u"T", u"V", REG_SZ, u"old", 8);
    QvTestFailTaskAllocation(1);
    EXPECT_EQ(c.Heap ? c.HeapFailure : S_OK, Write(assignment));
    if (c.Heap) {
        EXPECT_EQ("[HKCU\\T]\n" + std::string(kOldValue), Values());
        EXPECT_EQ(u"=", Token);
    } else {
        EXPECT_EQ("[HKCU\\T]\n" + expected + "\n", Values());
    }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ConversionAreaTest,
                         ::testing::Values(AreaCase{"Binary256Bytes", u'b', 512, false, S_OK},
                                           AreaCase{"Binary257Bytes", u'b', 514, true, E_FAIL},
                                           AreaCase{"List256Bytes", u'm', 126, false, S_OK},
                                           AreaCase{"List258Bytes", u'm', 127, true, E_OUTOFMEMORY},
                                           AreaCase{"LongestList", u'm', 4094, true, E_OUTOFMEMORY}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ValueTypeFromLetterTest, AcceptsTheFourLettersInEitherCaseAndNothingElse) {
    struct {
        const WCHAR* Letter;
        BOOL Found;
        WORD Tag;
    } const cases[] = {
        {u"s", TRUE, VT_BSTR},
        {u"S", TRUE, VT_BSTR},
        {u"m", TRUE, VT_BYREF | VT_BSTR},
        {u"M", TRUE, VT_BYREF | VT_BSTR},
        {u"d", TRUE, VT_UI4},
        {u"D", TRUE, VT_UI4},
        {u"b", TRUE, VT_UI1},
        {u"B", TRUE, VT_UI1},
        {u"sz", FALSE, 0},
        {u"", FALSE, 0},
        {u"x", FALSE, 0},
        {u"dword", FALSE, 0},
    };
    for (const auto& c : cases) {
        WORD tag = 0xFFFF;
        EXPECT_EQ(c.Found, CScriptParser::ValueTypeFromLetter(c.Letter, &tag)) << Utf8(c.Letter);
        if (c.Found) {
            EXPECT_EQ(c.Tag, tag) << Utf8(c.Letter);
        }
    }
}

}  // namespace
}  // namespace qvtest
