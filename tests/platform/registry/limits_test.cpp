// Windows' limits and names: key paths at most 512 levels below the hive's
// root and 32 new levels per create, names compared by the simple uppercase
// of each UTF-16 unit over the whole Basic Multilingual Plane, predefined
// keys opened without a subkey, and key classes and write times kept.
#include <algorithm>

#include "registry_fixture.h"

namespace {

using namespace registry_test;
using RegistryLimits = RegistryTest;

// A path of `levels` names "L".
std::u16string Levels(size_t levels) {
    // Levels(3) gives L\L\L, without a leading backslash, so the path can be used below any root
    // or open key; Levels(0) is empty.
    std::u16string path;
    for (size_t i = 0; i < levels; ++i) path += i == 0 ? u"L" : u"\\L";
    return path;
}

// Creates root\path 32 levels per call; the code of the first failure.
LONG CreateDeep(HKEY root, size_t levels) {
    // Walks down with one handle at a time: each call creates up to 32 levels below `at`, and the
    // new handle then takes its place. 512 levels take 16 calls; 510 take 15 calls of 32 and a
    // last one of 30.
    HKEY at = root;
    LONG code = ERROR_SUCCESS;
    for (size_t done = 0; code == ERROR_SUCCESS && done < levels;) {
        const size_t step = std::min<size_t>(32, levels - done);
        HKEY next = nullptr;
        code = RegCreateKeyExW(at, Levels(step).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &next, nullptr);
        // The parent may be closed only now, because the create above was relative to it. The root
        // is the caller's predefined key and is left alone.
        if (at != root) RegCloseKey(at);
        at = next;
        done += step;
    }
    // After a failed create `at` is null, as `next` started out, and there is nothing left to
    // close.
    if (at != nullptr && at != root) RegCloseKey(at);
    return code;
}

// Counts the backslashes in each section heading: [HKEY_CURRENT_USER\L\L] has two and so lies two
// levels below its root. This relies on a tree without values, where brackets occur in headings
// only.
size_t DeepestLevel(HKEY root, const WCHAR* top) {
    const std::u16string text = QvTestExportRegistryText(root, top);
    size_t deepest = 0;
    for (size_t at = 0; (at = text.find(u'[', at)) != std::u16string::npos; ++at) {
        const size_t end = text.find(u']', at);
        deepest = std::max<size_t>(deepest, std::count(text.begin() + at, text.begin() + end, u'\\'));
    }
    return deepest;
}

TEST_F(RegistryLimits, KeysNestAtMost512LevelsBelowTheHivesRoot) {
    const struct {
        const char* name;
        HKEY root;
        size_t levels;  // below root: 512 less the levels of root itself
    } rows[] = {
        {"HKCU", HKEY_CURRENT_USER, 512},
        {"HKLM", HKEY_LOCAL_MACHINE, 512},
        {"HKCR is Software\\Classes", HKEY_CLASSES_ROOT, 510},
    };
    // HKEY_CLASSES_ROOT gets 510 levels because Software\Classes already uses two of the hive's
    // 512.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(CreateDeep(row.root, row.levels), ERROR_SUCCESS);
        Key deepest, refused;
        const std::u16string path = Levels(row.levels);
        // One open may go through all the levels at once; the limit of 32 per call concerns newly
        // created levels.
        ASSERT_EQ(Open(row.root, path.c_str(), deepest, KEY_ALL_ACCESS), ERROR_SUCCESS);
        EXPECT_EQ(Create(deepest.get(), u"Deeper", refused), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(refused.get(), nullptr);
        EXPECT_EQ(Create(deepest.get(), u"", refused), ERROR_SUCCESS) << "opening the deepest key is no new level";
        refused.Close();
        EXPECT_FALSE(Exists(deepest.get(), u"Deeper"));
        EXPECT_EQ(DeepestLevel(row.root, u"L"), row.levels) << "the export of a tree that deep is whole";
        deepest.Close();
        // Takes the deepest key by its full path, after its handle was closed; the keys above it
        // stay.
        EXPECT_EQ(RegDeleteKeyW(row.root, path.c_str()), ERROR_SUCCESS);
    }
}

TEST_F(RegistryLimits, OneCreateAddsAtMost32Levels) {
    Key parent, key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvLevels", parent), ERROR_SUCCESS);
    // All 33 names would be new here, one more than a call may add. The check after it makes sure
    // that the first 32 were not created before the refusal.
    EXPECT_EQ(Create(parent.get(), Levels(33).c_str(), key), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Exists(parent.get(), u"L")) << "a refused create makes nothing";
    EXPECT_EQ(Create(parent.get(), Levels(32).c_str(), key), ERROR_SUCCESS);
    // 33 names of which one is new: only the new levels count.
    EXPECT_EQ(Create(parent.get(), Levels(33).c_str(), key), ERROR_SUCCESS);
    key.Close();
    // Opening creates nothing, so this proves that the 33rd level was really made by the create
    // before.
    EXPECT_EQ(Open(parent.get(), Levels(33).c_str(), key), ERROR_SUCCESS);
}

// Pairs that differ only in case, from scripts beyond ASCII and Latin-1.
struct CasePair {
    const char* script;
    const char16_t* upper;
    const char16_t* lower;
};
void PrintTo(const CasePair& c, std::ostream* out) { *out << c.script; }

class RegistryNames : public RegistryTest, public ::testing::WithParamInterface<CasePair> {};

// Creates a key and a value under the uppercase spelling, then goes through the lowercase one and
// expects to meet the same key and value.
TEST_P(RegistryNames, NamesThatDifferOnlyInCaseAreOneKeyAndOneValue) {
    const CasePair& pair = GetParam();
    const std::u16string upperPath = std::u16string(u"Software\\Qv") + pair.upper;
    const std::u16string lowerPath = std::u16string(u"Software\\Qv") + pair.lower;
    Key made, found;
    DWORD disposition = 0;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, upperPath.c_str(), made), ERROR_SUCCESS);
    ASSERT_EQ(Set(made.get(), pair.upper, REG_DWORD, Dword(1)), ERROR_SUCCESS);
    ASSERT_EQ(Create(HKEY_CURRENT_USER, lowerPath.c_str(), found, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(Set(found.get(), pair.lower, REG_DWORD, Dword(2)), ERROR_SUCCESS);
    // Written as 2 through the second handle under the lowercase name, read through the first
    // under the uppercase one. A 1 here would mean two separate values.
    EXPECT_EQ(Query(made.get(), pair.upper).data, Dword(2)) << "one value";
    EXPECT_EQ(Subkeys(HKEY_CURRENT_USER).size(), 1u);
    Key software;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software", software), ERROR_SUCCESS);
    EXPECT_EQ(Subkeys(software.get()), std::vector<std::u16string>{std::u16string(u"Qv") + pair.upper})
        << "the first spelling is kept";
    EXPECT_EQ(lstrcmpiW(pair.upper, pair.lower), 0) << "lstrcmpiW compares the same way";
    made.Close();
    found.Close();
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, lowerPath.c_str()), ERROR_SUCCESS);
}

// The final sigma row tells uppercasing from lowercasing: both small sigmas have the same capital,
// but that capital's simple lowercase is the other sigma, so a comparison by lowercase would keep
// the two names apart.
INSTANTIATE_TEST_SUITE_P(Scripts, RegistryNames,
                         ::testing::Values(CasePair{"LatinExtendedA", u"\u0100\u0141\u017D", u"\u0101\u0142\u017E"},
                                           CasePair{"LatinExtendedB", u"\u01CD\u0187", u"\u01CE\u0188"},
                                           CasePair{"LatinExtendedAdditional", u"\u1E00\u1EF8", u"\u1E01\u1EF9"},
                                           CasePair{"Greek", u"\u0391\u03A3\u03AA", u"\u03B1\u03C3\u03CA"},
                                           CasePair{"GreekFinalSigma", u"\u03A3", u"\u03C2"},
                                           CasePair{"Cyrillic", u"\u0401\u0416\u0460", u"\u0451\u0436\u0461"},
                                           CasePair{"Armenian", u"\u0531\u0556", u"\u0561\u0586"},
                                           CasePair{"Georgian", u"\u10A0", u"\u2D00"},
                                           CasePair{"Fullwidth", u"\uFF21", u"\uFF41"}),
                         [](const auto& info) { return std::string(info.param.script); });

TEST_F(RegistryLimits, SimpleUppercaseKeepsLengthsAndTellsOtherNamesApart) {
    const struct {
        const char16_t* a;
        const char16_t* b;
    } distinct[] = {
        {u"stra\u00DFe", u"STRASSE"},    // full case mapping would make these equal
        {u"\u0130", u"i"},               // dotted capital I has no simple lowercase i
        {u"\u212A", u"k"},               // Kelvin sign: case folding, not uppercase, maps it
        {u"\U00010400", u"\U00010428"},  // Deseret, outside the plane: units compare as they are
    };
    Key parent;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvDistinct", parent), ERROR_SUCCESS);
    // The second create of a pair must report a new key; if the names were taken as equal it would
    // open the first one. The Deseret letters are the surrogate pairs D801 DC00 and D801 DC28,
    // which differ in their second unit.
    for (const auto& row : distinct) {
        Key a, b;
        ASSERT_EQ(Create(parent.get(), row.a, a), ERROR_SUCCESS);
        DWORD disposition = 0;
        ASSERT_EQ(Create(parent.get(), row.b, b, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
        EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY)) << qvp::ToUtf8(row.a);
    }
    // Four pairs, eight keys: the count also shows that no name merged with one from another pair.
    EXPECT_EQ(Subkeys(parent.get()).size(), 8u);
}

TEST_F(RegistryLimits, APredefinedKeyWithoutASubkeyOpensAsItself) {
    // Taken before the opens, so that the count afterwards shows whether one of them made a
    // handle.
    const LONG handles = QvTestOpenRegistryHandles();
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS}) {
        for (const WCHAR* subKey : {static_cast<const WCHAR*>(nullptr), u""}) {
            HKEY opened = nullptr;
            EXPECT_EQ(RegOpenKeyExW(root, subKey, 0, KEY_READ, &opened), ERROR_SUCCESS);
            EXPECT_EQ(opened, root);
            EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);
        }
    }
    EXPECT_EQ(QvTestOpenRegistryHandles(), handles) << "no new handle";
    QvTestSetElevated(FALSE);
    // Starts as a non-null value so that the check below can tell that the failed open set it to
    // null.
    HKEY opened = reinterpret_cast<HKEY>(1);
    // Opening a predefined key as itself does not skip the access check: write access to the
    // machine root is still refused without elevation.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_WRITE, &opened), ERROR_ACCESS_DENIED);
    EXPECT_EQ(opened, nullptr);
    // Any other key opens as a new handle.
    Key software, again;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software", software), ERROR_SUCCESS);
    ASSERT_EQ(Open(software.get(), nullptr, again), ERROR_SUCCESS);
    EXPECT_NE(again.get(), software.get());
}

TEST_F(RegistryLimits, KeyClassesAndWriteTimesAreKept) {
    Key key;
    // An array and not a literal, since the class parameter of RegCreateKeyExW is a pointer to
    // non-const characters.
    WCHAR keyClass[] = u"QvClass";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\QvClassed\\Inner", 0, keyClass, 0, KEY_ALL_ACCESS, nullptr,
                              key.out(), nullptr),
              ERROR_SUCCESS);
    WCHAR text[16];
    // Goes in as the buffer's size with room for the terminator and comes back as the length
    // without it, 7 for QvClass.
    DWORD chars = 16;
    FILETIME created{}, written{};
    ASSERT_EQ(RegQueryInfoKeyW(key.get(), text, &chars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &created),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text, chars), u"QvClass");
    // Comes between the two time queries, so that `written` is the time after a change to the key.
    ASSERT_EQ(Set(key.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &written),
              ERROR_SUCCESS);
    // A FILETIME counts 100-nanosecond steps from 1601 in two halves; joined into one number they
    // can be compared, and 1970 lies at the constant below.
    const auto time = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    EXPECT_GT(time(created), 116444736000000000ull) << "after 1970";
    // Equal times are allowed, as the clock may not have moved on between the create and the set.
    EXPECT_GE(time(written), time(created));
    Key parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\QvClassed", parent), ERROR_SUCCESS);
    WCHAR name[16], childClass[16];
    DWORD nameChars = 16, classChars = 16;
    FILETIME listed{};
    // Inner is the only subkey, so it has index 0. Listing it from its parent must give the same
    // class and the same write time as asking the key itself.
    ASSERT_EQ(RegEnumKeyExW(parent.get(), 0, name, &nameChars, nullptr, childClass, &classChars, &listed),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(childClass, classChars), u"QvClass");
    EXPECT_EQ(time(listed), time(written));
}

// Four kinds of handle: an open key, a predefined one, a number that is no handle, and one whose
// key is deleted while it is still open. The last must answer ERROR_KEY_DELETED and not
// ERROR_INVALID_HANDLE, because the handle itself still exists.
TEST_F(RegistryLimits, FlushAnswersForItsHandleLikeAnyCall) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvFlush", key), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(key.get()), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x12345678))), ERROR_INVALID_HANDLE);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvFlush"), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(key.get()), ERROR_KEY_DELETED);
}

}  // namespace
