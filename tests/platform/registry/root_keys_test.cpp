// The root names of key paths, as the host tool reads them through the test
// control: the platform's one table of predefined keys.
#include <gtest/gtest.h>

#include <string>

#include "registry_support.h"

namespace {

TEST(RegistryRootKeys, ANameOrItsAbbreviationInAnyCaseNamesItsKey) {
    const struct {
        const WCHAR* name;
        HKEY key;
    } rows[] = {
        {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {u"hkcr", HKEY_CLASSES_ROOT},
        {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {u"HkCu", HKEY_CURRENT_USER},
        {u"hkey_local_machine", HKEY_LOCAL_MACHINE},
        {u"HKLM", HKEY_LOCAL_MACHINE},
        {u"HKEY_USERS", HKEY_USERS},
        {u"HKU", HKEY_USERS},
        {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {u"hkcc", HKEY_CURRENT_CONFIG},
        // reg.exe names five roots: the empty ones and unknown names are no root.
        {u"HKEY_PERFORMANCE_DATA", nullptr},
        {u"HKEY_DYN_DATA", nullptr},
        {u"HKPD", nullptr},
        {u"", nullptr},
        {u"HKEY_CLASSES_ROOT\\CLSID", nullptr},
        {u"HKLM ", nullptr},
        {u"HKEY_NOWHERE", nullptr},
        {u"HK\u0130M", nullptr},
    };
    for (const auto& row : rows) EXPECT_EQ(QvTestRootKeyByName(row.name), row.key) << qvp::ToUtf8(row.name);
    EXPECT_EQ(QvTestRootKeyByName(nullptr), nullptr);
}

TEST(RegistryRootKeys, EveryPredefinedKeyHasItsFullName) {
    const struct {
        HKEY key;
        const WCHAR* name;
    } rows[] = {
        {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT"},
        {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER"},
        {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
        {HKEY_USERS, u"HKEY_USERS"},
        {HKEY_PERFORMANCE_DATA, u"HKEY_PERFORMANCE_DATA"},
        {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG"},
        {HKEY_DYN_DATA, u"HKEY_DYN_DATA"},
    };
    for (const auto& row : rows) {
        const WCHAR* name = QvTestRootKeyName(row.key);
        ASSERT_NE(name, nullptr) << qvp::ToUtf8(row.name);
        EXPECT_EQ(std::u16string(name), row.name);
    }
    EXPECT_EQ(QvTestRootKeyName(nullptr), nullptr);
    EXPECT_EQ(QvTestRootKeyName(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000007)))),
              nullptr);
}

}  // namespace
