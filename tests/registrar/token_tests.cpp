// The token reader, blank skipping and the root-key names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/test_control.h"
#include "registrar/root_keys.h"
#include "registrar/script_parser.h"
#include "tests/registrar/registry_fixture.h"

namespace {

using qvtest::Utf8;

// Checks how script text is cut into tokens and how root-key names map to predefined handles. The
// token tests point a parser's Position at a text, call ReadToken or SkipBlanks, and look at what
// was read and where Position stands afterwards; a token ends right before the blank that follows
// it. Most cases sit in one table, run through ReadOne, while successive reads and blank skipping
// have tests of their own. The parser gets no registrar, and nothing here touches the registry, so
// no registry fixture is used.
struct TokenRead {
    HRESULT Result;
    std::u16string Token;
    std::u16string Rest;  // the text from the position on
};

// Reads one token from text. The buffer is filled with a marker first so a
// missing terminator shows.
TokenRead ReadOne(const std::u16string& text) {
    auto parser = std::make_unique<CScriptParser>(nullptr);
    // The parser only borrows the text, which must stay alive for as long as Position is read.
    parser->Position = text.c_str();
    std::u16string buffer(kTokenBufferSize, u'#');
    TokenRead read;
    read.Result = parser->ReadToken(buffer.data());
    // After a failed read the buffer is not looked at, as it may hold part of a token or only
    // markers.
    read.Token = SUCCEEDED(read.Result) ? std::u16string(buffer.c_str()) : std::u16string();
    read.Rest = parser->Position;
    return read;
}

struct TokenCase {
    // Also the test's name suffix, so it has to be unique in the table and made of letters, digits
    // and underscores.
    const char* Name;
    std::u16string Text;
    HRESULT Result;
    std::u16string Token;
    std::u16string Rest;
};
void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.Name; }

class TokenTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTable, ReadsOneToken) {
    const TokenCase& c = GetParam();
    TokenRead read = ReadOne(c.Text);
    EXPECT_EQ(c.Result, read.Result);
    // A failed read is held to its result alone; the empty Token and Rest of the failing cases are
    // placeholders that are never compared.
    if (SUCCEEDED(c.Result)) {
        EXPECT_EQ(Utf8(c.Token), Utf8(read.Token));
        EXPECT_EQ(Utf8(c.Rest), Utf8(read.Rest));
    }
}

// Both samples take two UTF-16 units, this one as two code points and the next as a surrogate
// pair. At the limit of 4094 units, 4092 + 2 still fits and 4093 + 2 does not.
const std::u16string kCombined = u"e\u0301";       // e with a combining acute
const std::u16string kSurrogates = u"\U0001F600";  // one character, two units

// Inside quotes two apostrophes yield one, so in 'abc'' the last two form such a pair and the
// quote stays open. The limit applies to the token, not the text read: an opening quote, 4093
// letters and three apostrophes are 4097 units of text but a token of 4094. A mark between two
// apostrophes goes with the first, so they still count as doubled and give a'b.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenTable,
    ::testing::Values(
        TokenCase{"Plain", u"abc def", S_OK, u"abc", u" def"},
        TokenCase{"BlanksOfEachKindBefore", u"\t\n\r abc", S_OK, u"abc", u""},
        TokenCase{"EndsAtEachBlank_Tab", u"a\tb", S_OK, u"a", u"\tb"},
        TokenCase{"EndsAtEachBlank_Lf", u"a\nb", S_OK, u"a", u"\nb"},
        TokenCase{"EndsAtEachBlank_Cr", u"a\rb", S_OK, u"a", u"\rb"},
        TokenCase{"OtherSpacesAreOrdinary", u"\va\f\u00A0b c", S_OK, u"\va\f\u00A0b", u" c"},
        TokenCase{"EndOfText", u"", DISP_E_EXCEPTION, u"", u""},
        TokenCase{"BlanksOnly", u" \t\r\n", DISP_E_EXCEPTION, u"", u""},
        TokenCase{"BracesAndEqualsGlued", u"a{b}=c'd e", S_OK, u"a{b}=c'd", u" e"},
        TokenCase{"BraceAlone", u"{ x", S_OK, u"{", u" x"},
        TokenCase{"QuotedKeepsEverything", u"'a b\r\n{}=%x%' y", S_OK, u"a b\r\n{}=%x%", u" y"},
        TokenCase{"DoubledApostrophe", u"'it''s'", S_OK, u"it's", u""},
        TokenCase{"OnlyDoubledApostrophes", u"''''", S_OK, u"'", u""},
        TokenCase{"EmptyQuotedBeforeBlank", u"'' x", S_OK, u"", u" x"},
        TokenCase{"EmptyQuotedAtEnd", u"''", S_OK, u"", u""},
        TokenCase{"NextTokenRightAfterQuote", u"'a'b", S_OK, u"a", u"b"},
        TokenCase{"QuoteInsideUnquoted", u"a'b c'", S_OK, u"a'b", u" c'"},
        TokenCase{"UnterminatedQuote", u"'abc", DISP_E_EXCEPTION, u"", u""},
        TokenCase{"UnterminatedAfterDoubled", u"'abc''", DISP_E_EXCEPTION, u"", u""},
        TokenCase{"MultiUnitCharacters", u"x" + kCombined + kSurrogates + u" y", S_OK, u"x" + kCombined + kSurrogates,
                  u" y"},
        TokenCase{"MultiUnitQuoted", u"'" + kCombined + u"''" + kSurrogates + u"'", S_OK,
                  kCombined + u"'" + kSurrogates, u""},
        // A step that begins at a blank or an apostrophe takes the combining
        // marks after it along, so they never reach a token.
        TokenCase{"MarkAfterBlankIsSkipped", u" \u0301x y", S_OK, u"x", u" y"},
        TokenCase{"MarkAfterOpeningQuote", u"'\u0301a' b", S_OK, u"a", u" b"},
        TokenCase{"MarkAfterClosingQuote", u"'a'\u0301 b", S_OK, u"a", u" b"},
        TokenCase{"MarkInsideDoubledApostrophe", u"'a'\u0301'b'", S_OK, u"a'b", u""},
        TokenCase{"NonAsciiAfterAscii", u"abc\u00E9d e", S_OK, u"abc\u00E9d", u" e"},
        TokenCase{"NonAsciiAfterAsciiQuoted", u"'ab\u00E9 c' d", S_OK, u"ab\u00E9 c", u" d"},
        TokenCase{"Longest", std::u16string(4094, u'a') + u" z", S_OK, std::u16string(4094, u'a'), u" z"},
        TokenCase{"OneTooLong", std::u16string(4095, u'a'), DISP_E_EXCEPTION, u"", u""},
        TokenCase{"LongestQuoted", u"'" + std::u16string(4094, u'a') + u"'", S_OK, std::u16string(4094, u'a'), u""},
        TokenCase{"OneTooLongQuoted", u"'" + std::u16string(4095, u'a') + u"'", DISP_E_EXCEPTION, u"", u""},
        TokenCase{"DoubledApostropheCountsOnce", u"'" + std::u16string(4093, u'a') + u"'''", S_OK,
                  std::u16string(4093, u'a') + u"'", u""},
        TokenCase{"DoubledApostropheOverLimit", u"'" + std::u16string(4094, u'a') + u"'''", DISP_E_EXCEPTION, u"", u""},
        // A character's every unit counts against the limit.
        TokenCase{"MultiUnitAtLimit", std::u16string(4092, u'a') + kCombined, S_OK,
                  std::u16string(4092, u'a') + kCombined, u""},
        TokenCase{"MultiUnitOverLimit", std::u16string(4093, u'a') + kSurrogates, DISP_E_EXCEPTION, u"", u""}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.Name); });

TEST(Tokens, SuccessiveTokensMoveForward) {
    std::u16string text = u" HKCR\r\n{ 'a b'=c }\t";
    auto parser = std::make_unique<CScriptParser>(nullptr);
    parser->Position = text.c_str();
    std::u16string buffer(kTokenBufferSize, u'\0');
    std::u16string seen;
    while (SUCCEEDED(parser->ReadToken(buffer.data()))) seen += u"[" + std::u16string(buffer.c_str()) + u"]";
    // A closing quote ends its token even with no blank after it, so 'a b'=c gives two tokens,
    // whereas an unquoted a=c would stay one.
    EXPECT_EQ("[HKCR][{][a b][=c][}]", Utf8(seen));
    // The loop stops on any failure. Position at the terminator shows that it was the end of the
    // text, with the trailing tab skipped, and not a fault halfway.
    EXPECT_EQ(u'\0', *parser->Position);
}

TEST(Tokens, SkipBlanksStopsAtTheFirstOtherCharacterOrTheEnd) {
    std::u16string text = u" \t\r\n\vx";
    CScriptParser parser(nullptr);
    parser.Position = text.c_str();
    parser.SkipBlanks();
    // Four blanks are passed and the vertical tab is not one of them, so Position stops at index 4
    // rather than at the x. The second call must not move it.
    EXPECT_EQ(text.c_str() + 4, parser.Position);
    parser.SkipBlanks();
    EXPECT_EQ(text.c_str() + 4, parser.Position);

    std::u16string blanks = u"\n \t";
    parser.Position = blanks.c_str();
    parser.SkipBlanks();
    // With nothing but blanks, Position stops on the terminator, index 3, and does not run past
    // the text.
    EXPECT_EQ(blanks.c_str() + 3, parser.Position);
}

struct RootCase {
    const WCHAR* Name;
    HKEY Key;
};

// Seven roots, each by its short and its long name, with the case varied in some of them.
TEST(RootKeys, EveryNameInEitherFormAndAnyCase) {
    const RootCase cases[] = {
        {W("HKCR"), HKEY_CLASSES_ROOT},
        {W("hkcr"), HKEY_CLASSES_ROOT},
        {W("HKEY_CLASSES_ROOT"), HKEY_CLASSES_ROOT},
        {W("hkey_Classes_Root"), HKEY_CLASSES_ROOT},
        {W("HKCU"), HKEY_CURRENT_USER},
        {W("HKEY_CURRENT_USER"), HKEY_CURRENT_USER},
        {W("HkLm"), HKEY_LOCAL_MACHINE},
        {W("HKEY_LOCAL_MACHINE"), HKEY_LOCAL_MACHINE},
        {W("HKU"), HKEY_USERS},
        {W("hkey_users"), HKEY_USERS},
        {W("HKPD"), HKEY_PERFORMANCE_DATA},
        {W("HKEY_PERFORMANCE_DATA"), HKEY_PERFORMANCE_DATA},
        {W("HKDD"), HKEY_DYN_DATA},
        {W("HKEY_DYN_DATA"), HKEY_DYN_DATA},
        {W("HKCC"), HKEY_CURRENT_CONFIG},
        {W("HKEY_CURRENT_CONFIG"), HKEY_CURRENT_CONFIG},
    };
    for (const RootCase& c : cases) EXPECT_EQ(c.Key, FindRootKey(c.Name)) << Utf8(c.Name);
}

// A prefix, a longer name or a leading blank finds nothing. "HKCR{" is what the reader returns
// when a brace is glued to the root, so such a script fails as an unknown root.
TEST(RootKeys, OnlyWholeNamesMatch) {
    for (const WCHAR* name : {W(""), W("HKCR{"), W("HKC"), W("HKCRX"), W("HKEY_CLASSES"), W(" HKCR"), W("}")})
        EXPECT_EQ(nullptr, FindRootKey(name)) << Utf8(name);
}

TEST(RootKeys, TableHoldsThePredefinedHandleValues) {
    // Rows 0 to 6 and 7 to 13 hold the same seven handles in the same order, with 0x80000006 ahead
    // of 0x80000005.
    const ULONG_PTR expected[14] = {0x80000000, 0x80000001, 0x80000002, 0x80000003, 0x80000004, 0x80000006, 0x80000005,
                                    0x80000000, 0x80000001, 0x80000002, 0x80000003, 0x80000004, 0x80000006, 0x80000005};
    for (int i = 0; i < 14; ++i) {
        // Sign-extended to pointer width.
        EXPECT_EQ(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(expected[i]))),
                  reinterpret_cast<ULONG_PTR>(RootKeyTable[i].RootKey))
            << i;
    }
}

}  // namespace
