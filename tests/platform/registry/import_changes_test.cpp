// The registry's .reg import (all or nothing, as the registry editor's
// sections say, elevation respected) and the listing of what changed since
// a saved text, which imports back to the same registry.
#include <string>

#include "registry_fixture.h"

namespace {

using namespace registry_test;

const char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

std::string Utf8(const std::u16string& text) {
    return qvp::ToUtf8(text);
}

LONG Import(const std::string& file, std::string* reason = nullptr) {
    // Filled beforehand, so that a reason the import never wrote reads "untouched" instead of
    // stray memory.
    char error[256] = "untouched";
    const LONG result = QvTestImportRegistry(file.data(), file.size(), error, sizeof error);
    if (reason != nullptr) *reason = error;
    return result;
}

// Every root, as the whole registry's text.
std::string Everything() {
    // The header makes the snapshot a registry file that Import takes as it is. HKEY_CLASSES_ROOT
    // is not in the list because its keys already appear under
    // HKEY_LOCAL_MACHINE\Software\Classes.
    std::string text = kHeader;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER}) text += Utf8(QvTestExportRegistryText(root));
    return text;
}

std::string ChangesSince(const std::string& before) {
    DWORD chars = 0;
    // The first call passes no buffer and learns the size. It must answer ERROR_MORE_DATA even
    // when the listing turns out empty, as it does right after a snapshot.
    EXPECT_EQ(QvTestRegistryChanges(before.data(), before.size(), nullptr, &chars), ERROR_MORE_DATA);
    std::u16string text(chars, u'\0');
    EXPECT_EQ(QvTestRegistryChanges(before.data(), before.size(), text.data(), &chars), ERROR_SUCCESS);
    // The second call puts the length it wrote into chars, and the buffer is cut to that.
    text.resize(chars);
    return Utf8(text);
}

// Creates the key (and the keys on the way) and sets string values on it;
// an empty name is the default value.
void SeedKey(HKEY root, const char16_t* path,
             std::initializer_list<std::pair<const char16_t*, const char16_t*>> values) {
    Key key;
    ASSERT_EQ(Create(root, path, key), ERROR_SUCCESS);
    // ASSERT_EQ returns from this helper only, which is why it is void; the calling test records
    // the failure and goes on.
    for (const auto& [name, text] : values) ASSERT_EQ(Set(key.get(), name, REG_SZ, Strings({text})), ERROR_SUCCESS);
}

std::string Dump(HKEY root, const char16_t* path) {
    return Utf8(QvTestExportRegistryText(root, path));
}

class RegistryImport : public RegistryTest {};

TEST_F(RegistryImport, SectionsCreateAndRemoveAsTheRegistryEditorReadsThem) {
    // Kept open across both imports, to show at the end that they change the key in place and do
    // not replace it.
    Key open;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Kept", open), ERROR_SUCCESS);
    ASSERT_EQ(Import(std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Kept]\n\"a\"=\"1\"\n\"b\"=dword:00000002\n"
                                            "[HKEY_CURRENT_USER\\Software\\Gone\\Deep]\n"
                                            "[HKEY_CLASSES_ROOT\\Folder\\shellex]\n@=\"view\"\n"),
              ERROR_SUCCESS);
    // A section with a leading minus removes the key with all below it, so Gone goes although Deep
    // is still in it. A value set to a bare minus removes that value alone, so "b" stays.
    ASSERT_EQ(Import(std::string(kHeader) + "[-HKEY_CURRENT_USER\\Software\\Gone]\n"
                                            "[HKEY_CURRENT_USER\\Software\\Kept]\n\"a\"=-\n"),
              ERROR_SUCCESS);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, u"Software"),
              "[HKEY_CURRENT_USER\\Software]\n[HKEY_CURRENT_USER\\Software\\Kept]\n\"b\"=dword:00000002\n");
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Folder\\shellex"),
              "[HKEY_LOCAL_MACHINE\\Software\\Classes\\Folder\\shellex]\n@=\"view\"\n");
    // A handle opened before the import still sees its key.
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(open.get(), u"b", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
}

TEST_F(RegistryImport, AFileWithAFaultChangesNothing) {
    struct {
        const char* file;
        const char* reason;
    } const cases[] = {
        {"[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=\"1\"\n[HKEY_CURRENT_USER\\Software\\B]\n\"y\"=dword:zz\n",
         "line 6: malformed dword value"},
        {"[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=\"1\"\n[HKEY_NOWHERE\\A]\n", "line 5: bad key path"},
        {"[HKEY_CURRENT_USER\\Software\\A\n", "line 3: unterminated section"},
        {"\"x\"=\"1\"\n", "line 3: value outside a key section"},
    };
    // Taken once, before the loop: every refused file must leave exactly this text.
    const std::string before = Everything();
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(Import(std::string(kHeader) + c.file, &reason), ERROR_INVALID_DATA) << c.file;
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(Everything(), before) << c.file;
    }
    std::string reason;
    EXPECT_EQ(Import("[HKEY_CURRENT_USER\\Software\\A]\n", &reason), ERROR_INVALID_DATA);
    // Only a part of the reason is checked here, the rest of the wording being free.
    EXPECT_NE(reason.find("not a registry file"), std::string::npos) << reason;
}

TEST_F(RegistryImport, MachineKeysNeedElevation) {
    QvTestSetElevated(FALSE);
    std::string reason;
    EXPECT_EQ(Import(std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Mine]\n"
                                            "[HKEY_CLASSES_ROOT\\CLSID\\X]\n",
                     &reason),
              ERROR_ACCESS_DENIED);
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(reason.rfind("line 4: access denied", 0), 0u) << reason;
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, u"Software\\Mine"), "") << "all or nothing";
    EXPECT_EQ(Import(std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Mine]\n"), ERROR_SUCCESS);
    // The export of an absent key is empty text, so any text at all shows that the key is there.
    EXPECT_NE(Dump(HKEY_CURRENT_USER, u"Software\\Mine"), "");
}

TEST_F(RegistryImport, ChangesListWhatChangedAndImportBackToTheSameRegistry) {
    SeedKey(HKEY_CURRENT_USER, u"Software\\Old", {{u"", u"default"}, {u"same", u"1"}, {u"edited", u"before"}});
    SeedKey(HKEY_CURRENT_USER, u"Software\\Old\\Removed\\Below", {{u"v", u"x"}});
    const std::string before = Everything();
    EXPECT_EQ(ChangesSince(before), "");

    // The key exists already, so this only edits one value and adds another; "same" is left alone
    // and must stay out of the listing.
    SeedKey(HKEY_CURRENT_USER, u"Software\\Old", {{u"edited", u"after"}, {u"new", u"2"}});
    Key old;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Old", old, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(old.get(), nullptr), ERROR_SUCCESS);
    // RegDeleteKeyW refuses a key that has subkeys, so the child has to go first.
    ASSERT_EQ(RegDeleteKeyW(old.get(), u"Removed\\Below"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(old.get(), u"Removed"), ERROR_SUCCESS);
    SeedKey(HKEY_CLASSES_ROOT, u"CLSID\\{0}\\InprocServer32", {{u"", u"Z:\\m.so"}});
    const std::string changes = ChangesSince(before);
    // A new key gets a section even without values, as {0} does, while the removed key gets a
    // single section that stands for Below too. The deleted default value appears as "@=-".
    EXPECT_EQ(changes,
              "[HKEY_CLASSES_ROOT\\CLSID\\{0}]\n"
              "[HKEY_CLASSES_ROOT\\CLSID\\{0}\\InprocServer32]\n"
              "@=\"Z:\\\\m.so\"\n"
              "[HKEY_CURRENT_USER\\Software\\Old]\n"
              "@=-\n"
              "\"edited\"=\"after\"\n"
              "\"new\"=\"2\"\n"
              "[-HKEY_CURRENT_USER\\Software\\Old\\Removed]\n");

    const std::string after = Everything();
    // Starting from an emptied registry, the snapshot and then the changes must rebuild the later
    // state; without the reset the comparison would hold whatever the imports did.
    QvTestResetRegistry();
    ASSERT_EQ(Import(before), ERROR_SUCCESS);
    ASSERT_EQ(Import(std::string(kHeader) + changes), ERROR_SUCCESS);
    EXPECT_EQ(Everything(), after);
}

}  // namespace
