// The registrar, its replacement map, the growable script buffer and the
// variable expansion.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/test_control.h"
#include "registrar/registrar.h"
#include "registrar/script_buffer.h"
#include "registrar/script_parser.h"
#include "tests/registrar/registry_fixture.h"

namespace {

using qvtest::Utf8;

// Tests how a script's %name% references are replaced: the registrar holds pairs of name and text,
// the parser looks names up there, and a growable buffer collects text that the caller then owns.
// The base fixture resets the kernel state, notes the live task allocations and requires the same
// number at the end, so texts taken have to be freed and registrars destroyed before that.
// Allocation faults are armed right before the call under test; arming 0 switches them off. Chars
// only reinterprets a string's units, so its pointer is valid only while that string lives
// unchanged.
const WCHAR* Chars(const std::u16string& text) {
    return reinterpret_cast<const WCHAR*>(text.c_str());
}

// Every test gives back every task allocation it took.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the count, so that the baseline belongs to the state the test
        // starts from.
        QvTestResetKernelState();
        LiveBlocks = QvTestLiveTaskAllocations();
    }
    // Clearing the fault here also covers a test that an ASSERT ended early with the fault still
    // armed. A derived fixture has to release what it holds before it calls this, because the
    // count is compared here.
    void TearDown() override {
        QvTestFailTaskAllocation(0);
        EXPECT_EQ(LiveBlocks, QvTestLiveTaskAllocations()) << "task allocations left open";
    }
    LONG LiveBlocks = 0;
};

// ---- Registrar -------------------------------------------------------------

using RegistrarTest = EngineTest;

TEST_F(RegistrarTest, QueryInterfaceServesNothingAndNullsTheOutPointer) {
    CRegistrar registrar;
    const IID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (const IID* iid : {&IID_IUnknown, &other}) {
        // A junk value that is not null, so a call that leaves the out pointer alone is caught.
        void* out = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5EED));
        EXPECT_EQ(E_NOTIMPL, registrar.QueryInterface(*iid, &out));
        EXPECT_EQ(nullptr, out);
    }
    // A null out pointer gets the same E_NOTIMPL and must not be written through.
    EXPECT_EQ(E_NOTIMPL, registrar.QueryInterface(IID_IUnknown, nullptr));
}

// The unique_ptr, not the references, decides how long the object lives. Each round releases once
// more than it adds, so an object that really counted would have gone below zero and perhaps
// deleted itself before the call to AddReplacement.
TEST_F(RegistrarTest, AddRefAndReleaseCountNothing) {
    auto registrar = std::make_unique<CRegistrar>();
    IScriptRegistrar* face = registrar.get();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1u, face->AddRef());
        EXPECT_EQ(0u, face->Release());
        EXPECT_EQ(0u, face->Release());
    }
    EXPECT_EQ(S_OK, face->AddReplacement(W("a"), W("b")));  // still alive
    EXPECT_EQ(1, registrar->Replacements.Count());
}

// Both ways in are tried: the registrar answers with an HRESULT, its map with a bool. Either
// string being null is enough for a refusal.
TEST_F(RegistrarTest, NullNameOrTextIsRefusedAndAddsNothing) {
    CRegistrar registrar;
    EXPECT_EQ(E_INVALIDARG, registrar.AddReplacement(nullptr, W("text")));
    EXPECT_EQ(E_INVALIDARG, registrar.AddReplacement(W("name"), nullptr));
    EXPECT_EQ(0, registrar.Replacements.Count());
    EXPECT_FALSE(registrar.Replacements.AddCopies(nullptr, W("text")));
    EXPECT_FALSE(registrar.Replacements.AddCopies(W("name"), nullptr));
    EXPECT_EQ(0, registrar.Replacements.Count());
}

// A name that differs only in case is stored as a further pair, not merged: dup, DUP and Other
// make three. A lookup takes the earliest match, so "Dup" finds "first", and it compares whole
// names, so "du" finds nothing.
TEST_F(RegistrarTest, PairsAreCopiesMatchedInAnyCaseFirstOneWins) {
    CRegistrar registrar;
    std::u16string name = u"dup", text = u"first";
    EXPECT_EQ(S_OK, registrar.AddReplacement(Chars(name), Chars(text)));
    EXPECT_EQ(S_OK, registrar.AddReplacement(W("DUP"), W("second")));
    EXPECT_TRUE(registrar.Replacements.AddCopies(W("Other"), W("third")));
    name = u"xxx";
    text = u"changed";  // the caller keeps its own strings
    EXPECT_EQ(3, registrar.Replacements.Count());
    EXPECT_EQ("first", Utf8(registrar.Replacements.FindValue(W("Dup"))));
    EXPECT_EQ("third", Utf8(registrar.Replacements.FindValue(W("OTHER"))));
    EXPECT_EQ(nullptr, registrar.Replacements.FindValue(W("du")));
    EXPECT_EQ(nullptr, registrar.Replacements.FindValue(W("xxx")));
}

TEST_F(RegistrarTest, ClearReplacementsEmptiesTheMapAtAnyTime) {
    CRegistrar registrar;
    EXPECT_EQ(S_OK, registrar.ClearReplacements());
    ASSERT_EQ(S_OK, registrar.AddReplacement(W("a"), W("1")));
    ASSERT_EQ(S_OK, registrar.AddReplacement(W("b"), W("2")));
    EXPECT_EQ(S_OK, registrar.ClearReplacements());
    EXPECT_EQ(0, registrar.Replacements.Count());
    EXPECT_EQ(nullptr, registrar.Replacements.FindValue(W("a")));
    // Counted while the registrar is still alive, so the clearing itself has to give the storage
    // back and cannot leave it to the destructor.
    EXPECT_EQ(LiveBlocks, QvTestLiveTaskAllocations());
    EXPECT_EQ(S_OK, registrar.AddReplacement(W("a"), W("3")));
    EXPECT_EQ("3", Utf8(registrar.Replacements.FindValue(W("a"))));
}

// The name copy, the text copy, the names array and the texts array: each
// failure answers E_OUTOFMEMORY and leaves the pairs as they were.
TEST_F(RegistrarTest, EachFailedAllocationOfAnAdditionLeavesThePairsUnchanged) {
    for (ULONG failing = 1; failing <= 4; ++failing) {
        {
            // The inner block destroys the registrar before the count after it, so anything still
            // open there was lost by the failed addition.
            CRegistrar registrar;
            // This pair shows whether a failed addition disturbs what was there before.
            ASSERT_EQ(S_OK, registrar.AddReplacement(W("kept"), W("old")));
            ULONG before = QvTestTaskAllocationCalls();
            QvTestFailTaskAllocation(failing);
            EXPECT_EQ(E_OUTOFMEMORY, registrar.AddReplacement(W("new"), W("text"))) << failing;
            QvTestFailTaskAllocation(0);
            // With failing at 3, both copies are made and the names array fails: three calls are
            // counted and the texts array is not tried. The two copies then have to be freed
            // again.
            EXPECT_EQ(before + failing, QvTestTaskAllocationCalls()) << "stopped at the failure";
            EXPECT_EQ(1, registrar.Replacements.Count());
            EXPECT_EQ(nullptr, registrar.Replacements.FindValue(W("new")));
            EXPECT_EQ("old", Utf8(registrar.Replacements.FindValue(W("kept"))));
            // The map stays usable.
            EXPECT_EQ(S_OK, registrar.AddReplacement(W("new"), W("text")));
            EXPECT_EQ("text", Utf8(registrar.Replacements.FindValue(W("new"))));
        }
        EXPECT_EQ(LiveBlocks, QvTestLiveTaskAllocations()) << failing;
    }
}

// ---- Script buffer ---------------------------------------------------------

using ScriptBufferTest = EngineTest;

// A request below 100, negative ones included, is replaced by 1000; from 100 on it is taken as it
// stands. Asking for 99 therefore gives a larger buffer than asking for 100.
TEST_F(ScriptBufferTest, SmallRequestsGetAThousandUnits) {
    const int cases[][2] = {{0, 1000}, {-5, 1000}, {98, 1000}, {99, 1000}, {100, 100}, {250, 250}};
    for (const auto& c : cases) {
        CScriptBuffer buffer(c[0]);
        ASSERT_TRUE(buffer.Allocated());
        EXPECT_EQ(c[1], buffer.Capacity()) << c[0];
        EXPECT_EQ(0, buffer.Length());
    }
}

// The need is the current length plus the new units plus one for the terminator, and it has to be
// strictly below the capacity. Otherwise the capacity doubles until it is.
TEST_F(ScriptBufferTest, GrowsByDoublingOnceTheTerminatorNoLongerFitsWithRoom) {
    CScriptBuffer buffer(100);
    std::u16string units(98, u'a');
    ASSERT_TRUE(buffer.AppendText(Chars(units), 98));  // need 99 < 100
    EXPECT_EQ(100, buffer.Capacity());
    ASSERT_TRUE(buffer.AppendText(W("b"), 1));  // need 100: not below the capacity
    EXPECT_EQ(200, buffer.Capacity());
    std::u16string more(300, u'c');
    // 99 + 300 + 1 makes 400. Doubling 200 once gives exactly 400, which is not above the need, so
    // a second doubling follows.
    ASSERT_TRUE(buffer.AppendText(Chars(more), 300));  // need 400 -> 800
    EXPECT_EQ(800, buffer.Capacity());
    EXPECT_EQ(399, buffer.Length());
    // TakeText passes ownership to the caller, who has to free the text with CoTaskMemFree.
    LPWSTR text = buffer.TakeText();
    EXPECT_EQ(units + u"b" + more, std::u16string(text));
    CoTaskMemFree(text);
}

TEST_F(ScriptBufferTest, RefusesNegativeCountsAndAFailedGrowthKeepsTheText) {
    CScriptBuffer buffer(100);
    EXPECT_FALSE(buffer.AppendText(W("a"), -1));
    std::u16string units(150, u'x');
    // Armed only after the buffer exists, so the fault meets the growth that 150 units need in a
    // capacity of 100. The checks below then show the capacity and length from before the append.
    QvTestFailTaskAllocation(1);
    EXPECT_FALSE(buffer.AppendText(Chars(units), 150));
    QvTestFailTaskAllocation(0);
    EXPECT_EQ(100, buffer.Capacity());
    EXPECT_EQ(0, buffer.Length());
}

// The constructor has no return value to report a failure with, so a user has to ask Allocated.
// Appending to such a buffer is refused even for a single unit that would otherwise fit.
TEST_F(ScriptBufferTest, AFailedAllocationGivesNoBuffer) {
    QvTestFailTaskAllocation(1);
    CScriptBuffer buffer(10);
    EXPECT_FALSE(buffer.Allocated());
    EXPECT_FALSE(buffer.AppendText(W("a"), 1));
}

// ---- Expansion ---------------------------------------------------------------

const std::u16string kName31(31, u'n');
// 31 and 32 units lie on either side of the longest name a reference may have. The 32-unit name is
// stored as a pair all the same, but a reference to it fails with E_FAIL.
const std::u16string kName32(32, u'n');

// A registrar holding the variables the expansion cases refer to.
class ExpansionTest : public EngineTest {
protected:
    void SetUp() override {
        // Has to run first: the baseline must be counted before the registrar makes its copies.
        EngineTest::SetUp();
        Registrar = std::make_unique<CRegistrar>();
        Add(u"Module", u"C:\\Q\\QuvaroExt.dll");
        Add(u"Module_Raw", u"C:\\Q\\raw");
        Add(u"APPID", u"{app}");
        // The percent signs in this text show that inserted text is not expanded a second time.
        Add(u"pct", u"50%x%%");
        Add(u"dup", u"first");
        Add(u"DUP", u"second");
        Add(u"b\r\nc", u"LINES");
        Add(u"", u"empty name");
        Add(kName31, u"thirty-one");
        Add(kName32, u"thirty-two");
        Add(u"'q' {}", u"odd");
    }
    void TearDown() override {
        // The registrar's copies are task allocations, so it has to go before the base class
        // compares the count.
        Registrar.reset();
        EngineTest::TearDown();
    }
    void Add(const std::u16string& name, const std::u16string& text) {
        // A failing ASSERT leaves only this helper; the calling test or SetUp carries on.
        ASSERT_EQ(S_OK, Registrar->AddReplacement(Chars(name), Chars(text)));
    }
    // Expands text; the expanded text, or "" after a failure (checked to
    // leave the out pointer null).
    HRESULT Expand(const std::u16string& script, std::u16string* expanded) {
        CScriptParser parser(Registrar.get());
        // Starts as junk, so the null expected after a failure has to be written by
        // ExpandVariables.
        LPWSTR out = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(0x5EED));
        HRESULT hr = parser.ExpandVariables(Chars(script), &out);
        if (SUCCEEDED(hr)) {
            EXPECT_NE(nullptr, out);
            *expanded = out;
            CoTaskMemFree(out);
        } else {
            EXPECT_EQ(nullptr, out);
            expanded->clear();
        }
        return hr;
    }

    std::unique_ptr<CRegistrar> Registrar;
};

struct ExpansionCase {
    const char* Name;
    std::u16string Script;
    HRESULT Result;
    std::u16string Expanded;
};
void PrintTo(const ExpansionCase& c, std::ostream* out) { *out << c.Name; }

class ExpansionTable : public ExpansionTest, public ::testing::WithParamInterface<ExpansionCase> {};

TEST_P(ExpansionTable, Expands) {
    const ExpansionCase& c = GetParam();
    std::u16string expanded;
    EXPECT_EQ(c.Result, Expand(c.Script, &expanded));
    EXPECT_EQ(Utf8(c.Expanded), Utf8(expanded));
}

// Signs are read from left to right: two together give one literal sign, a single one opens a name
// that runs to the next sign, across quotes and line breaks. x%%% thus has a third sign that opens
// a name without an end. In %APPID%%Module_Raw% the first of the middle signs closes a reference,
// so the two are not a pair. Length is judged once the name is closed and before the lookup: 40
// unknown units give E_FAIL, while 32 units without a closing sign give DISP_E_EXCEPTION.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpansionTable,
    ::testing::Values(ExpansionCase{"Empty", u"", S_OK, u""},
                      ExpansionCase{"NoReference", u"HKCR { 'a b' = s x }", S_OK, u"HKCR { 'a b' = s x }"},
                      ExpansionCase{"DoubledPercent", u"a%%b", S_OK, u"a%b"},
                      ExpansionCase{"DoubledPercentQuoted", u"'%%'", S_OK, u"'%'"},
                      ExpansionCase{"FourPercents", u"%%%%", S_OK, u"%%"},
                      ExpansionCase{"LonePercentAtEnd", u"abc%", DISP_E_EXCEPTION, u""},
                      ExpansionCase{"LonePercentOnly", u"%", DISP_E_EXCEPTION, u""},
                      ExpansionCase{"ThreePercentsAtEnd", u"x%%%", DISP_E_EXCEPTION, u""},
                      ExpansionCase{"Reference", u"s '%Module%'", S_OK, u"s 'C:\\Q\\QuvaroExt.dll'"},
                      ExpansionCase{"CaseIgnored", u"%MODULE%", S_OK, u"C:\\Q\\QuvaroExt.dll"},
                      ExpansionCase{"NotAPrefixMatch", u"%module_raw%", S_OK, u"C:\\Q\\raw"},
                      ExpansionCase{"FirstOfTwoSpellings", u"%Dup%", S_OK, u"first"},
                      ExpansionCase{"Adjacent", u"%APPID%%Module_Raw%", S_OK, u"{app}C:\\Q\\raw"},
                      ExpansionCase{"TextNotScannedAgain", u"<%pct%>", S_OK, u"<50%x%%>"},
                      ExpansionCase{"Unknown", u"a %Nope% b", DISP_E_EXCEPTION, u""},
                      ExpansionCase{"UnknownQuoted", u"'%Nope%'", DISP_E_EXCEPTION, u""},
                      ExpansionCase{"NameKeepsBlanksQuotesBraces", u"%'q' {}%", S_OK, u"odd"},
                      ExpansionCase{"NameSpansLines", u"a%b\r\nc%d", S_OK, u"aLINESd"},
                      ExpansionCase{"UnknownNameSpansLines", u"x = s '50%'\r\ny = s '%'", DISP_E_EXCEPTION, u""},
                      ExpansionCase{"Name31", u"%" + kName31 + u"%", S_OK, u"thirty-one"},
                      ExpansionCase{"Name32Held", u"%" + kName32 + u"%", E_FAIL, u""},
                      ExpansionCase{"Name40Unknown", u"%" + std::u16string(40, u'z') + u"%", E_FAIL, u""},
                      ExpansionCase{"Name32Unclosed", u"%" + kName32, DISP_E_EXCEPTION, u""},
                      ExpansionCase{"UnclosedReference", u"'%Module'", DISP_E_EXCEPTION, u""},
                      // Every unit of a character step reaches the expanded text.
                      ExpansionCase{"CombiningMarks", u"e\u0301\u0302 x", S_OK, u"e\u0301\u0302 x"},
                      ExpansionCase{"SurrogatePair", u"\U0001F600%%\U0001F601", S_OK, u"\U0001F600%\U0001F601"},
                      ExpansionCase{"MarkAfterPercentSigns", u"%%\u0301%APPID%\u0301", S_OK, u"%\u0301{app}\u0301"},
                      ExpansionCase{"MarkBeforePercentSigns", u"e\u0301%APPID%e\u0301%%", S_OK,
                                    u"e\u0301{app}e\u0301%"}),
    [](const ::testing::TestParamInfo<ExpansionCase>& info) { return std::string(info.param.Name); });

TEST_F(ExpansionTest, NullScriptOrOutPointer) {
    CScriptParser parser(Registrar.get());
    LPWSTR out = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(0x5EED));
    // A null script is refused, but the out pointer is still set to null, so a caller may test or
    // free it in either case.
    EXPECT_EQ(E_POINTER, parser.ExpandVariables(nullptr, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, parser.ExpandVariables(W("x"), nullptr));
}

// The fixture stores a text under the empty name, yet "%%" is taken as a literal sign before any
// lookup, so no script can name that pair.
TEST_F(ExpansionTest, EmptyNamePairIsStoredButUnreachable) {
    std::u16string expanded;
    EXPECT_EQ(S_OK, Expand(u"%%", &expanded));
    EXPECT_EQ("%", Utf8(expanded));
}

TEST_F(ExpansionTest, LongTextGrowsTheBuffer) {
    std::u16string longText(5000, u'L');
    Add(u"long", longText);
    std::u16string script;
    // Twenty references turn a script of 140 units into 20 * 5001 = 100020, so the size of the
    // script says little about the room needed.
    for (int i = 0; i < 20; ++i) script += u"%long%.";
    std::u16string expanded;
    ASSERT_EQ(S_OK, Expand(script, &expanded));
    std::u16string expected;
    for (int i = 0; i < 20; ++i) expected += longText + u".";
    // Compared as a bool, so a failure does not print two texts of 100020 units.
    EXPECT_TRUE(expanded == expected);
}

// The first allocation is the buffer; the later ones grow it.
TEST_F(ExpansionTest, AFailedAllocationAnswersOutOfMemoryWithNothingLeft) {
    Add(u"long", std::u16string(300, u'L'));
    const std::u16string script = u"%long% %long% %long% %long%";
    // Each round fails an allocation one later than the round before, so every allocation of the
    // expansion is hit without the test knowing how many there are.
    for (ULONG failing = 1;; ++failing) {
        LONG live = QvTestLiveTaskAllocations();
        // The call counter runs on between rounds, so only its difference tells how many
        // allocations this round tried.
        ULONG before = QvTestTaskAllocationCalls();
        QvTestFailTaskAllocation(failing);
        std::u16string expanded;
        HRESULT hr = Expand(script, &expanded);
        QvTestFailTaskAllocation(0);
        EXPECT_EQ(live, QvTestLiveTaskAllocations()) << failing;
        // Fewer calls than the armed number means that the fault was not reached, so this round
        // has to succeed and ends the loop. The text is four times 300 units and three blanks,
        // 1203 in all. Ending at 3 or later proves at least two allocations.
        if (QvTestTaskAllocationCalls() - before < failing) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(1203u, expanded.size());
            EXPECT_GE(failing, 3u) << "the buffer was created and grown at least once";
            break;
        }
        EXPECT_EQ(E_OUTOFMEMORY, hr) << failing;
    }
}

}  // namespace
