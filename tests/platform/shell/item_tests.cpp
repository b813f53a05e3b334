// Shell items and item arrays: parsing names, identifier lists, display
// names, reference counts and the shell-item fault knob.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "extension/unique_handle.h"
#include "shell_test_support.h"

namespace {

using shell_test::Text;
using CItem = CUniqueInterface<IShellItem>;
using CItemArray = CUniqueInterface<IShellItemArray>;
using CIdList = CTaskMemory<ITEMIDLIST>;

// These upper-case spellings are also what an item answers as its parsing name, even when it was
// parsed from lower case.
const char16_t kThisPc[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
const char16_t kRecycleBin[] = u"::{645FF040-5081-101B-9F08-00AA002F954E}";

// Puts the Win32 code into an HRESULT of the Win32 facility: ERROR_FILE_NOT_FOUND, 2, becomes
// 0x80070002.
HRESULT Win32(DWORD error) {
    const HRESULT hr = HRESULT_FROM_WIN32(error);
    return hr;
}

// A conversion that writes nothing gives an empty string, which the caller must check before
// building paths on it.
std::string Host(const std::u16string& windows) {
    char host[4096];
    const DWORD n = QvTestHostPathFromWindows(windows.c_str(), host, sizeof host);
    return n > 0 ? std::string(host) : std::string();
}

// The name in one form, "(hr 0x...)" when the item refuses it; a refusal
// must leave the out NULL.
std::u16string Name(IShellItem* item, SIGDN form) {
    // Starting from a non-null value proves that a refusal wrote the NULL itself, rather than
    // leaving the pointer alone.
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    const HRESULT hr = item->GetDisplayName(form, &text);
    if (FAILED(hr)) {
        EXPECT_EQ(text, nullptr);
        char code[32];
        std::snprintf(code, sizeof code, "(hr 0x%08X)", static_cast<unsigned>(hr));
        // The code text is plain ASCII, so widening it byte by byte gives the right UTF-16.
        return std::u16string(code, code + std::strlen(code));
    }
    // The wrapper frees the caller's block on return, after Text has made its string from it;
    // without it the fixture's task-block count would not balance.
    CTaskMemory<WCHAR> owned(text);
    return Text(owned.get());
}

// Asks for four bits at once and returns those that are set. An item lacking some of them may
// answer S_FALSE, which is still a success, so the check is SUCCEEDED and not S_OK.
SFGAOF Attributes(IShellItem* item) {
    SFGAOF all = SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR | SFGAO_STREAM;
    SFGAOF out = 0;
    EXPECT_TRUE(SUCCEEDED(item->GetAttributes(all, &out)));
    return out;
}

// Hands the new identifier list to the wrapper whether or not the call succeeded; a refusal leaves
// NULL in raw, so the wrapper ends up empty and an old list cannot be taken for a new one.
HRESULT Parse(const std::u16string& name, CIdList& list) {
    PIDLIST_ABSOLUTE raw = nullptr;
    const HRESULT hr = SHParseDisplayName(name.c_str(), nullptr, &raw, 0, nullptr);
    list.reset(raw);
    return hr;
}

// The cast from void* is right only because the call asks for IID_IShellItem. The wrapper takes
// over the reference that the call returns.
HRESULT ItemOf(const std::u16string& name, CItem& item) {
    void* raw = nullptr;
    const HRESULT hr = SHCreateItemFromParsingName(name.c_str(), nullptr, IID_IShellItem, &raw);
    item.reset(static_cast<IShellItem*>(raw));
    return hr;
}

// The array of the names through SHParseDisplayName and
// SHCreateShellItemArrayFromIDLists, as Explorer hands a selection over.
HRESULT ArrayOf(const std::vector<std::u16string>& names, CItemArray& array) {
    // The wrappers own the lists while raw only borrows them. All of them are freed when this
    // function returns, so the finished array must not depend on the callers' lists.
    std::vector<CIdList> lists(names.size());
    std::vector<LPCITEMIDLIST> raw;
    for (size_t i = 0; i < names.size(); ++i) {
        const HRESULT parsed = Parse(names[i], lists[i]);
        // The first name that fails to parse ends the work with its own error, and the array is
        // never asked for.
        if (FAILED(parsed)) return parsed;
        raw.push_back(lists[i].get());
    }
    return SHCreateShellItemArrayFromIDLists(static_cast<UINT>(raw.size()), raw.data(), array.put());
}

// Release reports the count left after it, so the pair gives the count as it stood before: one
// reference goes to 2 and back, and 1 is returned. The number is exact only while no other thread
// touches the object.
ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// A folder of its own on C: for each test, with a file, a folder and names
// that need care; the fixture also checks that no item, array, task block
// or identifier list outlives a test.
class ItemTest : public shell_test::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // The process id keeps test processes running side by side out of each other's folder.
        // Tests within one process share the name, so TearDown has to remove the folder each time.
        const std::string pid = std::to_string(::getpid());
        Dir = u"C:\\Users\\user\\items " + std::u16string(pid.begin(), pid.end());
        HostDir = Host(Dir);
        // An empty host path would turn the names below into paths at the host's root, so the
        // setup stops here.
        ASSERT_FALSE(HostDir.empty());
        std::filesystem::create_directories(HostDir + "/Sub Folder");
        // The last name is UTF-8 with characters of two, three and four bytes; the tests spell the
        // same name in UTF-16.
        for (const char* file : {"notes.txt", "Sub Folder/inner.log", "gr\xC3\xBC\xC3\x9F \xE2\x98\x83 \xF0\x9D\x84\x9E.txt"})
            std::ofstream(HostDir + "/" + file) << "x";
        // The baselines are taken last, so that nothing the setup itself made is counted against
        // the test.
        LiveItems = QvTestLiveShellItems();
        LiveTask = QvTestLiveTaskAllocations();
    }
    void TearDown() override {
        // The test body's wrappers are already destroyed when TearDown runs, so any difference
        // from the baseline is a reference that nobody gave back.
        EXPECT_EQ(LiveItems, QvTestLiveShellItems()) << "shell items leaked";
        EXPECT_EQ(LiveTask, QvTestLiveTaskAllocations()) << "task blocks leaked";
        // A test that stops at a failed ASSERT can leave a refusal armed; it is cleared here so
        // that it does not hit the next test.
        QvTestFailTaskAllocation(0);
        std::filesystem::remove_all(HostDir);
        ShellTest::TearDown();
    }
    std::u16string In(const std::u16string& name) const { return Dir + u"\\" + name; }

    std::u16string Dir;
    std::string HostDir;
    LONG LiveItems = 0, LiveTask = 0;
};

TEST_F(ItemTest, DisplayNamesOfFilesFoldersAndDriveRoots) {
    const SFGAOF file = SFGAO_FILESYSTEM | SFGAO_STREAM;
    const SFGAOF folder = SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
    // The same name that SetUp writes as UTF-8. U+1D11E takes two UTF-16 units, a surrogate pair,
    // so the row with this name also checks that pairs survive both ways.
    const std::u16string odd = u"gr\u00FC\u00DF \u2603 \U0001D11E.txt";
    // The path is expected for both absolute forms and the leaf for the parent-relative one. The
    // rows fix how names are normalised: a folder loses its trailing backslash, a drive root keeps
    // it, and the drive letter comes back in upper case, so "c:\" answers "C:\".
    struct Case {
        std::u16string parsing, path, leaf;
        SFGAOF attributes;
    } cases[] = {
        {In(u"notes.txt"), In(u"notes.txt"), u"notes.txt", file},
        {In(odd), In(odd), odd, file},
        {In(u"Sub Folder"), In(u"Sub Folder"), u"Sub Folder", folder},
        {In(u"Sub Folder\\"), In(u"Sub Folder"), u"Sub Folder", folder},
        {In(u"Sub Folder\\inner.log"), In(u"Sub Folder\\inner.log"), u"inner.log", file},
        {u"C:\\", u"C:\\", u"C:\\", folder},
        {u"c:\\", u"C:\\", u"C:\\", folder},
        {u"z:\\", u"Z:\\", u"Z:\\", folder},
        {u"c" + Dir.substr(1), Dir, Dir.substr(Dir.rfind(u'\\') + 1), folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parsing.begin(), c.parsing.end()));
        // Both roads: straight from the name, and through its identifier list.
        CItem direct;
        ASSERT_EQ(ItemOf(c.parsing, direct), S_OK);
        CIdList list;
        ASSERT_EQ(Parse(c.parsing, list), S_OK);
        CItem fromList;
        void* raw = nullptr;
        ASSERT_EQ(SHCreateItemFromIDList(list.get(), IID_IShellItem, &raw), S_OK);
        fromList.reset(static_cast<IShellItem*>(raw));
        for (IShellItem* item : {direct.get(), fromList.get()}) {
            // Read afresh for each item, so that the difference after the call is the display
            // name's block alone.
            const LONG blocks = QvTestLiveTaskAllocations();
            LPWSTR text = nullptr;
            ASSERT_EQ(item->GetDisplayName(SIGDN_FILESYSPATH, &text), S_OK);
            EXPECT_EQ(QvTestLiveTaskAllocations(), blocks + 1) << "the caller's block from the task allocator";
            EXPECT_EQ(Text(text), c.path);
            // Freed by hand, because this text is not in a wrapper and the fixture counts the
            // blocks.
            CoTaskMemFree(text);
            EXPECT_EQ(Name(item, SIGDN_DESKTOPABSOLUTEPARSING), c.path);
            EXPECT_EQ(Name(item, SIGDN_PARENTRELATIVEPARSING), c.leaf);
            EXPECT_EQ(Attributes(item), c.attributes);
        }
        SFGAOF attributes = 0;
        PIDLIST_ABSOLUTE again = nullptr;
        // Of the two bits asked for, a folder answers SFGAO_FOLDER and a file answers 0. Bits the
        // item has but the caller did not ask for, such as SFGAO_FILESYSTEM, must stay out of the
        // answer.
        ASSERT_EQ(SHParseDisplayName(c.parsing.c_str(), nullptr, &again, SFGAO_FOLDER | SFGAO_HIDDEN, &attributes), S_OK);
        EXPECT_EQ(attributes, c.attributes & SFGAO_FOLDER) << "only what was asked";
        ILFree(again);
    }
    // Freeing a null list must be harmless.
    ILFree(nullptr);
}

TEST_F(ItemTest, RefusedNamesLeaveNothingBehind) {
    // Because the file exists on the host, the expected E_INVALIDARG can only come from the rule
    // on reserved names; a mere search of the disk would have found it.
    std::ofstream(HostDir + "/CON") << "x";  // a host file no Windows name can reach
    // Three kinds of refusal are told apart: a name of the wrong form, a good name whose last part
    // is missing, and a good name whose parent or drive is missing.
    const HRESULT invalid = E_INVALIDARG, noFile = Win32(ERROR_FILE_NOT_FOUND), noPath = Win32(ERROR_PATH_NOT_FOUND);
    // For instance, "missing.txt" in the test's folder is a missing file, while
    // "missing\notes.txt" is a missing path, as is "notes.txt\inner.log", where a file stands in
    // the parent's place. A well-formed but unknown class id is a missing file, and "::{bad}" is
    // malformed. The dotless i, U+0131, has the upper case "I" in Unicode, so a drive check that
    // upper-cased first would wrongly accept it.
    const struct Case {
        std::u16string name;
        HRESULT hr;
    } cases[] = {
        {u"", invalid},
        {u"notes.txt", invalid},
        {u"\\Users", invalid},
        {u"C:", invalid},
        {u"C:\\\\", invalid},
        {u"\u0131:\\Users", invalid},
        {u"C:notes.txt", invalid},
        {u"C:/Users", invalid},
        {In(u"Sub Folder/inner.log"), invalid},
        {Dir + u"\\\\notes.txt", invalid},
        {In(u".\\notes.txt"), invalid},
        {In(u"Sub Folder\\..\\notes.txt"), invalid},
        {In(u"notes.txt."), invalid},
        {In(u"notes.txt "), invalid},
        {In(u"a<b"), invalid},
        {In(u"a\tb"), invalid},
        {In(u"CON"), invalid},
        {u"\\\\server\\share\\notes.txt", invalid},
        {u"\\\\?\\C:\\Users", invalid},
        {u"::{bad}", invalid},
        {u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\C:\\", invalid},
        {u"::{00000000-0000-0000-0000-000000000000}", noFile},
        {In(u"missing.txt"), noFile},
        {In(u"missing\\notes.txt"), noPath},
        {In(u"notes.txt\\inner.log"), noPath},
        {u"Q:\\notes.txt", noPath},
        {u"Q:\\", noPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        // The outs start non-zero, here and for the list and attributes below, so that each
        // refusal must be seen to clear them.
        void* item = reinterpret_cast<void*>(1);
        EXPECT_EQ(SHCreateItemFromParsingName(c.name.c_str(), nullptr, IID_IShellItem, &item), c.hr);
        EXPECT_EQ(item, nullptr);
        PIDLIST_ABSOLUTE list = reinterpret_cast<PIDLIST_ABSOLUTE>(1);
        SFGAOF attributes = 1;
        EXPECT_EQ(SHParseDisplayName(c.name.c_str(), nullptr, &list, SFGAO_FOLDER, &attributes), c.hr);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(attributes, 0u);
    }
    void* item = reinterpret_cast<void*>(1);
    EXPECT_EQ(SHCreateItemFromParsingName(nullptr, nullptr, IID_IShellItem, &item), E_INVALIDARG);
    EXPECT_EQ(item, nullptr);
    // The name is good here, so the refusal can only come from the interface, which an item does
    // not have. The null outs below are likewise tried with a good name.
    EXPECT_EQ(SHCreateItemFromParsingName(In(u"notes.txt").c_str(), nullptr, IID_IShellItemArray, &item),
              E_NOINTERFACE);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(SHCreateItemFromParsingName(In(u"notes.txt").c_str(), nullptr, IID_IShellItem, nullptr), E_POINTER);
    EXPECT_EQ(SHParseDisplayName(In(u"notes.txt").c_str(), nullptr, nullptr, 0, nullptr), E_POINTER);
}

TEST_F(ItemTest, ReferenceCountsAndFreeing) {
    // Counts below are relative to this one, so the test does not depend on what was alive before
    // it.
    const LONG before = QvTestLiveShellItems();
    CItem item;
    ASSERT_EQ(ItemOf(In(u"notes.txt"), item), S_OK);
    EXPECT_EQ(QvTestLiveShellItems(), before + 1);
    EXPECT_EQ(RefCount(item.get()), 1u) << "a new item holds one reference, the caller's";
    void* same = nullptr;
    ASSERT_EQ(item.get()->QueryInterface(IID_IUnknown, &same), S_OK);
    // The item answers IUnknown with its own pointer. That query added a reference, which the
    // Release on the next line gives back through the item, leaving 1 again.
    EXPECT_EQ(same, static_cast<void*>(item.get()));
    EXPECT_EQ(item.get()->Release(), 1u);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(item.get()->QueryInterface(IID_IShellItemArray, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    CItemArray array;
    ASSERT_EQ(ArrayOf({In(u"notes.txt"), In(u"Sub Folder")}, array), S_OK);
    // One for the item already held, one for the array and two for its own items: the array makes
    // a new item for notes.txt and does not share the first one.
    EXPECT_EQ(QvTestLiveShellItems(), before + 4) << "the array and its two items";
    EXPECT_EQ(RefCount(array.get()), 1u);
    void* asArray = nullptr;
    ASSERT_EQ(array.get()->QueryInterface(IID_IShellItemArray, &asArray), S_OK);
    // Gives back the reference that asArray received; the array's wrapper still owns the last one.
    EXPECT_EQ(array.get()->Release(), 1u);
    EXPECT_EQ(array.get()->QueryInterface(IID_IShellItem, &other), E_NOINTERFACE);

    IShellItem* held = nullptr;
    ASSERT_EQ(array.get()->GetItemAt(1, &held), S_OK);
    EXPECT_EQ(RefCount(held), 2u) << "the array's reference and the caller's";
    // Drops the array and its item for notes.txt, two of the four objects. The first item and the
    // one in held stay, which makes before + 2.
    array.reset();
    EXPECT_EQ(QvTestLiveShellItems(), before + 2) << "the item handed out outlives its array";
    EXPECT_EQ(Name(held, SIGDN_FILESYSPATH), In(u"Sub Folder"));
    // held is a plain pointer, so its reference must be released by hand; 0 means that this was
    // the last one.
    EXPECT_EQ(held->Release(), 0u);
    item.reset();
    EXPECT_EQ(QvTestLiveShellItems(), before) << "each object is freed at its last Release";
}

TEST_F(ItemTest, ArraysKeepTheirItemsInOrder) {
    std::vector<std::u16string> names;
    // With three more names added below, the array has 303 entries. An index cut to eight bits
    // would show, since 256 would then answer entry 0.
    for (int i = 0; i < 300; ++i) {
        const std::string file = "file " + std::to_string(i) + ".txt";
        std::ofstream(HostDir + "/" + file) << "x";
        names.push_back(In(std::u16string(file.begin(), file.end())));
    }
    names.push_back(In(u"notes.txt"));  // a name may come twice, as a selection cannot, but the list can
    names.push_back(In(u"notes.txt"));
    names.push_back(u"C:\\");
    CItemArray array;
    ASSERT_EQ(ArrayOf(names, array), S_OK);
    DWORD count = 0;
    ASSERT_EQ(array.get()->GetCount(&count), S_OK);
    // This must stop the test on a mismatch, because the loop below uses count to index names.
    ASSERT_EQ(count, names.size());
    for (DWORD i = 0; i < count; ++i) {
        CItem item;
        ASSERT_EQ(array.get()->GetItemAt(i, item.put()), S_OK);
        EXPECT_EQ(Name(item.get(), SIGDN_FILESYSPATH), names[i]) << i;
    }

    // From a parent's list and the last identifiers of its children.
    CIdList parent;
    ASSERT_EQ(Parse(Dir, parent), S_OK);
    // children will point into the memory of these lists, so they must stay alive until the array
    // has been built.
    std::vector<CIdList> lists(3);
    std::vector<LPCITEMIDLIST> children;
    for (size_t i = 0; i < lists.size(); ++i) {
        ASSERT_EQ(Parse(names[i], lists[i]), S_OK);
        const BYTE* at = reinterpret_cast<const BYTE*>(lists[i].get());
        const BYTE* last = at;
        // Each identifier starts with a two-byte size that includes itself, and a size of zero
        // ends the list. last trails one step behind at: with sizes 20, 30, 0, at moves through
        // offsets 0, 20 and 50, and last stops at 20. The size is copied with memcpy because an
        // identifier need not be aligned.
        for (USHORT cb = 0; std::memcpy(&cb, at, sizeof cb), cb != 0; at += cb) last = at;
        // The last identifier is followed by the list's terminator, so a pointer to it is itself a
        // valid list of one identifier.
        children.push_back(reinterpret_cast<LPCITEMIDLIST>(last));
    }
    CItemArray built;
    ASSERT_EQ(SHCreateShellItemArray(parent.get(), nullptr, 3, children.data(), built.put()), S_OK);
    ASSERT_EQ(built.get()->GetCount(&count), S_OK);
    ASSERT_EQ(count, 3u);
    for (DWORD i = 0; i < count; ++i) {
        CItem item;
        ASSERT_EQ(built.get()->GetItemAt(i, item.put()), S_OK);
        EXPECT_EQ(Name(item.get(), SIGDN_FILESYSPATH), names[i]);
    }
    EXPECT_EQ(SHCreateShellItemArray(parent.get(), nullptr, 1, &children[0] + 0, nullptr), E_POINTER);
    // The full list for notes.txt names each step down to the file, so it holds several
    // identifiers where a child may hold only one.
    LPCITEMIDLIST whole = lists[0].get();
    EXPECT_EQ(SHCreateShellItemArray(parent.get(), nullptr, 1, &whole, built.put()), E_INVALIDARG)
        << "a child is one identifier";
    EXPECT_EQ(built.get(), nullptr);
    EXPECT_EQ(SHCreateShellItemArray(nullptr, nullptr, 1, children.data(), built.put()), E_INVALIDARG);
    // The folder pointer is made up, so the call has to refuse it for being non-null, without ever
    // calling through it.
    EXPECT_EQ(SHCreateShellItemArray(parent.get(), reinterpret_cast<IShellFolder*>(8), 1, children.data(),
                                     built.put()),
              E_INVALIDARG)
        << "the stand-in has no shell folders";
}

TEST_F(ItemTest, BadIndexesAndForeignListsAreRefused) {
    CItemArray array;
    ASSERT_EQ(ArrayOf({In(u"notes.txt")}, array), S_OK);
    // The array holds one item, so 1 is the first index past the end. The largest DWORD would be
    // -1 if the index were compared as a signed number, and would then slip under the upper bound.
    for (DWORD index : {1u, 2u, 0xFFFFFFFFu}) {
        IShellItem* item = reinterpret_cast<IShellItem*>(1);
        EXPECT_EQ(array.get()->GetItemAt(index, &item), E_INVALIDARG) << index;
        EXPECT_EQ(item, nullptr);
    }
    EXPECT_EQ(array.get()->GetItemAt(0, nullptr), E_POINTER);
    EXPECT_EQ(array.get()->GetCount(nullptr), E_POINTER);
    // A method that is not implemented still has to clear its out pointer.
    IEnumShellItems* items = reinterpret_cast<IEnumShellItems*>(1);
    EXPECT_EQ(array.get()->EnumItems(&items), E_NOTIMPL);
    EXPECT_EQ(items, nullptr);

    // A well-formed list that is not the stand-in's, an empty one (the
    // desktop, which has no item here), and a list cut after This PC's
    // drive kind.
    const BYTE foreign[] = {6, 0, 'X', 'Y', 3, 0, 0, 0};
    const BYTE empty[] = {0, 0};
    std::vector<LPCITEMIDLIST> bad = {reinterpret_cast<LPCITEMIDLIST>(foreign), reinterpret_cast<LPCITEMIDLIST>(empty),
                                      nullptr};
    // Both ways in, the array and the single item, must refuse the same lists, the null one
    // included, and leave NULL behind.
    for (LPCITEMIDLIST list : bad) {
        CItemArray none;
        EXPECT_EQ(SHCreateShellItemArrayFromIDLists(1, &list, none.put()), E_INVALIDARG);
        EXPECT_EQ(none.get(), nullptr);
        void* item = reinterpret_cast<void*>(1);
        EXPECT_EQ(SHCreateItemFromIDList(list, IID_IShellItem, &item), E_INVALIDARG);
        EXPECT_EQ(item, nullptr);
    }
    CIdList good;
    ASSERT_EQ(Parse(In(u"notes.txt"), good), S_OK);
    // The list itself is good, so the three refusals below can only come from the zero count, the
    // null list pointer and the null out.
    LPCITEMIDLIST goodRaw = good.get();
    CItemArray none;
    EXPECT_EQ(SHCreateShellItemArrayFromIDLists(0, &goodRaw, none.put()), E_INVALIDARG);
    EXPECT_EQ(SHCreateShellItemArrayFromIDLists(1, nullptr, none.put()), E_INVALIDARG);
    EXPECT_EQ(SHCreateShellItemArrayFromIDLists(1, &goodRaw, nullptr), E_POINTER);
}

TEST_F(ItemTest, VirtualFoldersHaveNoFileSystemPath) {
    CItemArray array;
    // The second name is in lower case on purpose; its parsing name is expected back in upper
    // case, as kThisPc.
    ASSERT_EQ(ArrayOf({In(u"notes.txt"), u"::{20d04fe0-3aea-1069-a2d8-08002b30309d}", kRecycleBin, Dir}, array), S_OK);
    const LONG blocks = QvTestLiveTaskAllocations();
    // 0x80070057 is E_INVALIDARG in the form that Name gives a refusal. The same two items do
    // answer their parsing names, in the next table.
    const std::u16string expected[] = {In(u"notes.txt"), u"(hr 0x80070057)", u"(hr 0x80070057)", Dir};
    const std::u16string parsing[] = {In(u"notes.txt"), kThisPc, kRecycleBin, Dir};
    // The virtual folders lack SFGAO_FILESYSTEM. This PC is still an ancestor of file system
    // items, which the Recycle Bin is not.
    const SFGAOF attributes[] = {SFGAO_FILESYSTEM | SFGAO_STREAM, SFGAO_FOLDER | SFGAO_FILESYSANCESTOR, SFGAO_FOLDER,
                                 SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR};
    for (DWORD i = 0; i < 4; ++i) {
        CItem item;
        ASSERT_EQ(array.get()->GetItemAt(i, item.put()), S_OK);
        EXPECT_EQ(Name(item.get(), SIGDN_FILESYSPATH), expected[i]) << "E_INVALIDARG, as Windows answers";
        EXPECT_EQ(Name(item.get(), SIGDN_DESKTOPABSOLUTEPARSING), parsing[i]);
        EXPECT_EQ(Attributes(item.get()), attributes[i]);
    }
    EXPECT_EQ(QvTestLiveTaskAllocations(), blocks) << "a refused name allocates nothing";

    // The array's attributes: common to all (AND) or to any (OR).
    SFGAOF out = 0;
    // notes.txt lacks the folder bit and This PC lacks the file system bit, so nothing is common
    // to all four and the answer is 0. It differs from the mask, hence S_FALSE; the OR below finds
    // both bits, which equals the mask and gives S_OK.
    EXPECT_EQ(array.get()->GetAttributes(SIATTRIBFLAGS_AND, SFGAO_FILESYSTEM | SFGAO_FOLDER, &out), S_FALSE);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(array.get()->GetAttributes(SIATTRIBFLAGS_OR, SFGAO_FILESYSTEM | SFGAO_FOLDER, &out), S_OK);
    EXPECT_EQ(out, SFGAO_FILESYSTEM | SFGAO_FOLDER);
    // With neither AND nor OR there is no way to combine the items, so the call is refused.
    EXPECT_EQ(array.get()->GetAttributes(static_cast<SIATTRIBFLAGS>(0), SFGAO_FOLDER, &out), E_INVALIDARG);

    // Compare: the same item whatever road made it.
    CItem a, b, c;
    ASSERT_EQ(ItemOf(In(u"notes.txt"), a), S_OK);
    ASSERT_EQ(array.get()->GetItemAt(0, b.put()), S_OK);
    ASSERT_EQ(ItemOf(Dir, c), S_OK);
    // 7 is neither of the answers expected below, so a Compare that wrote nothing would be
    // noticed.
    int order = 7;
    EXPECT_EQ(a.get()->Compare(b.get(), SICHINT_CANONICAL, &order), S_OK);
    EXPECT_EQ(order, 0);
    // S_FALSE counts as success, so callers must tell equal from different by S_OK or by order,
    // not by SUCCEEDED.
    EXPECT_EQ(a.get()->Compare(c.get(), SICHINT_CANONICAL, &order), S_FALSE);
    EXPECT_EQ(order, 1);
}

TEST_F(ItemTest, TheTaskAllocatorsRefusalIsOutOfMemory) {
    CItem item;
    ASSERT_EQ(ItemOf(In(u"notes.txt"), item), S_OK);
    // Arms a refusal for the next task allocation, which is the block for the display name. It is
    // used up there, so it has to be armed again for the parse below.
    QvTestFailTaskAllocation(1);
    // 0x8007000E is E_OUTOFMEMORY.
    EXPECT_EQ(Name(item.get(), SIGDN_FILESYSPATH), u"(hr 0x8007000E)");
    EXPECT_EQ(Name(item.get(), SIGDN_FILESYSPATH), In(u"notes.txt")) << "only that call failed";
    QvTestFailTaskAllocation(1);
    PIDLIST_ABSOLUTE list = reinterpret_cast<PIDLIST_ABSOLUTE>(1);
    EXPECT_EQ(SHParseDisplayName(In(u"notes.txt").c_str(), nullptr, &list, 0, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(list, nullptr);
}

// Each shell-item call of a selection's reading, failed in turn: the reader
// sees the fault at that call and only there, and the count says how many
// calls the reading made.
TEST_F(ItemTest, EachShellItemCallCanBeFailedInTurn) {
    CItemArray array;
    // This PC in the middle refuses its file system path, so even a reading without faults holds
    // one failed call.
    ASSERT_EQ(ArrayOf({In(u"notes.txt"), kThisPc, In(u"Sub Folder")}, array), S_OK);
    using Calls = std::vector<std::pair<std::string, HRESULT>>;
    // The reading: GetCount, then GetItemAt and GetDisplayName per item; the
    // calls it made with their answers, in order.
    auto read = [&](std::vector<std::u16string>* names) {
        Calls calls;
        // The mark shows whether GetCount wrote to the count. Unlike the pointer outs, which are
        // cleared, a faulted count is not written.
        DWORD count = 0xDEAD;
        calls.emplace_back("GetCount", array.get()->GetCount(&count));
        if (FAILED(calls.back().second)) {
            EXPECT_EQ(count, 0xDEADu) << "a faulted count is left as it was";
            return calls;
        }
        for (DWORD i = 0; i < count; ++i) {
            IShellItem* raw = reinterpret_cast<IShellItem*>(1);
            calls.emplace_back("GetItemAt", array.get()->GetItemAt(i, &raw));
            // A pointer still equal to the mark was never written. It must not go into the
            // wrapper, which would later release an address that is no object.
            CItem item(raw == reinterpret_cast<IShellItem*>(1) ? nullptr : raw);
            if (FAILED(calls.back().second)) {
                EXPECT_EQ(raw, nullptr);
                // The reading goes on with the next item, so a failed GetItemAt costs just one
                // GetDisplayName, the one for its own item.
                continue;
            }
            LPWSTR text = reinterpret_cast<LPWSTR>(1);
            calls.emplace_back("GetDisplayName", item.get()->GetDisplayName(SIGDN_FILESYSPATH, &text));
            if (FAILED(calls.back().second)) {
                EXPECT_EQ(text, nullptr);
                continue;
            }
            CTaskMemory<WCHAR> owned(text);
            // The faulted readings pass null here, since only their calls and answers are
            // compared.
            if (names != nullptr) names->push_back(Text(owned.get()));
        }
        return calls;
    };
    // The counter runs on across readings, so each check uses the difference from a value read
    // just before.
    const ULONG start = QvTestShellItemCalls();
    std::vector<std::u16string> names;
    // The model for all later readings. Index 0 is GetCount, then each item has a pair: 1 and 2, 3
    // and 4, 5 and 6. Index 4 is thus the name of This PC.
    const Calls clean = read(&names);
    ASSERT_EQ(QvTestShellItemCalls() - start, clean.size());
    ASSERT_EQ(clean.size(), 7u) << "GetCount, and GetItemAt and GetDisplayName for each of three items";
    EXPECT_EQ(clean[4], (std::pair<std::string, HRESULT>("GetDisplayName", E_INVALIDARG))) << "This PC";
    EXPECT_EQ(names, (std::vector<std::u16string>{In(u"notes.txt"), In(u"Sub Folder")}));

    const HRESULT fault = E_OUTOFMEMORY;
    // n counts from 1, as the fault control does, so call n is found at index n - 1.
    for (size_t n = 1; n <= clean.size(); ++n) {
        SCOPED_TRACE("call " + std::to_string(n));
        Calls expected = clean;
        expected[n - 1].second = fault;
        if (n == 1) expected.resize(1);  // no count, nothing to read
        // For n = 2 the fault hits the GetItemAt at index 1, and the GetDisplayName at index 2 is
        // removed, leaving six calls. For n = 3 only the answer at index 2 changes, and all seven
        // calls remain.
        if (expected[n - 1].first == "GetItemAt") expected.erase(expected.begin() + n);  // no item to name
        const ULONG before = QvTestShellItemCalls();
        // With no method named, every shell-item call counts towards n.
        QvTestFailShellItemCall(static_cast<ULONG>(n), nullptr, fault);
        EXPECT_EQ(read(nullptr), expected);
        EXPECT_EQ(QvTestShellItemCalls() - before, expected.size()) << "faulted calls are counted too";
        EXPECT_EQ(read(nullptr), clean) << "the fault fires once";
    }

    // By method: the second GetDisplayName, whatever comes between.
    QvTestFailShellItemCall(2, "GetDisplayName", E_ACCESSDENIED);
    Calls expected = clean;
    // The second GetDisplayName is the fifth call of the reading, index 4, where the fault's code
    // takes the place of E_INVALIDARG.
    expected[4].second = E_ACCESSDENIED;
    EXPECT_EQ(read(nullptr), expected);
    // Cancelled by n = 0, and by the shell's reset.
    QvTestFailShellItemCall(1, "GetCount", E_FAIL);
    QvTestFailShellItemCall(0, nullptr, S_OK);
    EXPECT_EQ(read(nullptr), clean);
    QvTestFailShellItemCall(1, "GetItemAt", E_FAIL);
    QvTestResetShellState();
    EXPECT_EQ(read(nullptr), clean);
    // Creation calls and IUnknown's methods are not shell-item calls.
    const ULONG before = QvTestShellItemCalls();
    CItem item;
    ASSERT_EQ(ItemOf(In(u"notes.txt"), item), S_OK);
    // RefCount calls AddRef and Release, so this line also puts IUnknown's methods to the counter
    // check below.
    EXPECT_EQ(RefCount(item.get()), 1u);
    EXPECT_EQ(QvTestShellItemCalls(), before);
}

// Explorer may hand one array to several threads (GetState and Invoke run
// where it likes): references and names hold when they share it.
TEST_F(ItemTest, ThreadsShareAnArrayAndItsItems) {
    CItemArray array;
    ASSERT_EQ(ArrayOf({In(u"notes.txt"), In(u"Sub Folder")}, array), S_OK);
    // The threads only count what goes wrong; the total is checked after they have all ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // In the same round, threads with even and odd t ask for different items, and each
                // thread switches between the two on every turn.
                const DWORD index = static_cast<DWORD>((t + i) % 2);
                IShellItem* item = nullptr;
                if (FAILED(array.get()->GetItemAt(index, &item))) {
                    ++wrong;
                    continue;
                }
                LPWSTR text = nullptr;
                if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &text)) ||
                    Text(text) != In(index == 0 ? u"notes.txt" : u"Sub Folder"))
                    ++wrong;
                // A failed GetDisplayName leaves text null, which CoTaskMemFree accepts, so both
                // outcomes can share this line.
                CoTaskMemFree(text);
                item->Release();
            }
        });
    // The threads use the array and the counter by reference, so they must end before these are
    // read or destroyed. The reference counts below are exact only once nobody else holds any.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(RefCount(array.get()), 1u);
    IShellItem* item = nullptr;
    ASSERT_EQ(array.get()->GetItemAt(0, &item), S_OK);
    // The 1 that remains is the array's own reference to its item.
    EXPECT_EQ(item->Release(), 1u) << "every thread's references given back";
}

// A PE module reads the items through their vtables (ms_abi calls into the
// stand-in) and frees each name with its imported CoTaskMemFree, as the
// extension's DLL does under the loader.
TEST_F(ItemTest, APeModuleReadsItemsThroughTheirVtables) {
    if (std::string(QV_SHELL_PE_FIXTURE).empty())
        GTEST_SKIP() << "the mingw-w64 cross compiler is not installed: no PE fixture was built";
    // LoadLibraryW takes a Windows path, so the fixture's host path is converted first.
    WCHAR windows[4096];
    ASSERT_GT(QvTestWindowsPathFromHost(QV_SHELL_PE_FIXTURE, windows, 4096), 0u);
    // The wrapper must stay alive for as long as read is called, since that pointer leads into the
    // module.
    CUniqueLibrary module(LoadLibraryW(windows));
    ASSERT_TRUE(module) << "error " << GetLastError();
    // WINAPI has to match the module's own convention, or the arguments would arrive in the wrong
    // places.
    typedef HRESULT(WINAPI * ReadItems)(IShellItemArray*, WCHAR*, UINT);
    auto read = reinterpret_cast<ReadItems>(reinterpret_cast<void*>(GetProcAddress(module.get(), "ReadItems")));
    ASSERT_NE(read, nullptr);

    const std::u16string odd = u"gr\u00FC\u00DF \u2603 \U0001D11E.txt";
    CItemArray array;
    ASSERT_EQ(ArrayOf({In(u"notes.txt"), kThisPc, In(odd), u"C:\\"}, array), S_OK);
    const LONG blocks = QvTestLiveTaskAllocations();
    std::vector<WCHAR> out(4096);
    ASSERT_EQ(read(array.get(), out.data(), 4096), S_OK);
    // The module ends each entry with a bar and writes "-" for This PC, which has no file system
    // path; that refusal does not stop it.
    EXPECT_EQ(Text(out.data()), In(u"notes.txt") + u"|-|" + In(odd) + u"|C:\\|");
    EXPECT_EQ(QvTestLiveTaskAllocations(), blocks) << "the module freed every name";
    EXPECT_EQ(RefCount(array.get()), 1u) << "and released every item";

    // A failed GetItemAt does stop the module: the second one leaves just the first name in the
    // buffer, and its code is returned. The blocks and references must balance on this early way
    // out too.
    QvTestFailShellItemCall(2, "GetItemAt", E_OUTOFMEMORY);
    EXPECT_EQ(read(array.get(), out.data(), 4096), E_OUTOFMEMORY);
    EXPECT_EQ(Text(out.data()), In(u"notes.txt") + u"|");
    EXPECT_EQ(QvTestLiveTaskAllocations(), blocks);
    EXPECT_EQ(RefCount(array.get()), 1u);
}

}  // namespace
