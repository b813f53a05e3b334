// The top-level pass: root blocks in order, the rollback of a block whose
// registration fails, and expansion before any registry call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/test_control.h"
#include "registrar/registrar.h"
#include "registrar/script_parser.h"
#include "tests/registrar/refused_blocks.h"
#include "tests/registrar/registry_fixture.h"

namespace {

using qvtest::DumpTree;
using qvtest::RefusedBlock;
using qvtest::RefusedBlocks;
using qvtest::SeedKey;

const std::string kCleanUser = "[HKCU]\n[HKCU\\Software]\n";

// HKCU with the given keys beside the clean contents; every name the tests
// use sorts before "Software".
std::string UserTreeWith(const std::string& keys) {
    return "[HKCU]\n" + keys + "[HKCU\\Software]\n";
}

class TopLevelTest : public qvtest::RegistryTest {
protected:
    // failAllocation: the n-th task allocation of the run fails (0: none).
    HRESULT Run(const std::u16string& script, bool registering, ULONG failAllocation = 0) {
        CRegistrar registrar;
        EXPECT_EQ(S_OK, registrar.AddReplacement(W("Name"), W("Named")));
        EXPECT_EQ(S_OK, registrar.AddReplacement(W("Text"), W("100% done")));
        // The parser holds the walk's buffers: too large for a test's frame.
        auto parser = std::make_unique<CScriptParser>(&registrar);
        QvTestFailTaskAllocation(failAllocation);
        HRESULT hr = parser->RunScript(reinterpret_cast<const WCHAR*>(script.c_str()), registering ? TRUE : FALSE);
        QvTestFailTaskAllocation(0);
        return hr;
    }
    static std::string UserTree() { return DumpTree(HKEY_CURRENT_USER); }
};

struct PassCase {
    const char* Name;
    std::u16string Script;
    HRESULT Result;
    std::string Tree;  // HKCU afterwards, beyond the clean contents
};
void PrintTo(const PassCase& c, std::ostream* out) { *out << c.Name; }

class RegisterTable : public TopLevelTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(RegisterTable, Registers) {
    const PassCase& c = GetParam();
    EXPECT_EQ(c.Result, Run(c.Script, true));
    EXPECT_EQ(UserTreeWith(c.Tree), UserTree());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RegisterTable,
    ::testing::Values(PassCase{"Empty", u"", S_OK, ""}, PassCase{"BlanksOnly", u" \t\r\n", DISP_E_EXCEPTION, ""},
                      PassCase{"StrayClosingBrace", u"}", DISP_E_EXCEPTION, ""},
                      PassCase{"RootGluedToBrace", u"HKCU{ A }", DISP_E_EXCEPTION, ""},
                      PassCase{"RootEndsTheText", u"HKCU", DISP_E_EXCEPTION, ""},
                      PassCase{"RootWithoutBrace", u"HKCU A { }", DISP_E_EXCEPTION, ""},
                      PassCase{"UnknownRoot", u"HKXX { A }", DISP_E_EXCEPTION, ""},
                      PassCase{"AnyTokenStartingWithABraceOpens", u"HKCU {x A }", S_OK, "[HKCU\\A]\n"},
                      PassCase{"BlanksAroundBlocksAndBothLineEnds",
                               u"\r\n\t HKCU { A }\n\r  hkey_current_user\r\n{\nB = s '%Text%' }  \r\n", S_OK,
                               "[HKCU\\A]\n[HKCU\\B]\n@=\"100% done\"\n"},
                      PassCase{"ExpandedBeforeReading", u"HKCU { %Name% { val '%Name%' = s %Name% } }", S_OK,
                               "[HKCU\\Named]\n\"Named\"=\"Named\"\n"},
                      // The second block fails: it is unregistered again, the first stays.
                      PassCase{"SecondBlockRolledBack",
                               u"HKCU { A { val x = s 'y' } } HKCU { B { val y = s 'z' } C = q 'bad' }",
                               DISP_E_EXCEPTION, "[HKCU\\A]\n\"x\"=\"y\"\n"},
                      PassCase{"FirstBlockRolledBackLaterNeverRead", u"HKCU { A = s 'v' B = q 'bad' } HKCU { C }",
                               DISP_E_EXCEPTION, ""},
                      // Failures outside a walk undo nothing.
                      PassCase{"SecondRootUnknown", u"HKCU { A } HKXX { B }", DISP_E_EXCEPTION, "[HKCU\\A]\n"},
                      PassCase{"SecondRootWithoutBrace", u"HKCU { A } HKCU B", DISP_E_EXCEPTION, "[HKCU\\A]\n"},
                      PassCase{"SecondRootEndsTheText", u"HKCU { A }\r\nHKCU ", DISP_E_EXCEPTION, "[HKCU\\A]\n"},
                      // Expansion fails before any key is touched.
                      PassCase{"UnknownVariable", u"HKCU { A } HKCU { %Nope% }", DISP_E_EXCEPTION, ""},
                      PassCase{"VariableNameTooLong", u"HKCU { A } %" + std::u16string(32, u'v') + u"%", E_FAIL, ""}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.Name); });

TEST_F(TopLevelTest, ExpansionFailureMakesNoRegistryCall) {
    ULONG calls = QvTestRegistryCalls();
    EXPECT_EQ(DISP_E_EXCEPTION, Run(u"HKCU { A = s 'x' } HKCU { B = s '%' }", true));
    EXPECT_EQ(calls, QvTestRegistryCalls());
}

TEST_F(TopLevelTest, RollbackRemovesWhatAnUnregistrationRemovesAndKeepsTheRest) {
    SeedKey(HKEY_CURRENT_USER, W("Old"), {{W("keep"), W("1")}});
    SeedKey(HKEY_CURRENT_USER, W("Shared\\Sub"));
    // The third value write is refused: a failure met while writing.
    QvTestFailRegistryCall(3, "RegSetValueExW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(E_ACCESSDENIED,
              Run(u"HKCU { Old { val v = s 'new' } NoRemove Shared { val w = s 'w' } Fail = s 'x' }", true));
    // Old goes although it was there before and holds a value the script
    // does not name; Shared is NoRemove and keeps its subkey.
    EXPECT_EQ(UserTreeWith("[HKCU\\Shared]\n[HKCU\\Shared\\Sub]\n"), UserTree());
}

// A block that registering refuses is refused before any of it is written:
// the registry stays exactly as it was, pre-existing keys included, and the
// block makes no registry call at all.
class RefusedBlockTable : public TopLevelTest, public ::testing::WithParamInterface<RefusedBlock> {};

TEST_P(RefusedBlockTable, LeavesTheRegistryAsFound) {
    const RefusedBlock& c = GetParam();
    SeedKey(HKEY_CURRENT_USER, W("Old"), {{W(""), W("old")}, {W("keep"), W("1")}});
    SeedKey(HKEY_CURRENT_USER, W("Old\\Sub"));
    const std::string before = UserTree();
    const ULONG calls = QvTestRegistryCalls();
    EXPECT_EQ(c.Result, Run(u"HKCU { " + c.Block, true));
    EXPECT_EQ(calls, QvTestRegistryCalls());
    EXPECT_EQ(before, UserTree());
}

INSTANTIATE_TEST_SUITE_P(Blocks, RefusedBlockTable, ::testing::ValuesIn(RefusedBlocks()),
                         [](const ::testing::TestParamInfo<RefusedBlock>& info) { return std::string(info.param.Name); });

// Only the refused block is left alone: earlier blocks stay registered.
TEST_F(TopLevelTest, ARefusedSecondBlockLeavesTheFirstRegistered) {
    EXPECT_EQ(DISP_E_EXCEPTION, Run(u"HKCU { A = s 'a' } HKCU { ForceRemove A B { C = x 'y' } }", true));
    EXPECT_EQ(UserTreeWith("[HKCU\\A]\n@=\"a\"\n"), UserTree());
}

TEST_F(TopLevelTest, RegisterThenUnregisterLeavesTheCleanTree) {
    const std::u16string script =
        u"HKCU { NoRemove Software { QvA = s 'a' { val n = d 5 } } }\r\nHKCU { QvB { QvC = s '%Name%' } }";
    ASSERT_EQ(S_OK, Run(script, true));
    EXPECT_EQ(UserTreeWith("[HKCU\\QvB]\n[HKCU\\QvB\\QvC]\n@=\"Named\"\n") +
                  "[HKCU\\Software\\QvA]\n@=\"a\"\n\"n\"=dword:00000005\n",
              UserTree());
    EXPECT_EQ(S_OK, Run(script, false));
    EXPECT_EQ(kCleanUser, UserTree());
    EXPECT_EQ(S_OK, Run(script, false)) << "a second unregistration finds nothing to do";
    EXPECT_EQ(kCleanUser, UserTree());
}

TEST_F(TopLevelTest, UnregistrationStopsAtTheFirstFailingBlock) {
    for (const WCHAR* key : {W("A"), W("B"), W("C")}) SeedKey(HKEY_CURRENT_USER, key);
    EXPECT_EQ(DISP_E_EXCEPTION, Run(u"HKCU { A } HKCU { B { val x } } HKCU { C }", false));
    EXPECT_EQ(UserTreeWith("[HKCU\\B]\n[HKCU\\C]\n"), UserTree());
    EXPECT_EQ(DISP_E_EXCEPTION, Run(u"HKCU { B } HKXX { C }", false));
    EXPECT_EQ(UserTreeWith("[HKCU\\C]\n"), UserTree());
}

// Each allocation of a registration fails in turn: E_OUTOFMEMORY, the
// failing block undone, nothing left open.
TEST_F(TopLevelTest, EachFailedAllocationAnswersOutOfMemory) {
    const std::u16string script =
        u"HKCU { QvA { val list = m '" + std::u16string(300, u'a') + u"\\0y' } QvB = s '%Name%' }";
    const ULONG pairAllocations = 8;  // two pairs, taken before the fault is set
    for (ULONG failing = 1;; ++failing) {
        ULONG before = QvTestTaskAllocationCalls();
        HRESULT hr = Run(script, true, failing);
        bool reached = QvTestTaskAllocationCalls() - before >= failing + pairAllocations;
        ExpectNothingOpen();
        if (!reached) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(3u, failing) << "the expansion and the list allocate";
            break;
        }
        EXPECT_EQ(E_OUTOFMEMORY, hr) << failing;
        EXPECT_EQ(kCleanUser, UserTree()) << failing;
    }
    const std::string tree = UserTree();
    EXPECT_NE(std::string::npos, tree.find("[HKCU\\QvB]\n@=\"Named\"\n")) << tree;
}

}  // namespace
