// The root names of key paths, as the host tool reads them through the test
// control: the platform's one table of predefined keys.
#include <gtest/gtest.h>

#include <string>

#include "registry_support.h"

namespace {

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
    return text;
}

// Every predefined key has its full name; reg.exe reads five of them, by that
// name or its abbreviation in any case; the two that hold nothing it does not.
TEST(RegistryRootKeys, NamesAndAbbreviationsOfThePredefinedKeys) {
    const struct {
        HKEY key;
        std::u16string name;
        std::u16string abbreviation;  // empty: reg.exe does not read this key
    } rows[] = {
        {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT", u"HKCR"},
        {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER", u"HKCU"},
        {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE", u"HKLM"},
        {HKEY_USERS, u"HKEY_USERS", u"HKU"},
        {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG", u"HKCC"},
        {HKEY_PERFORMANCE_DATA, u"HKEY_PERFORMANCE_DATA", u""},
        {HKEY_DYN_DATA, u"HKEY_DYN_DATA", u""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(qvp::ToUtf8(row.name));
        const WCHAR* name = QvTestRootKeyName(row.key);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string(name), row.name);
        const HKEY read = row.abbreviation.empty() ? nullptr : row.key;
        EXPECT_EQ(QvTestRootKeyByName(row.name.c_str()), read);
        EXPECT_EQ(QvTestRootKeyByName(Lower(row.name).c_str()), read);
        if (row.abbreviation.empty()) continue;
        EXPECT_EQ(QvTestRootKeyByName(row.abbreviation.c_str()), row.key);
        EXPECT_EQ(QvTestRootKeyByName(Lower(row.abbreviation).c_str()), row.key);
    }
    for (const WCHAR* other : {u"", u"HKPD", u"HKDD", u"HKEY_CLASSES_ROOT\\CLSID", u"HKLM ", u"HKEY_NOWHERE",
                               u"HK\u0130M", u"HKEY_CLASSES_ROOT\u0131"})
        EXPECT_EQ(QvTestRootKeyByName(other), nullptr) << qvp::ToUtf8(other);
    EXPECT_EQ(QvTestRootKeyByName(nullptr), nullptr);
    EXPECT_EQ(QvTestRootKeyName(nullptr), nullptr);
    EXPECT_EQ(QvTestRootKeyName(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000007)))),
              nullptr);
}

}  // namespace
