// CKeyHandle: ownership of one open key, the multi-string writer and the
// depth-first subtree deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar/key_handle.h"
#include "tests/registrar/registry_fixture.h"

namespace qvtest {
namespace {

// Whether the handle still works: a closed or never-owned handle answers
// ERROR_INVALID_HANDLE.
LONG QueryKey(HKEY key) {
    // The count is thrown away. The query changes nothing, and its return code is what tells
    // whether the handle is open.
    DWORD subKeys = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
}

using KeyHandleTest = RegistryTest;

// A failed open must leave the held key open and in place, while a successful one closes it. The
// number of open handles stays one above the baseline through the swap, so neither key is leaked.
TEST_F(KeyHandleTest, OpenReplacesTheHeldKeyOnlyWhenItSucceeds) {
    SeedKey(HKEY_CURRENT_USER, u"T\\A");
    SeedKey(HKEY_CURRENT_USER, u"T\\B");
    CKeyHandle handle;
    ASSERT_EQ(ERROR_SUCCESS, handle.OpenKey(HKEY_CURRENT_USER, u"T\\A", KEY_READ));
    const HKEY first = handle.Get();
    EXPECT_EQ(Baseline.RegistryHandles + 1, QvTestOpenRegistryHandles());

    EXPECT_EQ(ERROR_FILE_NOT_FOUND, handle.OpenKey(HKEY_CURRENT_USER, u"T\\Missing", KEY_READ));
    EXPECT_EQ(first, handle.Get());
    EXPECT_EQ(ERROR_SUCCESS, QueryKey(first));

    ASSERT_EQ(ERROR_SUCCESS, handle.OpenKey(HKEY_CURRENT_USER, u"T\\B", KEY_READ));
    EXPECT_NE(first, handle.Get());
    // first is only a copy of the handle's value. It went dead when the second open replaced the
    // key, so a value taken from Get must not be used after that.
    EXPECT_EQ(ERROR_INVALID_HANDLE, QueryKey(first));
    EXPECT_EQ(Baseline.RegistryHandles + 1, QvTestOpenRegistryHandles());

    EXPECT_EQ(ERROR_SUCCESS, handle.CloseKey());
    EXPECT_EQ(nullptr, handle.Get());
    EXPECT_EQ(ERROR_SUCCESS, handle.CloseKey());  // holding none
}

TEST_F(KeyHandleTest, CreateReportsTheDispositionAndKeepsTheHeldKeyOnFailure) {
    CKeyHandle handle;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              handle.CreateKey(HKEY_CURRENT_USER, u"T", nullptr, 0, kKeyReadWrite, nullptr, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    const HKEY created = handle.Get();

    ASSERT_EQ(ERROR_SUCCESS,
              handle.CreateKey(HKEY_CURRENT_USER, u"T", nullptr, 0, kKeyReadWrite, nullptr, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    // Opening the same path again still gives a new handle and closes the earlier one.
    EXPECT_EQ(ERROR_INVALID_HANDLE, QueryKey(created));
    const HKEY reopened = handle.Get();

    // A marker that is neither disposition, to show that a failing CreateKey does not write the
    // variable.
    disposition = 0xABCD;
    QvTestFailRegistryCall(1, "RegCreateKeyExW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              handle.CreateKey(HKEY_CURRENT_USER, u"T\\New", nullptr, 0, kKeyReadWrite, nullptr, &disposition));
    EXPECT_EQ(reopened, handle.Get());
    EXPECT_EQ(0xABCDu, disposition);
    // T\New is absent from the dump: the failed creation left nothing behind.
    EXPECT_EQ("[HKCU\\T]\n", DumpTree(HKEY_CURRENT_USER, u"T"));
}

TEST_F(KeyHandleTest, DestructionReleasesAnOwnedKeyButNeverABorrowedOne) {
    SeedKey(HKEY_CURRENT_USER, u"T");
    HKEY lent = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"T", 0, KEY_READ, &lent));
    {
        CKeyHandle borrowed;
        borrowed.Borrow(lent);
        EXPECT_EQ(lent, borrowed.Get());
        // Forget empties the object without closing the key, so lent still works after the block
        // and the test has to close it itself.
        borrowed.Forget();
        EXPECT_EQ(nullptr, borrowed.Get());
    }
    EXPECT_EQ(ERROR_SUCCESS, QueryKey(lent));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(lent));

    {
        CKeyHandle owned;
        ASSERT_EQ(ERROR_SUCCESS, owned.OpenKey(HKEY_CURRENT_USER, u"T", KEY_READ));
        EXPECT_EQ(Baseline.RegistryHandles + 1, QvTestOpenRegistryHandles());
    }
    EXPECT_EQ(Baseline.RegistryHandles, QvTestOpenRegistryHandles());
}

struct MultiStringCase {
    std::u16string List;  // with every NUL spelled out, including the ending ones
    std::string Dump;
};
void PrintTo(const MultiStringCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.List); }

class WriteMultiStringTest : public RegistryTest, public ::testing::WithParamInterface<MultiStringCase> {};

TEST_P(WriteMultiStringTest, WritesTheListUpToItsFirstEmptyString) {
    SeedKey(HKEY_CURRENT_USER, u"T");
    CKeyHandle handle;
    ASSERT_EQ(ERROR_SUCCESS, handle.OpenKey(HKEY_CURRENT_USER, u"T", kKeyReadWrite));
    // Only a pointer is passed, so the writer has to find the end itself. For "a", NUL, NUL, "b"
    // it stops at the empty string and writes three units, 6 bytes; the b is not stored.
    EXPECT_EQ(ERROR_SUCCESS, handle.WriteMultiString(u"List", GetParam().List.c_str()));
    EXPECT_EQ("[HKCU\\T]\n" + GetParam().Dump, DumpTree(HKEY_CURRENT_USER, u"T"));
}

INSTANTIATE_TEST_SUITE_P(Lists, WriteMultiStringTest,
                         ::testing::Values(
                             // one and two in 18 bytes
                             MultiStringCase{std::u16string(u"one\0two\0\0", 9),
                                             "\"List\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\n"},
                             // an empty list is one NUL, 2 bytes
                             MultiStringCase{std::u16string(u"\0", 1), "\"List\"=hex(7):00,00\n"},
                             // an empty string ends the list: a alone, in 6 bytes
                             MultiStringCase{std::u16string(u"a\0\0b\0\0", 6), "\"List\"=hex(7):61,00,00,00,00,00\n"}));

TEST_F(KeyHandleTest, WriteMultiStringRefusesANullList) {
    SeedKey(HKEY_CURRENT_USER, u"T");
    CKeyHandle handle;
    ASSERT_EQ(ERROR_SUCCESS, handle.OpenKey(HKEY_CURRENT_USER, u"T", kKeyReadWrite));
    EXPECT_EQ(ERROR_INVALID_DATA, handle.WriteMultiString(u"List", nullptr));
    // The refusal comes before anything is written: the key has no List value, not even an empty
    // one.
    EXPECT_EQ("[HKCU\\T]\n", DumpTree(HKEY_CURRENT_USER, u"T"));
}

class DeleteSubtreeTest : public RegistryTest {
protected:
    // A has subkeys on two levels, some with values, so its deletion has to work from the bottom
    // up. Keep is its sibling and shows that the deletion stays inside A.
    void SetUp() override {
        RegistryTest::SetUp();
        SeedKey(HKEY_CURRENT_USER, u"T\\Keep", {{u"", u"stays"}});
        SeedKey(HKEY_CURRENT_USER, u"T\\A\\B\\C", {{u"v", u"1"}});
        SeedKey(HKEY_CURRENT_USER, u"T\\A\\B\\D");
        SeedKey(HKEY_CURRENT_USER, u"T\\A\\E", {{u"", u"e"}});
        ASSERT_EQ(ERROR_SUCCESS, Parent.OpenKey(HKEY_CURRENT_USER, u"T", kKeyReadWrite));
    }
    void TearDown() override {
        // The member's own destructor runs only after TearDown, so without this call the key would
        // still be open while the base class tears down.
        Parent.CloseKey();
        RegistryTest::TearDown();
    }

    CKeyHandle Parent;
};

TEST_F(DeleteSubtreeTest, RemovesTheKeyWithEverythingBeneathIt) {
    // The key was seeded as A; registry key names ignore case, so the lower-case name has to find
    // it.
    EXPECT_EQ(ERROR_SUCCESS, Parent.DeleteSubtree(u"a"));
    EXPECT_EQ(
        "[HKCU\\T]\n"
        "[HKCU\\T\\Keep]\n"
        "@=\"stays\"\n",
        DumpTree(HKEY_CURRENT_USER, u"T"));
}

TEST_F(DeleteSubtreeTest, AMissingKeyAnswersTheOpensCodeAndDeletesNothing) {
    const std::string before = DumpTree(HKEY_CURRENT_USER, u"T");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Parent.DeleteSubtree(u"Missing"));
    EXPECT_EQ(before, DumpTree(HKEY_CURRENT_USER, u"T"));
}

// A failed call stops the walk with everything not yet deleted in place.
struct SubtreeFailure {
    const char* Name;
    const char* Call;  // the call that fails, ERROR_ACCESS_DENIED
    // Counts from 1 and only calls of the function named in Call: the second RegDeleteKeyW is
    // meant however many other registry calls come between.
    ULONG Nth;
    std::string Kept;  // what stays below T\A\B beside D
};

// GoogleTest finds this function through the type's namespace and prints the case's name instead
// of its raw bytes.
void PrintTo(const SubtreeFailure& c, std::ostream* out) { *out << c.Name; }

class DeleteSubtreeFailure : public DeleteSubtreeTest, public ::testing::WithParamInterface<SubtreeFailure> {};

// With the second deletion failing, C is already gone and D is the key that could not be deleted,
// so B, A and E remain too. With the enumeration failing, the code returned is that of the refused
// deletion, which is also ERROR_ACCESS_DENIED.
TEST_P(DeleteSubtreeFailure, StopsThereWithTheRestInPlace) {
    const SubtreeFailure& c = GetParam();
    // Armed after SetUp, so the calls that seed the tree and open Parent do not use up the count.
    QvTestFailRegistryCall(c.Nth, c.Call, ERROR_ACCESS_DENIED);
    EXPECT_EQ(ERROR_ACCESS_DENIED, Parent.DeleteSubtree(u"A"));
    EXPECT_EQ("[HKCU\\T]\n"
              "[HKCU\\T\\A]\n"
              "[HKCU\\T\\A\\B]\n" +
                  c.Kept +
                  "[HKCU\\T\\A\\B\\D]\n"
                  "[HKCU\\T\\A\\E]\n"
                  "@=\"e\"\n"
                  "[HKCU\\T\\Keep]\n"
                  "@=\"stays\"\n",
              DumpTree(HKEY_CURRENT_USER, u"T"));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DeleteSubtreeFailure,
    ::testing::Values(
        // The first deletion is the deepest key (C); the second one fails.
        SubtreeFailure{"SecondDeletion", "RegDeleteKeyW", 2, ""},
        // A subkey that cannot be enumerated ends the walk at the key's own
        // deletion, which refuses a key that still has subkeys.
        SubtreeFailure{"FirstEnumeration", "RegEnumKeyExW", 1, "[HKCU\\T\\A\\B\\C]\n\"v\"=\"1\"\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Registry calls grow with the number of keys deleted, not faster.
TEST_F(KeyHandleTest, DeleteSubtreeCallsGrowLinearlyWithTheSubkeys) {
    // Answers how many registry calls it takes to delete Wide with the given number of subkeys.
    // Seeding and opening happen before the first reading and are not counted. Wide is gone
    // afterwards, so the next run starts with exactly its own keys.
    auto callsFor = [](int subKeys) {
        for (int i = 0; i < subKeys; ++i) {
            const std::string number = std::to_string(i);
            const std::u16string path = u"T\\Wide\\K" + std::u16string(number.begin(), number.end());
            SeedKey(HKEY_CURRENT_USER, path.c_str());
        }
        CKeyHandle parent;
        EXPECT_EQ(ERROR_SUCCESS, parent.OpenKey(HKEY_CURRENT_USER, u"T", kKeyReadWrite));
        const ULONG before = QvTestRegistryCalls();
        EXPECT_EQ(ERROR_SUCCESS, parent.DeleteSubtree(u"Wide"));
        return QvTestRegistryCalls() - before;
    };
    const ULONG hundred = callsFor(100);
    const ULONG fourHundred = callsFor(400);
    EXPECT_EQ("[HKCU\\T]\n", DumpTree(HKEY_CURRENT_USER, u"T"));
    // A fixed cost plus a constant cost for each key stays within this bound, since the fixed part
    // is counted four times on the right. A walk whose cost for each key rose with the number of
    // keys would break it.
    EXPECT_LE(fourHundred, 4 * hundred);
    // At most 600 calls for a hundred subkeys, the calls for Wide itself included.
    EXPECT_LE(hundred, 6u * 100);
}

}  // namespace
}  // namespace qvtest
