// Package identity: the family name Windows forms from name and publisher,
// and the query of a family's packages registered for the user, both as a
// module reaches them: through GetProcAddress of KERNEL32.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_control.h"

namespace {

// Checks two package identity calls: one that forms a family name from a package's name and
// publisher, and one that lists the registered packages of a family. The function types here give
// a signature to the exports that the tests look up at run time. The family name tests need no
// registry and build a PACKAGE_ID directly. The query tests share a fixture that starts from a
// reset registry, writes package keys into it and then asks the export what it finds. Both calls
// report the sizes they need through in-out parameters, so the tests set those again before each
// call that depends on them.
typedef LONG(WINAPI* FamilyNameFromId)(const PACKAGE_ID*, UINT32*, PWSTR);
typedef LONG(WINAPI* PackagesByFamily)(PCWSTR, UINT32*, PWSTR*, UINT32*, WCHAR*);

// T must match the export's real signature, since the casts check nothing. A name that is not
// exported gives null, so callers test the result before they call it.
template <class T>
T Kernel32(const char* name) {
    HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
    EXPECT_NE(nullptr, kernel32) << "kernel32 is in every process";
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// Answers failures as text in brackets, which can never equal an expected family name, so a
// comparison fails and shows the reason. Only the last decimal digit of an error is kept: 87 reads
// "(error 7)".
std::u16string FamilyOf(const char16_t* name, const char16_t* publisher) {
    PACKAGE_ID id{};
    id.processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    id.name = const_cast<PWSTR>(name);
    id.publisher = const_cast<PWSTR>(publisher);
    auto fromId = Kernel32<FamilyNameFromId>("PackageFamilyNameFromId");
    if (fromId == nullptr) return u"(not served)";
    WCHAR buffer[PACKAGE_FAMILY_NAME_MAX_LENGTH + 1];
    // In, the room in characters including the terminator; out, the characters used, again with
    // the terminator.
    UINT32 length = PACKAGE_FAMILY_NAME_MAX_LENGTH + 1;
    const LONG result = fromId(&id, &length, buffer);
    if (result != ERROR_SUCCESS) return u"(error " + std::u16string(1, char16_t(u'0' + result % 10)) + u")";
    EXPECT_EQ(std::char_traits<char16_t>::length(buffer) + 1, length) << "the length counts the terminator";
    return buffer;
}

// The public vectors: Microsoft's own publisher, and ours.
TEST(PackageFamilyName, IsTheNameAndTheCrockfordPublisherId) {
    EXPECT_EQ(u"Microsoft.WindowsCalculator_8wekyb3d8bbwe",
              FamilyOf(u"Microsoft.WindowsCalculator",
                       u"CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US"));
    EXPECT_EQ(u"Quvaro.ShellExtension_evjxj5d9qnfre", FamilyOf(u"Quvaro.ShellExtension", u"CN=Quvaro Development"));
}

// Walks the size protocol around the exact fit of 36: no buffer, one character short, then just
// enough. Both short calls must answer the needed size, not merely refuse.
TEST(PackageFamilyName, BufferSizesAndRefusals) {
    auto fromId = Kernel32<FamilyNameFromId>("PackageFamilyNameFromId");
    ASSERT_NE(nullptr, fromId);
    PACKAGE_ID id{};
    id.name = const_cast<PWSTR>(u"Quvaro.ShellExtension");
    id.publisher = const_cast<PWSTR>(u"CN=Quvaro Development");
    UINT32 length = 0;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, fromId(&id, &length, nullptr));
    EXPECT_EQ(36u, length) << "21 + 1 + 13 characters and the terminator";
    WCHAR small[36];
    length = 35;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, fromId(&id, &length, small));
    EXPECT_EQ(36u, length);
    length = 36;
    EXPECT_EQ(ERROR_SUCCESS, fromId(&id, &length, small));

    struct Case {
        const char16_t* name;
        const char16_t* publisher;
    } const refused[] = {
        {nullptr, u"CN=Quvaro Development"}, {u"Quvaro.ShellExtension", nullptr}, {u"Quvaro.ShellExtension", u""},
        {u"Qu", u"CN=Quvaro Development"},   {u"Quvaro_Shell", u"CN=Quvaro Development"},
        {u"Quvaro Shell", u"CN=Quvaro Development"},
    };
    // The cases are, in order: no name, no publisher, an empty publisher, a name of two
    // characters, an underscore, which separates the name from the publisher id, and a space.
    for (const Case& c : refused) {
        id.name = const_cast<PWSTR>(c.name);
        id.publisher = const_cast<PWSTR>(c.publisher);
        // Room for 64 characters is ample, so a refusal can only come from the name or the
        // publisher and not from the size.
        length = 64;
        WCHAR buffer[64];
        EXPECT_EQ(ERROR_INVALID_PARAMETER, fromId(&id, &length, buffer))
            << (c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) : "(null)");
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, fromId(nullptr, &length, small));
}

class PackagesOfFamily : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can call query
    // without checking it for null.
    void SetUp() override {
        QvTestResetRegistry();
        QvTestSetElevated(TRUE);
        query = Kernel32<PackagesByFamily>("GetPackagesByPackageFamily");
        ASSERT_NE(nullptr, query);
    }
    // Puts back the elevation and empties the registry, so that no package registered by one test
    // is found by the next.
    void TearDown() override {
        QvTestSetElevated(TRUE);
        QvTestResetRegistry();
    }

    // Registers fullName of family under root's repository, as the
    // deployment tool writes it.
    static void Register(HKEY root, const std::u16string& fullName, const std::u16string& family) {
        // The assertions return from this helper only; the calling test goes on and fails in its
        // own checks if the key is missing.
        HKEY key = nullptr;
        const std::u16string path = std::u16string(QV_TEST_PACKAGE_REPOSITORY) + u"\\" + fullName;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
        // The size is in bytes and includes the terminator: the 35 characters of kFamily give 36 *
        // 2 = 72.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"FamilyName", 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(family.c_str()),
                                                DWORD((family.size() + 1) * sizeof(WCHAR))));
        RegCloseKey(key);
    }

    // The full names answered for family, or the error as "error N".
    std::vector<std::u16string> Query(const char16_t* family, LONG* error = nullptr) {
        // Asks twice: first with no buffers to learn both sizes, then with buffers of exactly
        // those sizes. Success on the first call can only mean that there is nothing to return, so
        // count must be 0. Any other error ends the query with an empty list, and the caller tells
        // the two apart through error.
        UINT32 count = 0, length = 0;
        LONG result = query(family, &count, nullptr, &length, nullptr);
        std::vector<std::u16string> names;
        if (error != nullptr) *error = result;
        if (result == ERROR_SUCCESS) {
            EXPECT_EQ(0u, count);
            return names;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) return names;
        std::vector<PWSTR> pointers(count);
        std::vector<WCHAR> buffer(length);
        result = query(family, &count, pointers.data(), &length, buffer.data());
        if (error != nullptr) *error = result;
        EXPECT_EQ(ERROR_SUCCESS, result);
        // The pointers lead into buffer, which ends with this function, so each name is copied
        // into a string of its own.
        for (UINT32 i = 0; i < count && result == ERROR_SUCCESS; ++i) names.emplace_back(pointers[i]);
        return names;
    }

    PackagesByFamily query = nullptr;
};

const char16_t kFamily[] = u"Quvaro.ShellExtension_evjxj5d9qnfre";
// The full name puts version and architecture between the name and the publisher id of kFamily, so
// two versions share a family but not a full name.
const char16_t kFullName[] = u"Quvaro.ShellExtension_1.0.0.0_x64__evjxj5d9qnfre";

TEST_F(PackagesOfFamily, TheUsersAndTheProvisionedOnesEachOnce) {
    LONG error = -1;
    EXPECT_TRUE(Query(kFamily, &error).empty());
    EXPECT_EQ(ERROR_SUCCESS, error) << "a family without packages is no error";

    Register(HKEY_CURRENT_USER, kFullName, kFamily);
    // Has the same publisher id under another name, so a query that matched on the id alone would
    // return it too.
    Register(HKEY_CURRENT_USER, u"Other.Package_1.0.0.0_x64__evjxj5d9qnfre", u"Other.Package_evjxj5d9qnfre");
    EXPECT_EQ(std::vector<std::u16string>{kFullName}, Query(kFamily));
    // Family names compare without regard to case.
    EXPECT_EQ(std::vector<std::u16string>{kFullName}, Query(u"QUVARO.SHELLEXTENSION_EVJXJ5D9QNFRE"));

    // Provisioned for all users, the same package counts once; another
    // version of the family is another full name.
    Register(HKEY_LOCAL_MACHINE, kFullName, kFamily);
    Register(HKEY_LOCAL_MACHINE, u"Quvaro.ShellExtension_2.0.0.0_x64__evjxj5d9qnfre", kFamily);
    // Comparing whole vectors fixes the order as well: the user's package comes before the one
    // found only under HKEY_LOCAL_MACHINE.
    EXPECT_EQ((std::vector<std::u16string>{kFullName, u"Quvaro.ShellExtension_2.0.0.0_x64__evjxj5d9qnfre"}),
              Query(kFamily));
}

TEST_F(PackagesOfFamily, SizesAndRefusals) {
    Register(HKEY_CURRENT_USER, kFullName, kFamily);
    // Room for one pointer is enough, but 10 characters are not: the full name needs 48 and the
    // terminator. One short buffer is enough to refuse the call, and both needed sizes are still
    // answered.
    UINT32 count = 1, length = 10;
    PWSTR names[1] = {};
    WCHAR buffer[64] = {};
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, query(kFamily, &count, names, &length, buffer));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(std::char_traits<char16_t>::length(kFullName) + 1, length);
    EXPECT_EQ(nullptr, names[0]) << "nothing is written into buffers that are too small";

    // In order: empty, no publisher id, an id of 12 characters instead of 13, an id with "u",
    // which the Crockford alphabet leaves out, and a name of one character.
    const char16_t* const malformed[] = {u"", u"Quvaro.ShellExtension", u"Quvaro.ShellExtension_evjxj5d9qnfr",
                                         u"Quvaro.ShellExtension_evjxj5d9qnfru", u"Q_evjxj5d9qnfre"};
    for (const char16_t* family : malformed) {
        count = 0;
        length = 0;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, query(family, &count, nullptr, &length, nullptr));
    }
    count = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, query(kFamily, &count, nullptr, nullptr, nullptr));
    // A count of 1 promises an array of pointers, so a null array is a bad parameter here and not
    // a question about sizes.
    count = 1;
    length = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, query(kFamily, &count, nullptr, &length, nullptr));

    // The registry's own failure is answered, never "no package".
    QvTestFailRegistryCall(1, "RegOpenKeyExW", ERROR_BUSY);
    count = 0;
    length = 0;
    EXPECT_EQ(ERROR_BUSY, query(kFamily, &count, nullptr, &length, nullptr));
    // Disarms the fault so that it cannot reach the registry calls of later tests.
    QvTestFailRegistryCall(0, nullptr, 0);
}

}  // namespace
