// Import of .reg text: one transaction for the whole file, as the registry
// editor's sections say, elevation respected, and a file with any error
// refused with its line and reason, changing nothing; and the listing of
// what changed since a saved text, which imports back to the same registry.
#include <string>

#include "registry_fixture.h"
#include "tests/support/utf16.h"

namespace {

using namespace registry_test;
using RegistryImportText = RegistryTest;
using test_support::Utf16File;

// The outcome of one import: the call's code, and the text it left in the message buffer, which
// still reads "unset" if the call never wrote there.
struct Imported {
    LONG code;
    std::string message;
};

// The size is passed along with the pointer, so files with zero bytes inside, such as the UTF-16
// ones, reach the importer whole. The message is copied out of the buffer up to its first zero.
Imported Import(const std::string& bytes) {
    char message[512] = "unset";
    const LONG code = QvTestImportRegistry(bytes.data(), bytes.size(), message, sizeof message);
    return {code, message};
}

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kLfHeader = "Windows Registry Editor Version 5.00\n\n";

// Exports one key and what lies below it as UTF-8, so that tests can compare it with plain string
// literals.
std::string Dump(HKEY root, const char16_t* path) {
    return qvp::ToUtf8(QvTestExportRegistryText(root, path));
}

// Every root, as the whole registry's text.
std::string Everything() {
    // Starts with the header, so the result is itself a file that Import accepts.
    // HKEY_CLASSES_ROOT is not in the list because its keys are stored under
    // HKEY_LOCAL_MACHINE\Software\Classes and come out there.
    std::string text = kLfHeader;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER})
        text += qvp::ToUtf8(QvTestExportRegistryText(root));
    return text;
}

// Creates the key (and the keys on the way) and sets string values on it;
// an empty name is the default value.
void SeedKey(HKEY root, const char16_t* path,
             std::initializer_list<std::pair<const char16_t*, const char16_t*>> values) {
    // A failed ASSERT returns from SeedKey only: the calling test is marked as failed but runs on
    // with a half-seeded key.
    Key key;
    ASSERT_EQ(Create(root, path, key), ERROR_SUCCESS);
    for (const auto& [name, text] : values) ASSERT_EQ(Set(key.get(), name, REG_SZ, Strings({text})), ERROR_SUCCESS);
}

// Covers the order of lines within a file, deletion of a whole tree, deletion of a key that does
// not exist, and the mapping of HKEY_CLASSES_ROOT, all in one import.
TEST_F(RegistryImportText, AFileIsAppliedWholeWithItsDeletions) {
    Key old;
    // Old gets a subkey holding a value, so that the import's deletion of Old has to take a whole
    // tree and not just an empty key.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvImport\\Old\\Deep", old), ERROR_SUCCESS);
    ASSERT_EQ(Set(old.get(), u"x", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    old.Close();
    // Lines take effect in file order: "gone" is set and then removed by the next line, so only
    // "keep" may remain. NeverThere was never created, and deleting it must not turn the import
    // into an error.
    const Imported result = Import(kHeader +
                                   "[HKEY_CURRENT_USER\\Software\\QvImport]\r\n"
                                   "\"keep\"=\"yes\"\r\n"
                                   "\"gone\"=dword:00000001\r\n"
                                   "\"gone\"=-\r\n"
                                   "[-HKEY_CURRENT_USER\\Software\\QvImport\\Old]\r\n"
                                   "[-HKEY_CURRENT_USER\\Software\\QvImport\\NeverThere]\r\n"
                                   "[HKEY_CLASSES_ROOT\\QvImported]\r\n"
                                   "@=hex(2):25,00,00,00\r\n");
    EXPECT_EQ(result.code, ERROR_SUCCESS) << result.message;
    // The export covers the subkeys too, so the absence of an Old section shows that both Old and
    // Deep are gone.
    EXPECT_EQ(QvTestExportRegistryText(HKEY_CURRENT_USER, u"Software\\QvImport"),
              u"[HKEY_CURRENT_USER\\Software\\QvImport]\n\"keep\"=\"yes\"\n");
    // The key was written through HKEY_CLASSES_ROOT and is read back through the machine root. Its
    // data is of type 2, REG_EXPAND_SZ: 25,00 is a percent sign in UTF-16 and 00,00 the
    // terminator.
    EXPECT_EQ(QvTestExportRegistryText(HKEY_LOCAL_MACHINE, u"Software\\Classes\\QvImported"),
              u"[HKEY_LOCAL_MACHINE\\Software\\Classes\\QvImported]\n@=hex(2):25,00,00,00\n");
}

// Two imports in a row on the same keys: the first creates, the second removes one tree and one
// value. The handle opened at the start stays open across both.
TEST_F(RegistryImportText, SectionsCreateAndRemoveAsTheRegistryEditorReadsThem) {
    Key open;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Kept", open), ERROR_SUCCESS);
    Imported result = Import(kLfHeader +
                             "[HKEY_CURRENT_USER\\Software\\Kept]\n\"a\"=\"1\"\n\"b\"=dword:00000002\n"
                             "[HKEY_CURRENT_USER\\Software\\Gone\\Deep]\n"
                             "[HKEY_CLASSES_ROOT\\Folder\\shellex]\n@=\"view\"\n");
    // ASSERT and not EXPECT, since the second import removes what this one made and would show
    // nothing without it.
    ASSERT_EQ(result.code, ERROR_SUCCESS) << result.message;
    // Gone was never named in a section of its own; it came into being on the way to Gone\Deep.
    // Deleting it takes Deep along, while "a"=- takes one value and leaves "b" in place.
    result = Import(kLfHeader + "[-HKEY_CURRENT_USER\\Software\\Gone]\n[HKEY_CURRENT_USER\\Software\\Kept]\n\"a\"=-\n");
    ASSERT_EQ(result.code, ERROR_SUCCESS) << result.message;
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, u"Software"),
              "[HKEY_CURRENT_USER\\Software]\n[HKEY_CURRENT_USER\\Software\\Kept]\n\"b\"=dword:00000002\n");
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Folder\\shellex"),
              "[HKEY_LOCAL_MACHINE\\Software\\Classes\\Folder\\shellex]\n@=\"view\"\n");
    // A handle opened before the import still sees its key.
    DWORD type = 0;
    // With no data buffer and no size the call only tells whether the value exists. "b" was
    // written by the first import, after this handle was opened, so success shows that the handle
    // follows the live key and not an old copy.
    EXPECT_EQ(RegQueryValueExW(open.get(), u"b", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
}

// One file that must be refused, with the exact message expected for it.
struct BadFile {
    // Also becomes the suffix of the test's name, so it must be unique within the table and
    // consist of letters, digits or underscores.
    const char* name;
    std::string bytes;
    const char* message;
};
// GoogleTest finds this overload by the parameter's type and prints the short name. Without it a
// failure would dump the raw bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* out) { *out << c.name; }

// Joins the registry fixture with the parameter, so that each row of the table runs as a test of
// its own with the fixture's set-up.
class RegistryBadImport : public RegistryTest, public ::testing::WithParamInterface<BadFile> {};

// A section line, ending included, for a key the given number of levels below HKEY_CURRENT_USER:
// Deep(2) gives [HKEY_CURRENT_USER\L\L] and CR LF.
std::string Deep(size_t levels) {
    std::string path = "[HKEY_CURRENT_USER";
    for (size_t i = 0; i < levels; ++i) path += "\\L";
    return path + "]\r\n";
}

// Each bad file starts with a good section, so that "changes nothing" shows.
const std::string kGood = kHeader + "[HKEY_CURRENT_USER\\Software\\QvBad]\r\n\"v\"=\"1\"\r\n";
const char* const kCut =
    "line 5: the last line stops inside a value or key and has no line ending (the file may be cut short)";

// The whole registry is compared, not just QvBad. In most rows a valid section stands before the
// error, so an importer that applied lines as it read them would leave a trace here.
TEST_P(RegistryBadImport, IsRefusedWithLineAndReasonAndChangesNothing) {
    const BadFile& file = GetParam();
    const std::string before = Everything();
    const Imported result = Import(file.bytes);
    EXPECT_EQ(result.code, ERROR_INVALID_DATA);
    EXPECT_EQ(result.message, file.message);
    EXPECT_EQ(Everything(), before);
}

// The number in a message is the line of the fault: 5 after kGood, 3 after a header alone. Both
// depth rows reach 513 levels, one past the limit. Deep(513) does so directly; the classes row
// cuts the root's name off Deep(511) and puts HKEY_CLASSES_ROOT in front, which itself lies two
// levels down, at Software\Classes. Of the UTF-8 rows, C3 28 is a lead byte without its
// continuation, and C0 AF is a slash written in two bytes where one is enough.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistryBadImport,
    ::testing::Values(
        BadFile{"NoHeader", "[HKEY_CURRENT_USER\\Software\\QvBad]\r\n",
                "line 1: not a registry file (no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header)"},
        BadFile{"Empty", "", "empty file"},
        // A last line without a line ending is read when it is whole; one
        // that stops where a value or key line goes on is a cut file's.
        BadFile{"CutInTheLastLine", kGood + "\"w\"=dword:1234", kCut},
        BadFile{"CutInAKeyLine", kGood + "[HKEY_CURRENT_USER\\Software\\QvBad\\Next", kCut},
        BadFile{"CutInAValueName", kGood + "\"w", kCut},
        BadFile{"CutInAString", kGood + "\"w\"=\"open", kCut},
        BadFile{"CutAfterAComma", kGood + "\"w\"=hex:01,02,", kCut},
        BadFile{"CutAfterABackslash", kGood + "\"w\"=hex:01,02,\\", kCut},
        BadFile{"CutInAHexItem", kGood + "\"w\"=hex(7):01,0", kCut},
        BadFile{"CrOnlyLineEnds",
                "Windows Registry Editor Version 5.00\r\r[HKEY_CURRENT_USER\\Software\\QvBad]\r\"v\"=\"1\"\r",
                "line 1: the lines end in a carriage return alone (as on a classic Mac OS); the registry editor "
                "reads lines that end in CR LF or LF"},
        BadFile{"CrOnlyAfterTheFirstLines", kGood + "\"w\"=\"2\"\r\"x\"=\"3\"\r",
                "line 5: the lines end in a carriage return alone (as on a classic Mac OS); the registry editor "
                "reads lines that end in CR LF or LF"},
        BadFile{"InvalidUtf8", kGood + "\"w\"=\"\xC3\x28\"\r\n", "line 5: invalid UTF-8"},
        BadFile{"OverlongUtf8", kGood + "\"w\"=\"\xC0\xAF\"\r\n", "line 5: invalid UTF-8"},
        BadFile{"Utf16WithATrailingByte", Utf16File(u"Windows Registry Editor Version 5.00\r\n") + "x",
                "UTF-16 text ends in an unpaired byte"},
        BadFile{
            "TruncatedUtf16",
            Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\QvBad]\r\n\"v\"=dw"),
            "line 4: the last line stops inside a value or key and has no line ending (the file may be cut "
            "short)"},
        BadFile{"DeeperThan512Levels", kGood + Deep(513), "line 5: key path deeper than 512 levels"},
        BadFile{"ClassesDeeperThan512Levels",
                kGood + "[HKEY_CLASSES_ROOT" + Deep(511).substr(std::string("[HKEY_CURRENT_USER").size()),
                "line 5: key path deeper than 512 levels"},
        BadFile{"LongKeyName", kGood + "[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\r\n",
                "line 5: key name longer than 255 characters"},
        BadFile{"EmptyKeyName", kGood + "[HKEY_CURRENT_USER\\Software\\\\X]\r\n", "line 5: empty key name in the path"},
        BadFile{"UnknownRoot", kGood + "[HKEY_NOWHERE\\X]\r\n", "line 5: unknown root key"},
        BadFile{"RemovedRoot", kGood + "[-HKEY_CURRENT_USER\\]\r\n", "line 5: a root key cannot be deleted"},
        BadFile{"RemovedClassesRoot", kGood + "[-HKEY_CLASSES_ROOT]\r\n", "line 5: a root key cannot be deleted"},
        BadFile{"RemovedCurrentConfig", kGood + "[-HKEY_CURRENT_CONFIG\\]\r\n", "line 5: a root key cannot be deleted"},
        BadFile{"ValueOutsideASection", kHeader + "\"v\"=\"1\"\r\n", "line 3: value outside a key section"},
        BadFile{"BadHex", kGood + "\"w\"=hex:0g\r\n", "line 5: malformed hex data"},
        BadFile{"BadDword", kGood + "\"w\"=dword:123456789\r\n", "line 5: malformed dword value"},
        BadFile{"UnterminatedSection", kGood + "[HKEY_CURRENT_USER\\X\r\n", "line 5: unterminated section"},
        BadFile{"StrayText", kGood + "stray\r\n", "line 5: unexpected text"},
        BadFile{"HexContinuedPastTheEnd", kGood + "\"w\"=hex:01,\\\r\n", "line 5: malformed hex data"},
        // Lines that end in a line feed alone, as a file written on a host.
        BadFile{"NoHeaderLf", "[HKEY_CURRENT_USER\\Software\\A]\n",
                "line 1: not a registry file (no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header)"},
        BadFile{"DwordNotHexLf",
                kLfHeader +
                    "[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=\"1\"\n[HKEY_CURRENT_USER\\Software\\B]\n\"y\"=dword:zz\n",
                "line 6: malformed dword value"},
        BadFile{"UnknownRootLf", kLfHeader + "[HKEY_CURRENT_USER\\Software\\A]\n\"x\"=\"1\"\n[HKEY_NOWHERE\\A]\n",
                "line 5: unknown root key"},
        BadFile{"UnterminatedSectionLf", kLfHeader + "[HKEY_CURRENT_USER\\Software\\A\n",
                "line 3: unterminated section"},
        BadFile{"ValueOutsideASectionLf", kLfHeader + "\"x\"=\"1\"\n", "line 3: value outside a key section"}),
    [](const auto& info) { return std::string(info.param.name); });

// What hand-written files hold and the registry editor reads: blanks after
// a continuation's backslash, and a last line that is whole but has no line
// ending.
struct GoodFile {
    const char* name;
    // Always about Software\QvGood, the one key the test exports afterwards; content elsewhere
    // would go unnoticed.
    std::string bytes;
    const char16_t* exported;  // the key's export afterwards
};
void PrintTo(const GoodFile& c, std::ostream* out) { *out << c.name; }

// A separate fixture because a parameterized suite has one parameter type, and these rows carry an
// expected export where the others carry a message.
class RegistryGoodImport : public RegistryTest, public ::testing::WithParamInterface<GoodFile> {};

// Success alone would not do: a last line that was silently dropped would also import without
// error. The export shows whether its value arrived.
TEST_P(RegistryGoodImport, IsReadAsTheRegistryEditorReadsIt) {
    const GoodFile& file = GetParam();
    const Imported result = Import(file.bytes);
    ASSERT_EQ(result.code, ERROR_SUCCESS) << result.message;
    EXPECT_EQ(qvp::ToUtf8(QvTestExportRegistryText(HKEY_CURRENT_USER, u"Software\\QvGood")),
              qvp::ToUtf8(file.exported));
}

// Ends in a line ending, so rows append just the value lines. The row about a last key line
// without an ending has to spell out the section itself.
const std::string kGoodKey = kHeader + "[HKEY_CURRENT_USER\\Software\\QvGood]\r\n";

// Counterparts of the cut files above: dword:1234 without a line ending counts as cut, whereas
// dword:0000002a has all eight digits and is read. In the first row two spaces and then a tab
// follow the backslashes, and the four bytes must still join to 01,02,03,04. In the removal row
// "s" is set and then removed by the unfinished line, so a bare key is left.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistryGoodImport,
    ::testing::Values(
        GoodFile{"BlanksAfterAContinuation", kGoodKey + "\"b\"=hex:01,02,\\  \r\n  03,\\\t\r\n  04\r\n",
                 u"[HKEY_CURRENT_USER\\Software\\QvGood]\n\"b\"=hex:01,02,03,04\n"},
        GoodFile{"LastKeyLineWithoutLineEnd", kHeader + "[HKEY_CURRENT_USER\\Software\\QvGood]",
                 u"[HKEY_CURRENT_USER\\Software\\QvGood]\n"},
        GoodFile{"LastStringWithoutLineEnd", kGoodKey + "\"s\"=\"closed \\\"quote\\\"\"",
                 u"[HKEY_CURRENT_USER\\Software\\QvGood]\n\"s\"=\"closed \\\"quote\\\"\"\n"},
        GoodFile{"LastDwordWithoutLineEnd", kGoodKey + "\"d\"=dword:0000002a",
                 u"[HKEY_CURRENT_USER\\Software\\QvGood]\n\"d\"=dword:0000002a\n"},
        GoodFile{"LastHexWithoutLineEnd", kGoodKey + "@=hex(2):25,00,\\\r\n  00,00",
                 u"[HKEY_CURRENT_USER\\Software\\QvGood]\n@=hex(2):25,00,00,00\n"},
        GoodFile{"LastRemovalWithoutLineEnd", kGoodKey + "\"s\"=\"1\"\r\n\"s\"=-",
                 u"[HKEY_CURRENT_USER\\Software\\QvGood]\n"},
        GoodFile{"Utf16LastHexWithoutLineEnd",
                 Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\QvGood]\r\n"
                           u"\"b\"=hex:ff"),
                 u"[HKEY_CURRENT_USER\\Software\\QvGood]\n\"b\"=hex:ff\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Elevation is needed for what lands in the machine's hive, whichever root the file names: the
// second row reaches it through HKEY_CLASSES_ROOT.
TEST_F(RegistryImportText, MachineKeysAreImportedOnlyWhenElevated) {
    QvTestSetElevated(FALSE);
    const struct {
        const char* section;
        const char16_t* machineKey;
    } machine[] = {
        {"[HKEY_LOCAL_MACHINE\\Software\\QvMachine]", u"Software\\QvMachine"},
        {"[HKEY_CLASSES_ROOT\\CLSID\\X]", u"Software\\Classes\\CLSID\\X"},
    };
    for (const auto& c : machine) {
        const Imported refused = Import(kHeader + "[HKEY_CURRENT_USER\\Software\\QvMine]\r\n" + c.section + "\r\n");
        EXPECT_EQ(refused.code, ERROR_ACCESS_DENIED) << refused.message;
        EXPECT_EQ(refused.message, "line 4: access denied: machine-wide keys need elevation");
        EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\QvMine")) << "all or nothing";
        EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, c.machineKey));
    }
    const Imported mine = Import(kHeader + "[HKEY_CURRENT_USER\\Software\\QvMine]\r\n");
    EXPECT_EQ(mine.code, ERROR_SUCCESS) << "the user's own keys need none: " << mine.message;
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\QvMine"));
}

// Uses values that have no plain spelling: a REG_DWORD of two bytes in place of four, a type
// number without a name, and line breaks within both a name and its data.
TEST_F(RegistryImportText, ExportedTextImportsBackToTheSameTree) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvBack\\Sub", key), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), u"odd", REG_DWORD, Bytes{1, 2}), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), u"unknown", 0x12345, Bytes{9}), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), u"line\nbreak", REG_SZ, Strings({u"a\r\nb"})), ERROR_SUCCESS);
    key.Close();
    const std::u16string text = QvTestExportRegistryText(HKEY_CURRENT_USER, u"Software\\QvBack");
    // RegDeleteKeyW refuses a key that still has subkeys, so Sub goes first. Both must be gone
    // before the import, or the old values would pass for imported ones.
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvBack\\Sub"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvBack"), ERROR_SUCCESS);
    // Here the first section follows the header directly, without a blank line between them.
    const Imported result = Import(qvp::ToUtf8(u"Windows Registry Editor Version 5.00\n" + text));
    EXPECT_EQ(result.code, ERROR_SUCCESS) << result.message;
    EXPECT_EQ(QvTestExportRegistryText(HKEY_CURRENT_USER, u"Software\\QvBack"), text);
}

// Value names may hold any unit and run to 16,383 units: whatever a value
// is called, its export, in either form, imports back to the same value.
TEST_F(RegistryImportText, EveryValueNameImportsBackFromEitherForm) {
    // Each name resembles some piece of the syntax: an escape, a continued hex line, a section, a
    // comment, or the sign for the default value. The last two have the greatest length, and the
    // one made of backslashes doubles to 32,766 characters once each is escaped.
    const std::u16string names[] = {
        u"a\\b",
        u"\\",
        u"ends in a backslash\\",
        u"x=hex\\",
        u"x=hex:00,\\",
        u"quote \" inside",
        u"line\nbreak\r\nand a \\n that is none",
        u"[not a section]",
        u";not a comment",
        u"@",
        std::u16string(16383, u'\\'),
        std::u16string(16383, u'v'),
    };
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvNames", key), ERROR_SUCCESS);
    for (const auto& name : names) {
        ASSERT_EQ(Set(key.get(), name.c_str(), REG_SZ, Strings({u"data that ends in a backslash\\"})), ERROR_SUCCESS);
        // A binary companion for each name, its data 100 bytes of the backslash's own code. For
        // the two longest names the suffix would make 16,387 units, over the limit, so they get
        // none.
        const std::u16string binary = name + u" bin";
        if (binary.size() <= 16383) {
            ASSERT_EQ(Set(key.get(), binary.c_str(), REG_BINARY, Bytes(100, 0x5C)), ERROR_SUCCESS);
        }
    }
    key.Close();
    const std::u16string text = QvTestExportRegistryText(HKEY_CURRENT_USER, u"Software\\QvNames");
    const std::string exported = qvp::ToUtf8(u"Windows Registry Editor Version 5.00\n\n" + text);
    std::string file;
    // Fills `file` with the second form, made from the first; the loop below imports each of them
    // in turn.
    ASSERT_TRUE(QvTestParseRegTextBytes(exported.data(), exported.size(), file));
    // A braced list in a range-for needs elements of one type. &exported points to a const string
    // and &file does not, hence the cast.
    for (const std::string* form : {&exported, const_cast<const std::string*>(&file)}) {
        SCOPED_TRACE(form == &exported ? "export form" : "file form");
        // Without the reset, values from the seeding or from the round before would still be there
        // and hide one that the import lost.
        QvTestResetRegistry();
        const Imported result = Import(*form);
        ASSERT_EQ(result.code, ERROR_SUCCESS) << result.message;
        // Compared inside EXPECT_TRUE so that a failure does not print texts with names of 16,383
        // units; the shortened names in the messages below serve the same end.
        EXPECT_TRUE(QvTestExportRegistryText(HKEY_CURRENT_USER, u"Software\\QvNames") == text);
        ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\QvNames", key), ERROR_SUCCESS);
        for (const auto& name : names) {
            // Equal exports could hide a name that is misread the same way each time, so each
            // string value is also looked up under its original name.
            const Read read = Query(key.get(), name.c_str());
            EXPECT_EQ(read.code, ERROR_SUCCESS) << qvp::ToUtf8(name.substr(0, 40));
            EXPECT_TRUE(read.data == Strings({u"data that ends in a backslash\\"})) << qvp::ToUtf8(name.substr(0, 40));
        }
        key.Close();
    }
}

// Asks twice: the first call, without a buffer, yields the size, and the second fills the text and
// leaves the count that it is trimmed to. With no changes the first call is still expected to
// answer ERROR_MORE_DATA, and the result is empty.
std::string ChangesSince(const std::string& before) {
    DWORD chars = 0;
    EXPECT_EQ(QvTestRegistryChanges(before.data(), before.size(), nullptr, &chars), ERROR_MORE_DATA);
    std::u16string text(chars, u'\0');
    EXPECT_EQ(QvTestRegistryChanges(before.data(), before.size(), text.data(), &chars), ERROR_SUCCESS);
    text.resize(chars);
    return qvp::ToUtf8(text);
}

TEST_F(RegistryImportText, ChangesListWhatChangedAndImportBackToTheSameRegistry) {
    SeedKey(HKEY_CURRENT_USER, u"Software\\Old", {{u"", u"default"}, {u"same", u"1"}, {u"edited", u"before"}});
    SeedKey(HKEY_CURRENT_USER, u"Software\\Old\\Removed\\Below", {{u"v", u"x"}});
    const std::string before = Everything();
    // Nothing has changed yet, so the list must be empty; otherwise the expected list below would
    // be mixed with differences that the test did not make.
    EXPECT_EQ(ChangesSince(before), "");

    // "same" is left alone on purpose and must not appear in the list, although its key does.
    SeedKey(HKEY_CURRENT_USER, u"Software\\Old", {{u"edited", u"after"}, {u"new", u"2"}});
    Key old;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Old", old, KEY_ALL_ACCESS), ERROR_SUCCESS);
    // A null name means the default value, which the list shows as @=-.
    ASSERT_EQ(RegDeleteValueW(old.get(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(old.get(), u"Removed\\Below"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(old.get(), u"Removed"), ERROR_SUCCESS);
    SeedKey(HKEY_CLASSES_ROOT, u"CLSID\\{0}\\InprocServer32", {{u"", u"Z:\\m.so"}});
    const std::string changes = ChangesSince(before);
    // The removed tree takes a single line for its topmost key, with no line for Below. The new
    // class is listed under HKEY_CLASSES_ROOT, and the backslash in its data is doubled as the
    // format's strings require.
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
    // Replays the history from nothing: the saved text first, then the changes on top, since their
    // deletions refer to what the saved text holds. `before` brings its own header; the changes
    // have none and get one here.
    QvTestResetRegistry();
    ASSERT_EQ(Import(before).code, ERROR_SUCCESS);
    ASSERT_EQ(Import(kLfHeader + changes).code, ERROR_SUCCESS);
    EXPECT_EQ(Everything(), after);
}

}  // namespace
