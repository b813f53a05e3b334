// The key-tree walk in both passes: keys, values and nested blocks, the
// modifiers, the protected names, syntax errors, deep nesting and failures
// of the registry and of the allocator. Each test asserts the whole tree
// under HKCU\T, the parent the blocks are walked against.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "registrar/key_handle.h"
#include "tests/registrar/refused_blocks.h"
#include "tests/registrar/registry_fixture.h"
#include "tests/registrar/walk_driver.h"

namespace qvtest {
namespace {

constexpr char kEmpty[] = "[HKCU\\T]\n";

class WalkTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        SeedKey(HKEY_CURRENT_USER, u"T");
        OpenParent();
    }
    void TearDown() override {
        Parent.CloseKey();
        RegistryTest::TearDown();
    }

    void OpenParent() { ASSERT_EQ(ERROR_SUCCESS, Parent.OpenKey(HKEY_CURRENT_USER, u"T", kKeyReadWrite)); }

    // One pass over a block's text (what follows its "{").
    WalkOutcome Register(const std::u16string& block) { return WalkBlock(block, Parent.Get(), true); }
    WalkOutcome Unregister(const std::u16string& block) { return WalkBlock(block, Parent.Get(), false); }

    static std::string Tree() { return DumpTree(HKEY_CURRENT_USER, u"T"); }

    CKeyHandle Parent;
};

// ---- register pass ----

TEST_F(WalkTest, AnEmptyBlockChangesNothingAndStopsAfterItsBrace) {
    for (bool registering : {true, false}) {
        const WalkOutcome walked = WalkBlock(u" } rest", Parent.Get(), registering);
        EXPECT_EQ(S_OK, walked.Result);
        EXPECT_EQ(u"}", walked.Token);
        EXPECT_EQ(u" rest", walked.Rest);
    }
    EXPECT_EQ(kEmpty, Tree());
}

TEST_F(WalkTest, RegistersKeysValuesAndNestedBlocks) {
    const WalkOutcome walked = Register(
        u"A = s 'a'\r\n"
        u"{\r\n"
        u"\tval Count = d '5'\r\n"
        u"\tB { C = s 'c' }\r\n"
        u"\t'{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}' = s 'class'\r\n"
        u"}\r\n"
        u"D\r\n"
        u"'two words' { VAL 'a\\b' = m 'x\\0y' }\r\n"
        u"}tail rest");
    EXPECT_EQ(S_OK, walked.Result);
    EXPECT_EQ(u"}tail", walked.Token);  // any token beginning with "}" ends the block
    EXPECT_EQ(u" rest", walked.Rest);
    EXPECT_EQ(
        "[HKCU\\T]\n"
        "[HKCU\\T\\A]\n"
        "@=\"a\"\n"
        "\"Count\"=dword:00000005\n"
        "[HKCU\\T\\A\\B]\n"
        "[HKCU\\T\\A\\B\\C]\n"
        "@=\"c\"\n"
        "[HKCU\\T\\A\\{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}]\n"
        "@=\"class\"\n"
        "[HKCU\\T\\D]\n"
        "[HKCU\\T\\two words]\n"
        "\"a\\\\b\"=hex(7):78,00,00,00,79,00,00,00,00,00\n",
        Tree());
}

// Only "{" alone opens a block; a brace inside a token is part of a name.
TEST_F(WalkTest, BracesInsideTokensAreNames) {
    EXPECT_EQ(S_OK, Register(u"{x} name{ }").Result);
    EXPECT_EQ(
        "[HKCU\\T]\n"
        "[HKCU\\T\\name{]\n"
        "[HKCU\\T\\{x}]\n",
        Tree());
}

TEST_F(WalkTest, RegisteringOverAnExistingKeyKeepsWhatTheScriptDoesNotName) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A", {{u"", u"old default"}, {u"Kept", u"k"}, {u"Named", u"old"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\A\\Other");
    EXPECT_EQ(S_OK, Register(u"A = s 'new default' { Val Named = d '1' B } }").Result);
    EXPECT_EQ(
        "[HKCU\\T]\n"
        "[HKCU\\T\\A]\n"
        "@=\"new default\"\n"
        "\"Kept\"=\"k\"\n"
        "\"Named\"=dword:00000001\n"
        "[HKCU\\T\\A\\B]\n"
        "[HKCU\\T\\A\\Other]\n",
        Tree());
}

TEST_F(WalkTest, ForceRemoveReplacesTheWholeExistingTree) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A\\Old\\Deep", {{u"v", u"1"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\A", {{u"", u"old"}, {u"x", u"2"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\Sibling");
    EXPECT_EQ(S_OK, Register(u"forceremove A { New = s 'n' } ForceRemove Missing }").Result);
    EXPECT_EQ(
        "[HKCU\\T]\n"
        "[HKCU\\T\\A]\n"
        "[HKCU\\T\\A\\New]\n"
        "@=\"n\"\n"
        "[HKCU\\T\\Missing]\n"
        "[HKCU\\T\\Sibling]\n",
        Tree());
}

TEST_F(WalkTest, DeleteRemovesTheTreeAndWritesNothing) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A\\Old", {{u"v", u"1"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\B");
    const WalkOutcome walked = Register(u"Delete A = s 'ignored' DELETE Missing Delete B }");
    EXPECT_EQ(S_OK, walked.Result);
    EXPECT_EQ(kEmpty, Tree());
}

// The protected names, in any case, at any depth, whole names only.
TEST_F(WalkTest, NeverDeleteKeysAreNotClearedAtAnyDepth) {
    const char16_t* const names[] = {u"AppID",    u"clsid",     u"COMPONENT CATEGORIES",
                                     u"FileType", u"Interface", u"Hardware",
                                     u"Mime",     u"SAM",       u"Security",
                                     u"SYSTEM",   u"software",  u"TypeLib"};
    for (const char16_t* name : names) {
        SCOPED_TRACE(Utf8(name));
        const std::u16string under = std::u16string(u"T\\Deep\\") + name + u"\\Old";
        SeedKey(HKEY_CURRENT_USER, under.c_str(), {{u"v", u"1"}});
        const std::u16string quoted = std::u16string(u"'") + name + u"'";
        ASSERT_EQ(S_OK, Register(u"Deep { ForceRemove " + quoted + u" { New } Delete " + quoted + u" } }").Result);
        const std::string key = "[HKCU\\T\\Deep\\" + Utf8(name);
        EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\Deep]\n" + key + "]\n" + key + "\\New]\n" + key + "\\Old]\n\"v\"=\"1\"\n",
                  Tree());
        EXPECT_EQ(ERROR_SUCCESS, Parent.DeleteSubtree(u"Deep"));
    }
    // A longer name is not protected.
    SeedKey(HKEY_CURRENT_USER, u"T\\CLSIDs\\Old");
    EXPECT_EQ(S_OK, Register(u"ForceRemove CLSIDs }").Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\CLSIDs]\n", Tree());
}

TEST_F(WalkTest, AKeywordAfterItsOwnTestIsAKeyName) {
    SeedKey(HKEY_CURRENT_USER, u"T\\NoRemove\\Old");
    SeedKey(HKEY_CURRENT_USER, u"T\\X\\Kept");
    EXPECT_EQ(S_OK, Register(u"ForceRemove NoRemove X NoRemove ForceRemove Y }").Result);
    EXPECT_EQ(
        "[HKCU\\T]\n"
        "[HKCU\\T\\ForceRemove]\n"
        "[HKCU\\T\\X]\n"
        "[HKCU\\T\\X\\Kept]\n"
        "[HKCU\\T\\Y]\n",
        Tree());
}

struct SyntaxCase {
    const char* Name;
    std::u16string Block;
    std::string TreeAfterRegister;
    std::string TreeAfterUnregister = "";  // empty: the same
};

std::ostream& operator<<(std::ostream& out, const SyntaxCase& c) {
    return out << c.Name;
}

class WalkSyntaxTest : public WalkTest, public ::testing::WithParamInterface<SyntaxCase> {};

// Each block is refused in both passes; the register pass keeps what it did
// before the error, and the unregister pass deletes nothing after it.
TEST_P(WalkSyntaxTest, IsRefusedInBothPasses) {
    const SyntaxCase& c = GetParam();
    SeedKey(HKEY_CURRENT_USER, u"T\\Pre\\Existing");
    SeedKey(HKEY_CURRENT_USER, u"T\\Sub");
    EXPECT_EQ(DISP_E_EXCEPTION, Register(c.Block).Result);
    EXPECT_EQ(c.TreeAfterRegister, Tree());
    EXPECT_EQ(DISP_E_EXCEPTION, Unregister(c.Block).Result);
    EXPECT_EQ(c.TreeAfterUnregister.empty() ? c.TreeAfterRegister : c.TreeAfterUnregister, Tree());
}

const std::string kSeeded = "[HKCU\\T]\n[HKCU\\T\\Pre]\n[HKCU\\T\\Pre\\Existing]\n[HKCU\\T\\Sub]\n";

INSTANTIATE_TEST_SUITE_P(
    Blocks, WalkSyntaxTest,
    ::testing::Values(
        SyntaxCase{"BackslashInAName", u"Pre\\Existing }", kSeeded},
        SyntaxCase{"BackslashAfterForceRemove", u"ForceRemove Pre\\Existing }", kSeeded},
        SyntaxCase{"BackslashAfterDelete", u"Delete Pre\\Existing }", kSeeded},
        SyntaxCase{"NoClosingBrace", u"A { B", "[HKCU\\T]\n[HKCU\\T\\A]\n[HKCU\\T\\A\\B]\n" + kSeeded.substr(9)},
        SyntaxCase{"UnterminatedQuote", u"'A }", kSeeded}, SyntaxCase{"ValWithoutEquals", u"Val N s 'x' }", kSeeded},
        SyntaxCase{"ValAtTheEnd", u"Val", kSeeded},
        // A block after a deleted item or after a value belongs to no key.
        SyntaxCase{"BlockAfterDelete", u"Pre Delete Gone { Sub } }", kSeeded},
        SyntaxCase{"BlockAfterDeleteWithValue", u"Pre Delete Gone = s 'v' { Sub } }", kSeeded},
        SyntaxCase{"BlockAfterValue", u"Pre Val N = s 'v' { Sub } }", "[HKCU\\T]\n\"N\"=\"v\"\n" + kSeeded.substr(9),
                   kSeeded},
        // A failure two levels down ends the pass at every level.
        SyntaxCase{"FailureInANestedBlock", u"NoRemove Pre { Bar { Val z q Sub } } }",
                   "[HKCU\\T]\n[HKCU\\T\\Pre]\n[HKCU\\T\\Pre\\Bar]\n[HKCU\\T\\Pre\\Existing]\n[HKCU\\T\\Sub]\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The register pass without a parent key reads a block exactly as the
// register pass does, with no registry call: the same answer, and the same
// token and position afterwards, whether the block is accepted or refused.
// It follows the register pass where the unregister pass reads otherwise
// (a letter outside the table; "Delete" ending its item at its name).
TEST_F(WalkTest, TheCheckReadsABlockAsRegisteringDoes) {
    std::vector<std::u16string> blocks = {
        u"A = s 'a' { val Count = d '5' B { C = m 'x\\0y' } } D = b '0102' }tail rest",
        u"NoRemove ForceRemove X { Delete Y = s 'v' } } rest",
        u"Delete Val x }",
        u"Delete NoRemove = s 'x' } rest",
        u"A = x 'y' }",
        u"A { val v = X 'y' } }",
        u"A = b '123' }",
    };
    // Past the registry's depth the register pass meets the registry's own
    // refusal first; the check's bound is the top-level pass's concern.
    for (const RefusedBlock& refused : RefusedBlocks())
        if (std::string(refused.Name) != "DeeperThanTheRegistryNests") blocks.push_back(refused.Block);
    for (const std::u16string& block : blocks) {
        SCOPED_TRACE(Utf8(block));
        const ULONG calls = QvTestRegistryCalls();
        ScriptCursor cursor(block);
        const WalkOutcome checked = cursor.Walk(nullptr, true, true);
        EXPECT_EQ(calls, QvTestRegistryCalls());
        EXPECT_EQ(kEmpty, Tree());
        const WalkOutcome registered = Register(block);
        EXPECT_EQ(registered.Result, checked.Result);
        EXPECT_EQ(registered.Token, checked.Token);
        EXPECT_EQ(registered.Rest, checked.Rest);
        Parent.CloseKey();
        QvTestResetRegistry();
        SeedKey(HKEY_CURRENT_USER, u"T");
        OpenParent();
    }
    EXPECT_EQ(DISP_E_EXCEPTION, Unregister(u"Delete Val x }").Result) << "the unregister pass reads it otherwise";
    EXPECT_EQ(S_OK, Unregister(u"A = x 'y' }").Result);
}

// The example of a failure below an absent key: Foo\Sub is not deleted.
TEST_F(WalkTest, AFailureBelowAnAbsentKeyIsPassedUpInTheUnregisterPass) {
    SeedKey(HKEY_CURRENT_USER, u"T\\Foo\\Sub");
    EXPECT_EQ(DISP_E_EXCEPTION, Unregister(u"NoRemove Foo { Bar { Val z q Sub } } }").Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\Foo]\n[HKCU\\T\\Foo\\Sub]\n", Tree());
}

TEST_F(WalkTest, AValueThatCannotBeWrittenStopsThePassAfterItsKey) {
    const WalkOutcome walked = Register(u"A = s 'a' B = b 'abc' C }");
    EXPECT_EQ(E_FAIL, walked.Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\A]\n@=\"a\"\n[HKCU\\T\\B]\n", Tree());
}

TEST_F(WalkTest, AKeyThatCanBeNeitherOpenedNorCreatedAnswersTheCreatesCode) {
    QvTestFailRegistryCall(1, "RegCreateKeyExW", ERROR_CANTWRITE);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANTWRITE), Register(u"A { B } }").Result);
    EXPECT_EQ(kEmpty, Tree());
}

// A key that only opens for reading is used as it is: its values cannot be
// written, but its subkeys can still be created where allowed.
TEST_F(WalkTest, AKeyOpenedForReadingOnlyRefusesItsValues) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A");
    QvTestFailRegistryCall(1, "RegOpenKeyExW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Register(u"A = s 'x' }").Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\A]\n", Tree());
}

TEST_F(WalkTest, AFailingSubtreeDeletionDoesNotStopThePass) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A\\Old");
    QvTestFailRegistryCall(1, "RegDeleteKeyW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(S_OK, Register(u"ForceRemove A { New } }").Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\A]\n[HKCU\\T\\A\\New]\n[HKCU\\T\\A\\Old]\n", Tree());
}

// ---- unregister pass ----

TEST_F(WalkTest, UnregisteringRemovesWhatRegisteringWroteAndSucceedsTwice) {
    const std::u16string block = u"A = s 'a' { val Count = d '5' B { C = s 'c' } 'it''s here' } D = b '00' }";
    ASSERT_EQ(S_OK, Register(block).Result);
    ASSERT_NE(kEmpty, Tree());
    for (int time = 0; time < 2; ++time) {
        const WalkOutcome walked = Unregister(block);
        EXPECT_EQ(S_OK, walked.Result);
        EXPECT_EQ(u"}", walked.Token);
        EXPECT_EQ(kEmpty, Tree());
    }
}

TEST_F(WalkTest, AKeyWithValuesButNoSubkeysGoesWithItsValues) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A", {{u"", u"d"}, {u"NotInScript", u"v"}});
    EXPECT_EQ(S_OK, Unregister(u"A = s 'd' }").Result);
    EXPECT_EQ(kEmpty, Tree());
}

TEST_F(WalkTest, AKeyWithASubkeyTheScriptDoesNotNameStays) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A\\Other");
    SeedKey(HKEY_CURRENT_USER, u"T\\A\\B", {{u"", u"b"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\A", {{u"", u"a"}});
    EXPECT_EQ(S_OK, Unregister(u"A = s 'a' { B = s 'b' } }").Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\A]\n@=\"a\"\n[HKCU\\T\\A\\Other]\n", Tree());
}

TEST_F(WalkTest, NoRemoveProtectsOnlyItsOwnKeyOrValue) {
    SeedKey(HKEY_CURRENT_USER, u"T\\Keep\\Inner\\Leaf");
    SeedKey(HKEY_CURRENT_USER, u"T\\Keep\\Inner", {{u"Protected", u"p"}, {u"Plain", u"q"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\Keep", {{u"", u"default"}, {u"Gone", u"g"}});
    EXPECT_EQ(S_OK, Unregister(u"NoRemove Keep = s 'default' { val Gone = s 'g' "
                               u"NoRemove Inner { NoRemove Val Protected = s 'p' Val Plain = s 'q' Leaf } } }")
                        .Result);
    EXPECT_EQ(
        "[HKCU\\T]\n"
        "[HKCU\\T\\Keep]\n"
        "@=\"default\"\n"
        "[HKCU\\T\\Keep\\Inner]\n"
        "\"Protected\"=\"p\"\n",
        Tree());
}

TEST_F(WalkTest, ANoRemoveKeyIsCreatedAndNeverRemoved) {
    const std::u16string block = u"NoRemove Shared { Mine = s 'm' Val 'p\\q' = s 'v' } }";
    ASSERT_EQ(S_OK, Register(block).Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\Shared]\n\"p\\\\q\"=\"v\"\n[HKCU\\T\\Shared\\Mine]\n@=\"m\"\n", Tree());
    EXPECT_EQ(S_OK, Unregister(block).Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\Shared]\n", Tree());
}

TEST_F(WalkTest, ForceRemoveAndDeleteAreKeysWithoutModifierWhenUnregistering) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A\\B");
    SeedKey(HKEY_CURRENT_USER, u"T\\D", {{u"", u"x"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\CLSID");
    EXPECT_EQ(S_OK, Unregister(u"ForceRemove A { B } Delete D = s 'x' ForceRemove CLSID }").Result);
    EXPECT_EQ(kEmpty, Tree());
}

// The unregister pass never looks at the letter of a default value.
TEST_F(WalkTest, UnregisteringReadsOverAnyDefaultValueLetter) {
    EXPECT_EQ(DISP_E_EXCEPTION, Register(u"A = sz 'x' { } }").Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\A]\n", Tree());
    EXPECT_EQ(S_OK, Unregister(u"A = sz 'x' { } }").Result);
    EXPECT_EQ(kEmpty, Tree());
}

// The deletion uses the name as the script spells it, however it is quoted.
TEST_F(WalkTest, KeysAreDeletedUnderTheirFullName) {
    const std::u16string longName(255, u'n');
    SeedKey(HKEY_CURRENT_USER, (u"T\\" + longName).c_str());
    SeedKey(HKEY_CURRENT_USER, u"T\\it's a key");
    SeedKey(HKEY_CURRENT_USER, (u"T\\" + longName.substr(0, 254)).c_str());
    EXPECT_EQ(S_OK, Unregister(u"'" + longName + u"' { } 'it''s a key' = s 'v' }").Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\" + std::string(254, 'n') + "]\n", Tree());
}

TEST_F(WalkTest, AKeyThatCannotBeOpenedAnswersItsCodeAfterItsBlock) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A\\B");
    QvTestFailRegistryCall(1, "RegOpenKeyExW", ERROR_ACCESS_DENIED);
    const WalkOutcome walked = Unregister(u"A { B { C } } Next }");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), walked.Result);
    EXPECT_EQ(u" }", walked.Rest);  // after the token that follows the block
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\A]\n[HKCU\\T\\A\\B]\n", Tree());
}

struct UnregisterFaultCase {
    const char* Name;
    const char* Function;
    ULONG Nth;
    LONG Code;
    HRESULT Result;
    std::string Tree;
};

std::ostream& operator<<(std::ostream& out, const UnregisterFaultCase& c) {
    return out << c.Name;
}

class UnregisterFaultTest : public WalkTest, public ::testing::WithParamInterface<UnregisterFaultCase> {};

// The block: "A { Val V = s 'v' } }" over T\A holding V and W.
TEST_P(UnregisterFaultTest, AnswersTheFailedCallsCode) {
    const UnregisterFaultCase& c = GetParam();
    SeedKey(HKEY_CURRENT_USER, u"T\\A", {{u"V", u"v"}, {u"W", u"w"}});
    QvTestFailRegistryCall(c.Nth, c.Function, c.Code);
    EXPECT_EQ(c.Result, Unregister(u"A { Val V = s 'v' } }").Result);
    EXPECT_EQ(c.Tree, Tree());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UnregisterFaultTest,
    ::testing::Values(
        // the second open is the value deletion's writable key on A
        UnregisterFaultCase{"WritableKeyForTheValue", "RegOpenKeyExW", 2, ERROR_ACCESS_DENIED,
                            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                            "[HKCU\\T]\n[HKCU\\T\\A]\n\"V\"=\"v\"\n\"W\"=\"w\"\n"},
        UnregisterFaultCase{"ValueDeletion", "RegDeleteValueW", 1, ERROR_CANTWRITE, HRESULT_FROM_WIN32(ERROR_CANTWRITE),
                            "[HKCU\\T]\n[HKCU\\T\\A]\n\"V\"=\"v\"\n\"W\"=\"w\"\n"},
        UnregisterFaultCase{"ValueNotFoundIsNoFailure", "RegDeleteValueW", 1, ERROR_FILE_NOT_FOUND, S_OK, kEmpty},
        UnregisterFaultCase{"KeyDeletion", "RegDeleteKeyW", 1, ERROR_CANTWRITE, HRESULT_FROM_WIN32(ERROR_CANTWRITE),
                            "[HKCU\\T]\n[HKCU\\T\\A]\n\"W\"=\"w\"\n"},
        // a failed count is taken for none
        UnregisterFaultCase{"SubkeyCount", "RegQueryInfoKeyW", 1, ERROR_CANTREAD, S_OK, kEmpty}),
    [](const auto& info) { return std::string(info.param.Name); });

// After a register pass that failed halfway, the unregister pass removes
// every key of the block without subkeys left that is not protected, found
// or created, and every named value that is not protected.
TEST_F(WalkTest, UnregisteringAfterAFailedRegisterRemovesTheBlock) {
    SeedKey(HKEY_CURRENT_USER, u"T\\Found", {{u"Before", u"b"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\Shared", {{u"Mine", u"old"}, {u"Theirs", u"t"}});
    SeedKey(HKEY_CURRENT_USER, u"T\\Shared\\Other");
    const std::u16string block =
        u"Found { Val N = s 'x' } NoRemove Shared { Val Mine = s 'm' } New = s 'y' Bad = b 'abc' After }";
    ASSERT_EQ(E_FAIL, Register(block).Result);
    EXPECT_EQ(S_OK, Unregister(block).Result);
    EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\Shared]\n\"Theirs\"=\"t\"\n[HKCU\\T\\Shared\\Other]\n", Tree());
}

// ---- nesting ----

// A chain of keys K\K\...; the innermost one with an empty block of its
// own or without one.
std::u16string Chain(int keys, bool innermostBlock) {
    std::u16string block;
    for (int i = 1; i < keys; ++i) block += u"K { ";
    block += innermostBlock ? u"K { } " : u"K ";
    for (int i = 1; i < keys; ++i) block += u"} ";
    return block + u"}";
}

int Depth(const std::string& tree) {
    int deepest = 0;
    for (size_t at = 0; (at = tree.find('[', at)) != std::string::npos; ++at) {
        const size_t end = tree.find(']', at);
        int levels = 0;
        for (size_t i = at; i < end; ++i) levels += tree[i] == '\\';
        deepest = std::max(deepest, levels);
    }
    return deepest;
}

// The registry holds keys 512 levels below a hive's root at most, and the
// walk nests 512 blocks at most. Walked against HKCU itself, so that each
// nested block is one level below the root: both limits meet at 512.
WalkOutcome RegisterAtRoot(const std::u16string& block) { return WalkBlock(block, HKEY_CURRENT_USER, true); }
WalkOutcome UnregisterAtRoot(const std::u16string& block) { return WalkBlock(block, HKEY_CURRENT_USER, false); }
std::string RootChain() { return DumpTree(HKEY_CURRENT_USER, u"K"); }

TEST_F(WalkTest, NestingUpToTheRegistrysLimitIsWalkedInBothPasses) {
    const std::u16string block = Chain(512, false);
    ASSERT_EQ(S_OK, RegisterAtRoot(block).Result);
    EXPECT_EQ(512, Depth(RootChain()));  // K at 512 levels below HKCU
    EXPECT_EQ(S_OK, UnregisterAtRoot(block).Result);
    EXPECT_EQ("", RootChain());

    // A tree that deep is also cleared as a whole.
    ASSERT_EQ(S_OK, RegisterAtRoot(block).Result);
    EXPECT_EQ(S_OK, RegisterAtRoot(u"ForceRemove K }").Result);
    EXPECT_EQ("[HKCU\\K]\n", RootChain());
}

TEST_F(WalkTest, NestingDeeperThanTheLimitIsRefused) {
    const std::u16string block = Chain(512, true);  // 513 nested blocks
    EXPECT_EQ(DISP_E_EXCEPTION, RegisterAtRoot(block).Result);
    EXPECT_EQ(512, Depth(RootChain()));
    EXPECT_EQ(DISP_E_EXCEPTION, UnregisterAtRoot(block).Result);
}

// Below HKCU\T the registry's limit comes first: the create that would go
// one level deeper is refused, and the walk answers its code.
TEST_F(WalkTest, AKeyBeyondTheRegistrysDepthIsRefusedByTheRegistry) {
    const std::u16string block = Chain(512, false);
    EXPECT_EQ(E_INVALIDARG, Register(block).Result);
    EXPECT_EQ(512, Depth(Tree()));  // T, then K at 511 levels below it
    EXPECT_EQ(S_OK, Unregister(block).Result);
    EXPECT_EQ(kEmpty, Tree());
}

// A hostile script of any depth fails without exhausting the stack.
TEST_F(WalkTest, AHostilelyDeepScriptFailsCleanly) {
    std::u16string block;
    for (int i = 0; i < 100000; ++i) block += u"K{\n{ ";
    EXPECT_EQ(DISP_E_EXCEPTION, RegisterAtRoot(block).Result);
    EXPECT_EQ(DISP_E_EXCEPTION, UnregisterAtRoot(block).Result);
    EXPECT_EQ(DISP_E_EXCEPTION, WalkBlock(block, nullptr, false).Result);
}

// ---- failures of the registry and the allocator ----

const std::u16string kFaultBlock =
    u"ForceRemove Old { Sub = s 's' } Keep { Val N = d '7' Inner = m 'a\\0b' { Val Bin = b '0102' } } "
    u"NoRemove Shared { Mine } }";

// Any single registry call of the register pass that fails ends it with
// that call's code (or the refusal of a key opened for reading only, when
// the write open is the one that failed), leaks nothing, and the unregister
// pass over the same block then leaves what no unregistration removes.
TEST_F(WalkTest, EachFailedRegistryCallOfTheRegisterPassIsAnsweredAndUndone) {
    constexpr LONG kCode = ERROR_CANTWRITE;
    for (const char* function :
         {"RegOpenKeyExW", "RegCreateKeyExW", "RegSetValueExW", "RegEnumKeyExW", "RegDeleteKeyW"}) {
        for (ULONG n = 1; n <= 12; ++n) {
            SCOPED_TRACE(std::string(function) + " #" + std::to_string(n));
            Parent.CloseKey();
            QvTestResetRegistry();
            SeedKey(HKEY_CURRENT_USER, u"T\\Old\\Deep\\Deeper");
            OpenParent();
            QvTestFailRegistryCall(n, function, kCode);
            const HRESULT hr = Register(kFaultBlock).Result;
            CancelFaults();
            if (FAILED(hr)) {
                EXPECT_TRUE(hr == HRESULT_FROM_WIN32(kCode) || hr == E_ACCESSDENIED) << std::hex << hr;
            }
            EXPECT_EQ(S_OK, Unregister(kFaultBlock).Result);
            const std::string tree = Tree();
            // What the block wrote is gone; Shared stays once created, and
            // Old's old tree when the faulted call was part of its deletion.
            EXPECT_EQ(std::string::npos, tree.find("Keep")) << tree;
            EXPECT_EQ(std::string::npos, tree.find("\\Sub]")) << tree;
            EXPECT_EQ(std::string::npos, tree.find("Mine")) << tree;
            EXPECT_TRUE(tree == "[HKCU\\T]\n[HKCU\\T\\Shared]\n" || tree == kEmpty ||
                        tree.rfind("[HKCU\\T]\n[HKCU\\T\\Old]\n[HKCU\\T\\Old\\Deep]\n", 0) == 0)
                << tree;
            Parent.CloseKey();
            ExpectNothingOpen();
            OpenParent();
        }
    }
}

TEST_F(WalkTest, EachFailedRegistryCallOfTheUnregisterPassIsAnswered) {
    constexpr LONG kCode = ERROR_CANTWRITE;
    for (const char* function : {"RegOpenKeyExW", "RegDeleteValueW", "RegQueryInfoKeyW", "RegDeleteKeyW"}) {
        for (ULONG n = 1; n <= 8; ++n) {
            SCOPED_TRACE(std::string(function) + " #" + std::to_string(n));
            ASSERT_EQ(S_OK, Register(kFaultBlock).Result);
            QvTestFailRegistryCall(n, function, kCode);
            const HRESULT hr = Unregister(kFaultBlock).Result;
            CancelFaults();
            EXPECT_TRUE(hr == S_OK || hr == HRESULT_FROM_WIN32(kCode) || hr == E_ACCESSDENIED) << std::hex << hr;
            // A second, clean pass finishes the removal.
            EXPECT_EQ(S_OK, Unregister(kFaultBlock).Result);
            EXPECT_EQ("[HKCU\\T]\n[HKCU\\T\\Shared]\n", Tree());
            Parent.CloseKey();
            ExpectNothingOpen();
            OpenParent();
        }
    }
}

// Each heap conversion of the pass fails in turn: the pass answers the
// type's code, the failed value is not written, nothing is left allocated.
// The dump of a value's bytes: the pattern repeated.
std::string Bytes(const char* pattern, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += std::string(i == 0 ? "" : ",") + pattern;
    return out;
}

TEST_F(WalkTest, EachFailedAllocationIsAnsweredWithNothingLeaked) {
    const std::u16string binary(600, u'f');  // 300 bytes: heap
    const std::u16string list(200, u'x');    // 404 bytes: heap
    const std::u16string block = u"A = b '" + binary + u"' B = m '" + list + u"' C { Val N = b '" + binary + u"' } }";
    const std::string a = "[HKCU\\T\\A]\n@=hex:" + Bytes("ff", 300) + "\n";
    const std::string b = "[HKCU\\T\\B]\n@=hex(7):" + Bytes("78,00", 200) + ",00,00,00,00\n";
    const std::string c = "[HKCU\\T\\C]\n";
    const struct {
        HRESULT Result;
        std::string Tree;
    } expected[] = {
        {E_FAIL, "[HKCU\\T]\n[HKCU\\T\\A]\n"},
        {E_OUTOFMEMORY, "[HKCU\\T]\n" + a + "[HKCU\\T\\B]\n"},
        {E_FAIL, "[HKCU\\T]\n" + a + b + c},
        {S_OK, "[HKCU\\T]\n" + a + b + c + "\"N\"=hex:" + Bytes("ff", 300) + "\n"},
    };
    for (ULONG n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(S_OK, Unregister(block).Result);
        ASSERT_EQ(kEmpty, Tree());
        QvTestFailTaskAllocation(n);  // the fourth is never asked for
        EXPECT_EQ(expected[n - 1].Result, Register(block).Result);
        CancelFaults();
        EXPECT_EQ(expected[n - 1].Tree, Tree());
        EXPECT_EQ(Baseline.TaskAllocations, QvTestLiveTaskAllocations());
    }
}

}  // namespace
}  // namespace qvtest
