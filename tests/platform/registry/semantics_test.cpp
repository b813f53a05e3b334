// Registry semantics and errors as callers rely on them: paths, names,
// values of every type, deletion, enumeration, handles and their rights,
// the classes view and the machine-wide keys of an ordinary user.
#include <functional>
#include <map>
#include <random>

#include "registry_fixture.h"

namespace {

using namespace registry_test;
using Registry = RegistryTest;

// The roots' numeric values and the keys a reset registry already holds. SetUp resets before each
// test, so the second table is about the default contents and not about what an earlier test left.
TEST_F(Registry, PredefinedRootsAndDefaultKeysOfACleanSystem) {
    const struct {
        HKEY root;
        LONG value;
    } roots[] = {{HKEY_CLASSES_ROOT, LONG(0x80000000)},     {HKEY_CURRENT_USER, LONG(0x80000001)},
                 {HKEY_LOCAL_MACHINE, LONG(0x80000002)},    {HKEY_USERS, LONG(0x80000003)},
                 {HKEY_PERFORMANCE_DATA, LONG(0x80000004)}, {HKEY_CURRENT_CONFIG, LONG(0x80000005)},
                 {HKEY_DYN_DATA, LONG(0x80000006)}};
    // Where pointers are 64 bits wide, the sign extension turns 0x80000002 for HKEY_LOCAL_MACHINE
    // into 0xFFFFFFFF80000002. Comparing as LONG_PTR catches a root that was zero-extended, which
    // a comparison of the low 32 bits would let through.
    for (const auto& row : roots)  // sign-extended to pointer width
        EXPECT_EQ(reinterpret_cast<LONG_PTR>(row.root), static_cast<LONG_PTR>(row.value));

    const struct {
        HKEY root;
        const WCHAR* path;
    } keys[] = {
        {HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved"},
        {HKEY_LOCAL_MACHINE, u"Software\\Classes"},
        {HKEY_CLASSES_ROOT, u"CLSID"},
        {HKEY_CLASSES_ROOT, u"*"},
        {HKEY_CLASSES_ROOT, u"Folder"},
        {HKEY_CLASSES_ROOT, u"Directory"},
        {HKEY_CLASSES_ROOT, u"AllFilesystemObjects"},
        {HKEY_CURRENT_USER, u"Software"},
    };
    for (const auto& row : keys) EXPECT_TRUE(Exists(row.root, row.path)) << qvp::ToUtf8(row.path);
}

// Holds one key open through both roots at once and writes from each side in turn, so a view that
// merely copied the machine's classes at open time would fail on the second write.
TEST_F(Registry, ClassesRootIsTheViewOfMachineClasses) {
    Key viaView, viaMachine;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"QvView", viaView), ERROR_SUCCESS);
    ASSERT_EQ(Set(viaView.get(), u"a", REG_SZ, Strings({u"from view"})), ERROR_SUCCESS);
    // Asks for full access because Open defaults to KEY_READ, with which the write of "b" below
    // would be refused.
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Classes\\QvView", viaMachine, KEY_ALL_ACCESS), ERROR_SUCCESS);
    EXPECT_EQ(Query(viaMachine.get(), u"a").data, Strings({u"from view"}));
    ASSERT_EQ(Set(viaMachine.get(), u"b", REG_DWORD, Dword(7)), ERROR_SUCCESS);
    EXPECT_EQ(Query(viaView.get(), u"b").data, Dword(7));
    // Deleting through the view while both handles are still open succeeds; the Key destructors
    // close them before TearDown compares the handle count.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"QvView"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\QvView"));
}

// The steps build on each other and must keep their order. The first makes QvA, B and C, the
// second finds C again in other case, the third finds B, which exists only as an intermediate of
// the first, and the fourth adds D alone.
TEST_F(Registry, CreateMakesMissingIntermediatesAndReportsTheDisposition) {
    const struct {
        const WCHAR* path;
        // Tells about the last key of the path only: step four reports a new key although QvA and
        // B were already there.
        DWORD disposition;
    } steps[] = {
        {u"Software\\QvA\\B\\C", REG_CREATED_NEW_KEY},
        {u"SOFTWARE\\qva\\b\\c", REG_OPENED_EXISTING_KEY},
        {u"Software\\QvA\\B\\", REG_OPENED_EXISTING_KEY},  // a trailing backslash is accepted
        {u"Software\\QvA\\B\\D", REG_CREATED_NEW_KEY},
    };
    for (const auto& step : steps) {
        Key key;
        DWORD disposition = 0;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, step.path, key, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
        EXPECT_EQ(disposition, step.disposition) << qvp::ToUtf8(step.path);
    }
    Key b;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\QvA\\B", b), ERROR_SUCCESS);
    // Two names and no more: neither the uppercase path nor the trailing backslash left a second
    // or an empty subkey behind.
    EXPECT_EQ(Subkeys(b.get()), (std::vector<std::u16string>{u"C", u"D"}));
}

// Both handles lead to one key, opened under two spellings. The second Set replaces type and data
// of the existing value but leaves its name as first written.
TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
    Key key, again;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvMixedCase", key), ERROR_SUCCESS);
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"SOFTWARE\\QVMIXEDCASE", again), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), u"ValueName", REG_SZ, Strings({u"one"})), ERROR_SUCCESS);
    ASSERT_EQ(Set(again.get(), u"VALUENAME", REG_DWORD, Dword(2)), ERROR_SUCCESS);
    const Read read = Query(key.get(), u"valuename");
    EXPECT_EQ(read.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(read.data, Dword(2));
    // The export shows stored spellings, which a lookup ignoring case cannot. It also proves that
    // one value is left: a second one under VALUENAME would add a line.
    EXPECT_EQ(QvTestExportRegistryText(HKEY_CURRENT_USER, u"software\\qvmixedcase"),
              u"[HKEY_CURRENT_USER\\Software\\QvMixedCase]\n\"ValueName\"=dword:00000002\n");
}

TEST_F(Registry, KeyNamesHoldAtMost255CharactersAndNoLineBreak) {
    Key parent;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvLimit", parent), ERROR_SUCCESS);
    const std::u16string longest(255, u'k'), tooLong(256, u'k');
    // The overlong part comes after a valid one, so a create that checked names only as it went
    // down would have made "inner" before failing. The subkey list at the end of the test would
    // show it.
    const std::u16string nested = u"inner\\" + tooLong, lineBreak = u"two\nlines";
    const struct {
        const std::u16string* path;
        LONG code;
    } rows[] = {{&longest, ERROR_SUCCESS},
                {&tooLong, ERROR_INVALID_PARAMETER},
                {&nested, ERROR_INVALID_PARAMETER},
                {&lineBreak, ERROR_INVALID_PARAMETER}};
    for (const auto& row : rows) {
        Key key;
        // The path's length labels a failure and tells the rows apart: 255, 256, 262 for the
        // nested path (6 + 256) and 9 for the one with a line break.
        EXPECT_EQ(Create(parent.get(), row.path->c_str(), key), row.code) << row.path->size();
    }
    EXPECT_EQ(Subkeys(parent.get()), std::vector<std::u16string>{longest}) << "a refused create makes nothing";
}

// Each row is written, asked for its size alone, read in full and then read into a buffer declared
// one byte short. Rows with a null name stand for the default value.
TEST_F(Registry, ValuesOfEveryTypeAnswerTheirTypeSizeAndData) {
    const TypedValue rows[] = {
        {nullptr, REG_SZ, Strings({u"default"})},
        {u"sz", REG_SZ, Strings({u"text"})},
        {u"expand", REG_EXPAND_SZ, Strings({u"%SystemRoot%\\x"})},
        {u"multi", REG_MULTI_SZ, Strings({u"one", u"two", u""})},
        {u"dword", REG_DWORD, Dword(0xDEADBEEF)},
        {u"binary", REG_BINARY, Bytes{0x00, 0xFF, 0x10}},
        {u"empty binary", REG_BINARY, Bytes{}},
        {u"qword", REG_QWORD, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
        {u"none", REG_NONE, Bytes{9}},
    };
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvValues", key), ERROR_SUCCESS);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name == nullptr ? "(default)" : qvp::ToUtf8(row.name));
        ASSERT_EQ(Set(key.get(), row), ERROR_SUCCESS);
        const DWORD size = static_cast<DWORD>(row.data.size());
        // 99 is the type of no row, so a query that left the type unwritten would fail the
        // comparison below.
        DWORD type = 99, asked = 0;
        ASSERT_EQ(RegQueryValueExW(key.get(), row.name, nullptr, &type, nullptr, &asked), ERROR_SUCCESS);
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(asked, size) << "a size query answers the size";
        const Read read = Query(key.get(), row.name);
        EXPECT_EQ(read.data, row.data);
        // With no data, size - 1 would wrap to the largest DWORD and offer a huge buffer instead
        // of a short one.
        if (size == 0) continue;
        // The vector has the full size and only the count passed along is short. For the string
        // "text", 10 bytes with its terminator, the call is offered 9 and must answer 10.
        Bytes small(size);  // one byte too few offered below
        DWORD have = size - 1;
        EXPECT_EQ(RegQueryValueExW(key.get(), row.name, nullptr, nullptr, small.data(), &have), ERROR_MORE_DATA);
        EXPECT_EQ(have, size) << "a short buffer learns the size needed";
    }
}

// Missing values give ERROR_FILE_NOT_FOUND by name, as the default value, and after a delete.
// Query returns the code of its size request here, as it stops at the first failure.
TEST_F(Registry, QueryAndDeleteOfValuesThatAreNotThere) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvMissing", key), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), u"here", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    EXPECT_EQ(Query(key.get(), u"absent").code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(key.get(), nullptr).code, ERROR_FILE_NOT_FOUND) << "no default value yet";
    BYTE buffer[4];
    // The value exists, so the error can only come from the arguments: a data buffer without a
    // size pointer is refused.
    EXPECT_EQ(RegQueryValueExW(key.get(), u"here", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteValueW(key.get(), u"HERE"), ERROR_SUCCESS);
    EXPECT_EQ(Query(key.get(), u"here").code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key.get(), u"here"), ERROR_FILE_NOT_FOUND);
}

// Deletion works from the leaves up: the parent is refused as long as Leaf exists and goes through
// once Leaf is gone.
TEST_F(Registry, DeleteKeyRemovesALeafWithItsValuesAndRefusesAKeyWithSubkeys) {
    Key leaf;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvTree\\Leaf", leaf), ERROR_SUCCESS);
    ASSERT_EQ(Set(leaf.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    // The delete below does not depend on this close; AHandleToADeletedKeyAnswersKeyDeleted covers
    // a key that is deleted while a handle is open.
    leaf.Close();
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvTree"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\QvTree\\Leaf"));
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"software\\qvtree\\leaf"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvTree\\Leaf"), ERROR_FILE_NOT_FOUND);
    // Making the key again under the same name would bring "v" back if the delete had removed the
    // key but left its values stored.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvTree\\Leaf", leaf), ERROR_SUCCESS);
    EXPECT_EQ(Query(leaf.get(), u"v").code, ERROR_FILE_NOT_FOUND) << "values went with the key";
    leaf.Close();
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvTree\\Leaf"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvTree"), ERROR_SUCCESS);
}

// The tree is QvTree with A\B\C and D below it. First a named subtree goes, then everything below
// the open handle, then the top key itself through the predefined root.
TEST_F(Registry, DeleteTreeRemovesAKeyWithEverythingBelowItOrOnlyWhatIsBelow) {
    Key deep, top;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvTree\\A\\B\\C", deep), ERROR_SUCCESS);
    ASSERT_EQ(Set(deep.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    deep.Close();
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvTree\\D", deep), ERROR_SUCCESS);
    deep.Close();
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\QvTree", 0, KEY_ALL_ACCESS, top.out()), ERROR_SUCCESS);
    ASSERT_EQ(Set(top.get(), u"kept?", REG_DWORD, Dword(2)), ERROR_SUCCESS);
    // A has subkeys, so RegDeleteKeyW would refuse it. D must survive, as it lies beside A and not
    // below it.
    EXPECT_EQ(RegDeleteTreeW(top.get(), u"A"), ERROR_SUCCESS);
    EXPECT_EQ(Subkeys(top.get()), std::vector<std::u16string>{u"D"});
    EXPECT_EQ(RegDeleteTreeW(top.get(), u"A"), ERROR_FILE_NOT_FOUND);
    // Without a subkey: what is below goes, values included; the key stays.
    EXPECT_EQ(RegDeleteTreeW(top.get(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Subkeys(top.get()), std::vector<std::u16string>{});
    EXPECT_EQ(Query(top.get(), u"kept?").code, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\QvTree"));
    // The handle needs the documented rights.
    Key reader;
    // The rights that count are those of the handle passed in, not of the key named by the path.
    // Read access to Software is too little to delete QvTree below it, and the refusal must leave
    // the tree whole.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, reader.out()), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(reader.get(), u"QvTree"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software\\QvTree"));
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\QvTree"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\QvTree"));
}

// Each is a hive's root on Windows: neither a delete nor a tree delete
// removes it, and everything below it stays.
TEST_F(Registry, TheKeysAtTheTopOfAMachineHiveCannotBeDeleted) {
    // Removes the only subkey of .DEFAULT first. A key with subkeys answers ERROR_ACCESS_DENIED
    // anyway, so without this step the next check would pass without showing that the top itself
    // is protected.
    ASSERT_EQ(RegDeleteKeyW(HKEY_USERS, u".DEFAULT\\Software"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_USERS, u".DEFAULT"), ERROR_ACCESS_DENIED) << "empty, but a hive's top";
    EXPECT_TRUE(Exists(HKEY_USERS, u".DEFAULT"));
    // Taken before the attempts and compared after them, so that a refused delete which had
    // already removed something further down would show. HKEY_USERS is outside this export and
    // gets its own check.
    const std::u16string before = QvTestExportRegistryText(HKEY_LOCAL_MACHINE);
    for (const char* top : {"HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_LOCAL_MACHINE\\System", "HKEY_USERS\\.DEFAULT"}) {
        const std::string text = std::string("Windows Registry Editor Version 5.00\n\n[-") + top + "]\n";
        char message[256] = "";
        EXPECT_EQ(QvTestImportRegistry(text.data(), text.size(), message, sizeof message), ERROR_ACCESS_DENIED) << top;
        EXPECT_STREQ(message, "line 3: a hive's top key cannot be deleted");
    }
    for (const WCHAR* top : {u"SOFTWARE", u"System"}) {
        EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, top), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED) << "its subkeys are tops";
    EXPECT_EQ(QvTestExportRegistryText(HKEY_LOCAL_MACHINE), before);
    // CLSID lies below Software\Classes of the machine hive, so it would have gone with SOFTWARE.
    EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_TRUE(Exists(HKEY_USERS, u".DEFAULT"));
    // Below the top, keys go as ever.
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\QvBelowTheTop", key), ERROR_SUCCESS);
    key.Close();
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\QvBelowTheTop"), ERROR_SUCCESS);
}

// Checks the order, the buffer rules and the end of enumeration on five names, each used both for
// a subkey and for a value. A plain code unit order would give A, B2, C, a1, b; ignoring case
// gives A, a1, b, B2, C.
TEST_F(Registry, EnumerationIsInCaseInsensitiveNameOrder) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvEnum", key), ERROR_SUCCESS);
    for (const WCHAR* name : {u"b", u"C", u"a1", u"A", u"B2"}) {
        Key sub;
        ASSERT_EQ(Create(key.get(), name, sub), ERROR_SUCCESS);
        // The data is the value's own name as a string, so the sizes checked later follow from the
        // names.
        ASSERT_EQ(Set(key.get(), name, REG_SZ, Strings({name})), ERROR_SUCCESS);
    }
    // The default value has an empty name and sorts before the others. It shifts the values by one
    // against the subkeys: "a1" is subkey 1 but value 2.
    ASSERT_EQ(Set(key.get(), nullptr, REG_SZ, Strings({u"d"})), ERROR_SUCCESS);
    const std::vector<std::u16string> order{u"A", u"a1", u"b", u"B2", u"C"};
    EXPECT_EQ(Subkeys(key.get()), order);

    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[16];
        // Set anew in each round, as the call uses chars for both the room offered and the length
        // found. With one shared variable a short name would shrink the room for the next.
        DWORD chars = 16, type = 0;
        BYTE data[16];
        DWORD size = sizeof data;
        const LONG code = RegEnumValueW(key.get(), i, name, &chars, nullptr, &type, data, &size);
        if (code == ERROR_NO_MORE_ITEMS) break;
        // Besides checking the call, this ends the loop on an unexpected error; the break alone
        // reacts only to the end of the list.
        ASSERT_EQ(code, ERROR_SUCCESS);
        values.emplace_back(name, chars);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"", u"A", u"a1", u"b", u"B2", u"C"})) << "the default first";

    WCHAR name[3];
    // On input the count includes the terminator, on success it leaves it out: "a1" needs 3 to fit
    // and then reports 2.
    DWORD chars = 2;  // "a1" needs 3 with its terminator
    EXPECT_EQ(RegEnumKeyExW(key.get(), 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    chars = 2;
    EXPECT_EQ(RegEnumValueW(key.get(), 2, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    chars = 3;
    EXPECT_EQ(RegEnumKeyExW(key.get(), 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(chars, 2u);
    chars = 3;
    BYTE data[2];
    // Here the name fits and the data does not: 2 bytes are offered for 6, two letters and a
    // terminator of 2 bytes each. The call must fail all the same and report the 6.
    DWORD size = sizeof data;  // "a1" as REG_SZ is 6 bytes
    EXPECT_EQ(RegEnumValueW(key.get(), 2, name, &chars, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    chars = 3;
    // Five subkeys have the indexes 0 to 4 and six values 0 to 5, so 5 and 6 are the first indexes
    // past each end.
    EXPECT_EQ(RegEnumKeyExW(key.get(), 5, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumValueW(key.get(), 6, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // Walking back down meets the same names.
    std::vector<std::u16string> backwards;
    // The decrement happens in the test, so the body sees 4, 3, 2, 1, 0 and the unsigned index is
    // not used after it wraps.
    for (DWORD i = 5; i-- > 0;) {
        DWORD n = 3;
        ASSERT_EQ(RegEnumKeyExW(key.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        backwards.insert(backwards.begin(), std::u16string(name, n));
    }
    EXPECT_EQ(backwards, order);
    for (const auto& sub : order) ASSERT_EQ(RegDeleteKeyW(key.get(), sub.c_str()), ERROR_SUCCESS);
}

// The store keeps positions of a key's entries to answer any index in a
// few steps; whatever mix of handles, indexes and changes (undone ones
// included) comes, enumeration answers what the rows hold.
TEST_F(Registry, EnumerationAnswersTheRowsWhateverTheMixOfHandlesIndexesAndChanges) {
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\QvMix]\n";
    // The model of what the registry should hold. The map's order over uppercase names is the
    // enumeration order, so the n-th entry is the answer expected at index n, while the mapped
    // text keeps the first spelling.
    std::map<std::string, std::u16string> subkeys, values;  // by uppercase name
    // Folds ASCII letters only and narrows to char, which is enough because the names made below
    // consist of ASCII letters.
    auto upper = [](const std::u16string& name) {
        std::string out;
        for (char16_t c : name) out += static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c);
        return out;
    };
    // The fixed seed gives the same numbers on each run, so the step shown by the trace can be
    // reached again.
    std::mt19937 random(16);
    auto name = [&](const char* prefix) {
        std::u16string n;
        for (const char* p = prefix; *p; ++p) n += static_cast<char16_t>(*p);
        for (int i = 0; i < 5; ++i) n += static_cast<char16_t>((random() % 2 ? u'a' : u'A') + random() % 26);
        return n;
    };
    // Two names may differ only in case. emplace then keeps the earlier entry, just as the
    // registry keeps the first spelling, so the maps may end up with fewer than 300 entries.
    for (int i = 0; i < 300; ++i) {
        const std::u16string k = name("k"), v = name("v");
        subkeys.emplace(upper(k), k);
        values.emplace(upper(v), v);
    }
    for (const auto& [folded, k] : subkeys) text += "[HKEY_CURRENT_USER\\Software\\QvMix\\" + qvp::ToUtf8(k) + "]\n";
    // Names the parent section again, because the value lines that follow belong to the latest
    // section and would otherwise land in the last subkey.
    text += "[HKEY_CURRENT_USER\\Software\\QvMix]\n";
    for (const auto& [folded, v] : values) text += "\"" + qvp::ToUtf8(v) + "\"=dword:00000001\n";
    ASSERT_EQ(QvTestImportRegistry(text.data(), text.size(), nullptr, 0), ERROR_SUCCESS);

    Key handles[3];
    for (Key& h : handles) ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\QvMix", h, KEY_ALL_ACCESS), ERROR_SUCCESS);
    // Kept per handle, so that three enumerations stand at different places while changes made
    // through one handle shift the entries under the others. The second subscript is 0 for subkeys
    // and 1 for values.
    DWORD next[3][2] = {};  // each handle's next index, of subkeys and of values
    // The index must be below the map's size, as nothing here stops at the end; the enumeration
    // branch tests this before it calls.
    auto at = [](const std::map<std::string, std::u16string>& entries, DWORD index) {
        auto it = entries.begin();
        std::advance(it, index);
        return it->second;
    };
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        Key& h = handles[random() % 3];
        const int which = &h - handles;
        const int op = static_cast<int>(random() % 10);
        if (op <= 3) {  // enumerate: on from this handle's last index, or anywhere
            // Even operations take subkeys and odd ones values: 0 and 1 go on from the handle's
            // index, 2 and 3 jump to a random one.
            const bool ofValues = op % 2 == 1;
            auto& entries = ofValues ? values : subkeys;
            DWORD& index = next[which][ofValues];
            // Adding 2 lets the jump hit the size itself and one beyond it. The index is a
            // reference into next, so later sequential steps go on from where the jump landed.
            if (op >= 2) index = static_cast<DWORD>(random() % (entries.size() + 2));
            WCHAR found[64];
            DWORD chars = 64;
            const LONG code = ofValues ? RegEnumValueW(h.get(), index, found, &chars, nullptr, nullptr, nullptr, nullptr)
                                       : RegEnumKeyExW(h.get(), index, found, &chars, nullptr, nullptr, nullptr, nullptr);
            if (index >= entries.size()) {
                ASSERT_EQ(code, ERROR_NO_MORE_ITEMS) << index;
                // Starts over after the end; otherwise this handle would ask past the end in its
                // sequential steps until a random jump moved it.
                index = 0;
            } else {
                ASSERT_EQ(code, ERROR_SUCCESS) << index;
                ASSERT_EQ(std::u16string(found, chars), at(entries, index)) << index;
                ++index;
            }
        } else if (op == 4) {
            const std::u16string k = name("k");
            Key sub;
            ASSERT_EQ(Create(h.get(), k.c_str(), sub), ERROR_SUCCESS);
            // If the name was already there in some case, the create opened that key and emplace
            // changes nothing, so both sides keep the old spelling.
            subkeys.emplace(upper(k), k);
        } else if (op == 5 && !subkeys.empty()) {
            const std::u16string k = at(subkeys, static_cast<DWORD>(random() % subkeys.size()));
            // The subkeys of QvMix have none of their own and their handles were closed at once,
            // so a delete of one must succeed.
            ASSERT_EQ(RegDeleteKeyW(h.get(), k.c_str()), ERROR_SUCCESS);
            subkeys.erase(upper(k));
        } else if (op == 6) {
            const std::u16string v = name("v");
            ASSERT_EQ(Set(h.get(), v.c_str(), REG_DWORD, Dword(2)), ERROR_SUCCESS);
            // For an existing name the write replaces only the data, and the model keeps its
            // entry. The data is not modelled, as the enumeration here compares names alone.
            values.emplace(upper(v), v);
        } else if (op == 7 && !values.empty()) {
            const std::u16string v = at(values, static_cast<DWORD>(random() % values.size()));
            ASSERT_EQ(RegDeleteValueW(h.get(), v.c_str()), ERROR_SUCCESS);
            values.erase(upper(v));
        } else if (op == 8) {
            // Adds a subkey and a value, then fails on a machine key: undone.
            const std::string undone = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\QvMix\\" +
                                       qvp::ToUtf8(name("k")) + "]\n[HKEY_CURRENT_USER\\Software\\QvMix]\n\"" +
                                       qvp::ToUtf8(name("v")) + "\"=-\n\"" + qvp::ToUtf8(at(values, 0)) +
                                       "\"=-\n[HKEY_LOCAL_MACHINE\\Software\\QvNot]\n";
            // Lets the import change the user's key and then be refused at the machine key. The
            // maps are left alone on purpose: the import deletes the first value on its way, and
            // if that were not undone, each value index would be off by one in later steps.
            QvTestSetElevated(FALSE);
            ASSERT_EQ(QvTestImportRegistry(undone.data(), undone.size(), nullptr, 0), ERROR_ACCESS_DENIED);
            // Set back before the next step; the elevation belongs to the test control and not to
            // a handle.
            QvTestSetElevated(TRUE);
        } else {
            // Also reached by operations 5 and 7 when there is nothing left to delete, since their
            // conditions then fail.
            DWORD count[2] = {};
            ASSERT_EQ(RegQueryInfoKeyW(h.get(), nullptr, nullptr, nullptr, &count[0], nullptr, nullptr, &count[1],
                                       nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            ASSERT_EQ(count[0], subkeys.size());
            ASSERT_EQ(count[1], values.size());
        }
    }
}

// The longest name and the largest data sit in different values, so the two maxima must be found
// separately: "longer name" has 11 characters but 4 bytes of data, "name" has 4 characters but 10
// bytes.
TEST_F(Registry, QueryInfoReportsCountsAndLongestEntries) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvInfo", key), ERROR_SUCCESS);
    for (const WCHAR* name : {u"ab", u"abcde", u"x"}) {
        Key sub;
        ASSERT_EQ(Create(key.get(), name, sub), ERROR_SUCCESS);
    }
    ASSERT_EQ(Set(key.get(), u"name", REG_BINARY, Bytes(10)), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), u"longer name", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxValueName = 0, maxValue = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values,
                               &maxValueName, &maxValue, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 3u);
    EXPECT_EQ(maxSubkey, 5u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 11u);
    EXPECT_EQ(maxValue, 10u);
    // A caller may ask for a single figure; null for the others must not turn the call into an
    // error.
    DWORD only = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &only, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(only, 3u);
    for (const WCHAR* name : {u"ab", u"abcde", u"x"}) ASSERT_EQ(RegDeleteKeyW(key.get(), name), ERROR_SUCCESS);
}

TEST_F(Registry, BadHandlesAnswerInvalidHandle) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvClose", key), ERROR_SUCCESS);
    // Taken out of the Key so that the test sees the result of both closes and the destructor does
    // not close the handle once more.
    HKEY closed = key.release();
    EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE) << "closed twice";
    const HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x12345678));
    // A handle already closed, one that no open returned, and null. No open succeeds between the
    // close and the end of this loop, so the closed value cannot have been given out again.
    for (HKEY bad : {closed, bogus, HKEY(nullptr)}) {
        Key sub;
        EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
        EXPECT_EQ(Open(bad, u"x", sub), ERROR_INVALID_HANDLE);
        // A failed open must not write a handle to the out parameter, or the Key would close
        // something it does not own.
        EXPECT_EQ(sub.get(), nullptr);
        EXPECT_EQ(Set(bad, u"v", REG_DWORD, Dword(1)), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "a predefined key stays usable";
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software"));
}

// One operation through a handle, by name, for the tables below.
struct Operation {
    const char* name;
    // Runs on the caller's handle and leaves it open. The calls that open a subkey hold it in a
    // local Key, so they pass the leak check. They expect a value "v", and a subkey "sub" where
    // one is opened.
    std::function<LONG(HKEY)> call;
};

// Writes 2 where the tests first store 1, so that a write which should have been refused can be
// told from the old value.
const Operation kSetValue{"RegSetValueExW", [](HKEY h) { return Set(h, u"v", REG_DWORD, Dword(2)); }};
const Operation kDeleteValue{"RegDeleteValueW", [](HKEY h) { return RegDeleteValueW(h, u"v"); }};
const Operation kCreateSubkey{"RegCreateKeyExW", [](HKEY h) {
                                  Key key;
                                  return Create(h, u"new", key);
                              }};
const Operation kQueryValue{"RegQueryValueExW", [](HKEY h) { return Query(h, u"v").code; }};
const Operation kEnumValue{"RegEnumValueW", [](HKEY h) {
                               WCHAR name[8];
                               DWORD chars = 8;
                               return RegEnumValueW(h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
                           }};
const Operation kEnumKey{"RegEnumKeyExW", [](HKEY h) {
                             WCHAR name[8];
                             DWORD chars = 8;
                             return RegEnumKeyExW(h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
                         }};
const Operation kQueryInfo{"RegQueryInfoKeyW", [](HKEY h) {
                               DWORD n = 0;
                               return RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
                           }};
const Operation kOpenSubkey{"RegOpenKeyExW", [](HKEY h) {
                                Key key;
                                return Open(h, u"sub", key);
                            }};

// Opens the key anew for each row with just the rights listed and runs one operation through that
// handle. The full-access handle in setup stays open to look at the key afterwards.
TEST_F(Registry, HandlesCarryTheirAccessRights) {
    Key setup;
    // Creating the subkey makes QvRights on the way. setup holds the subkey at first and is then
    // opened again on the parent, where "v" belongs.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvRights\\sub", setup), ERROR_SUCCESS);
    setup.Close();
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\QvRights", setup, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(Set(setup.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    const struct {
        REGSAM access;
        const Operation* operation;
        LONG code;
    } rows[] = {
        {KEY_READ, &kSetValue, ERROR_ACCESS_DENIED},
        {KEY_READ, &kDeleteValue, ERROR_ACCESS_DENIED},
        {KEY_READ, &kCreateSubkey, ERROR_ACCESS_DENIED},
        {KEY_READ, &kQueryValue, ERROR_SUCCESS},
        {KEY_READ, &kEnumKey, ERROR_SUCCESS},
        {KEY_WRITE, &kQueryValue, ERROR_ACCESS_DENIED},
        {KEY_WRITE, &kEnumValue, ERROR_ACCESS_DENIED},
        {KEY_WRITE, &kEnumKey, ERROR_ACCESS_DENIED},
        {KEY_QUERY_VALUE, &kEnumKey, ERROR_ACCESS_DENIED},
        {KEY_QUERY_VALUE, &kQueryInfo, ERROR_SUCCESS},
        {0, &kOpenSubkey, ERROR_SUCCESS},  // opening below needs no right on the parent handle
    };
    for (const auto& row : rows) {
        Key key;
        // The open itself must succeed in each row, even with no rights at all, so that the code
        // compared next comes from the operation.
        ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\QvRights", key, row.access), ERROR_SUCCESS);
        EXPECT_EQ(row.operation->call(key.get()), row.code) << row.operation->name << " access " << row.access;
    }
    EXPECT_EQ(Query(setup.get(), u"v").data, Dword(1)) << "a refused write changes nothing";
    EXPECT_FALSE(Exists(setup.get(), u"new"));
}

// A handle stays tied to the key it was opened on and not to the path. With a new key under the
// old name, the old handle must still answer ERROR_KEY_DELETED instead of reaching the newcomer.
TEST_F(Registry, AHandleToADeletedKeyAnswersKeyDeleted) {
    Key doomed, parent;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvDoomed", doomed), ERROR_SUCCESS);
    ASSERT_EQ(Set(doomed.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvDoomed"), ERROR_SUCCESS);
    // Made before the operations run, so that a handle which looked its path up again would find
    // this key and wrongly succeed.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvDoomed", parent), ERROR_SUCCESS) << "the name is free again";
    for (const Operation* operation :
         {&kSetValue, &kDeleteValue, &kCreateSubkey, &kQueryValue, &kEnumValue, &kEnumKey, &kQueryInfo, &kOpenSubkey})
        EXPECT_EQ(operation->call(doomed.get()), ERROR_KEY_DELETED) << operation->name;
    EXPECT_EQ(Query(parent.get(), u"v").code, ERROR_FILE_NOT_FOUND) << "the new key is another key";

    QvTestResetRegistry();  // a reset deletes every key of the old contents
    EXPECT_EQ(kQueryValue.call(parent.get()), ERROR_KEY_DELETED);
    // Handles to deleted keys remain open and must be closed like others; the close succeeds even
    // after the reset, and TearDown would count a forgotten one as leaked.
    EXPECT_EQ(doomed.Close(), ERROR_SUCCESS);
    EXPECT_EQ(parent.Close(), ERROR_SUCCESS);
}

// Runs one table twice, first as an ordinary user and then elevated. The order matters: the
// elevated pass creates the very keys and the value whose absence is checked after the first.
TEST_F(Registry, MachineKeysAreWritableOnlyWhenElevated) {
    const struct {
        const char* what;
        std::function<LONG()> call;
        // The code for the first pass only; when elevated, each row must succeed.
        LONG whenNotElevated;
    } rows[] = {
        {"create under HKLM",
         [] {
             Key k;
             return Create(HKEY_LOCAL_MACHINE, u"Software\\QvElevated", k);
         },
         ERROR_ACCESS_DENIED},
        {"create under HKCR",
         [] {
             Key k;
             return Create(HKEY_CLASSES_ROOT, u"QvElevated", k);
         },
         ERROR_ACCESS_DENIED},
        {"set a value on HKLM", [] { return Set(HKEY_LOCAL_MACHINE, u"QvElevated", REG_DWORD, Dword(1)); },
         ERROR_ACCESS_DENIED},
        {"open HKLM key for writing",
         [] {
             Key k;
             return Open(HKEY_LOCAL_MACHINE, u"Software", k, KEY_WRITE);
         },
         ERROR_ACCESS_DENIED},
        {"open HKCR key for writing",
         [] {
             Key k;
             return Open(HKEY_CLASSES_ROOT, u"CLSID", k, KEY_WRITE);
         },
         ERROR_ACCESS_DENIED},
        {"open HKLM key for reading",
         [] {
             Key k;
             return Open(HKEY_LOCAL_MACHINE, u"Software", k, KEY_READ);
         },
         ERROR_SUCCESS},
        {"create under HKCU",
         [] {
             Key k;
             return Create(HKEY_CURRENT_USER, u"Software\\QvElevated", k);
         },
         ERROR_SUCCESS},
    };
    QvTestSetElevated(FALSE);
    for (const auto& row : rows) EXPECT_EQ(row.call(), row.whenNotElevated) << row.what;
    // A refusal must also leave no trace: neither key may exist, and the value must be missing
    // from the root itself.
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Software\\QvElevated"));
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, u"QvElevated"));
    EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"QvElevated").code, ERROR_FILE_NOT_FOUND);

    QvTestSetElevated(TRUE);
    for (const auto& row : rows) EXPECT_EQ(row.call(), ERROR_SUCCESS) << row.what << " when elevated";
    QvTestSetElevated(FALSE);
    // The elevated pass has just created this key, so the refusal is about rights; a missing key
    // would answer ERROR_FILE_NOT_FOUND. TearDown turns elevation on again.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"QvElevated"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, u"QvElevated"));
}

}  // namespace
