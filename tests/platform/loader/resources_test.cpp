// Resource lookup from a module loaded as an image and as a data file.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>

#include "loader_test_support.h"

using loader_test::WindowsPath;

namespace {

// Looks up resources in one fixture module, loaded once as an image and once as a data file, and
// expects the same answers both ways. Lookup and Bytes turn the find, load, lock and size calls
// into one string, so a table row can expect either content or an error code. The language chosen
// depends on settings kept outside the module handle, so tests that change them reset the loader
// state. The last two tests use the running executable and the module that holds FindResourceW
// instead of the fixture.
enum class LoadKind { Image, DataFile };
// GoogleTest finds this by argument-dependent lookup, so it must stay in the enum's namespace.
void PrintTo(LoadKind kind, std::ostream* out) { *out << (kind == LoadKind::Image ? "Image" : "DataFile"); }

// Loads the module afresh for each test and parameter, and TearDown checks that the load was fully
// undone.
class ResourceLookup : public ::testing::TestWithParam<LoadKind> {
protected:
    void SetUp() override {
        // A failed ASSERT leaves a test before its closing reset, so language settings could still
        // be in force from the test before.
        QvTestResetLoaderState();
        std::u16string path = WindowsPath(QV_LOADER_RESOURCE_FIXTURE);
        module_ = GetParam() == LoadKind::Image ? LoadLibraryW(path.c_str())
                                                : LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks for null.
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(module_));
        }
        // Both counts are checked whichever way the module was loaded, so a leaked reference shows
        // in the test that caused it.
        EXPECT_EQ(QvTestLoadedModuleRefCount(module_), 0);
        EXPECT_EQ(QvTestOpenDataFileLoads(), 0);
    }

    // The resource's bytes, or "error <code>" when the lookup fails.
    std::string Lookup(LPCWSTR name, LPCWSTR type) {
        // Cleared so that the code reported below comes from this lookup and not from an earlier
        // failure.
        SetLastError(0);
        HRSRC resource = FindResourceW(module_, name, type);
        if (resource == nullptr) return "error " + std::to_string(GetLastError());
        return Bytes(resource);
    }
    // Separate from Lookup so that tests can also read a handle they got from FindResourceExW.
    // Each failing step has its own text, which cannot be taken for the fixture's content.
    std::string Bytes(HRSRC resource) {
        HGLOBAL data = LoadResource(module_, resource);
        if (data == nullptr) return "load error " + std::to_string(GetLastError());
        const char* bytes = static_cast<const char*>(LockResource(data));
        if (bytes == nullptr) return "lock failed";
        // The size comes from SizeofResource because resource data need not end in a NUL. A
        // zero-byte resource gives "", but only if the pointer above was not null.
        return std::string(bytes, SizeofResource(module_, resource));
    }

    HMODULE module_ = nullptr;
};

TEST_P(ResourceLookup, FindsByIdentifierAndByNameWithWindowsRules) {
    const std::string script = "HKCR\r\n{\r\n}\r\n";
    // The label identifies a failing row, since name and type may be integers in pointer form,
    // which must not be read as text.
    struct Case {
        const char* label;
        LPCWSTR name;
        LPCWSTR type;
        std::string expected;
    } cases[] = {
        {"integer name and type", MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(10), "abc"},
        {"named type in other case", MAKEINTRESOURCEW(101), W("registry"), script},
        {"#101 names the identifier", W("#101"), W("REGISTRY"), script},
        {"#10 names the type identifier", MAKEINTRESOURCEW(102), W("#10"), "abc"},
        {"name in other case", W("myscript"), W("Registry"), script},
        {"Cyrillic, Latin Extended and Greek in other case", W("ёāά"), MAKEINTRESOURCEW(10), "upper"},
        {"final sigma uppercases to Σ", W("ЁЖΣ"), MAKEINTRESOURCEW(10), "lower"},
        {"another letter is another name", W("ЁЖΤ"), MAKEINTRESOURCEW(10), "error 1814"},
        {"zero-byte resource", MAKEINTRESOURCEW(300), MAKEINTRESOURCEW(10), ""},
        {"the user's UI language (en-US) before the neutral block", MAKEINTRESOURCEW(401), MAKEINTRESOURCEW(10),
         "english"},
        {"the one language there is", MAKEINTRESOURCEW(400), MAKEINTRESOURCEW(10), "de"},
        {"type not there", MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(2), "error 1813"},
        {"named type not there", MAKEINTRESOURCEW(101), W("TYPELIB"), "error 1813"},
        {"name not there", MAKEINTRESOURCEW(999), MAKEINTRESOURCEW(10), "error 1814"},
        {"text name not there", W("OtherScript"), W("REGISTRY"), "error 1814"},
        {"#id is not a text name", W("#MyScript"), W("REGISTRY"), "error 1814"},
    };
    // EXPECT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(Lookup(c.name, c.type), c.expected) << c.label;
}

// An empty resource is told from a failure by its non-null data handle; a size of 0 alone is also
// the answer for a refused handle.
TEST_P(ResourceLookup, ZeroByteResourceStillHasData) {
    HRSRC resource = FindResourceW(module_, MAKEINTRESOURCEW(300), MAKEINTRESOURCEW(10));
    ASSERT_NE(resource, nullptr);
    EXPECT_NE(LoadResource(module_, resource), nullptr);
    EXPECT_EQ(SizeofResource(module_, resource), 0u);
}

TEST_P(ResourceLookup, FindResourceExTakesTheGivenLanguage) {
    // A definite language gets no fallback: 401 exists in English, yet asking for 0x0407 (primary
    // language 7, sublanguage 1) gives 1815. A missing name is reported before the language
    // matters, so 999 gives 1814.
    struct Case {
        WORD id;
        WORD language;
        std::string expected;
    } cases[] = {
        {401, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), "english"},
        {401, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), "english"},  // chosen as FindResourceW chooses
        {401, 0x0407, "error 1815"},
        {400, 0x0407, "de"},
        {999, 0x0409, "error 1814"},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        // FindResourceExW takes the type before the name, the reverse of FindResourceW.
        HRSRC resource = FindResourceExW(module_, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(c.id), c.language);
        std::string got = resource != nullptr ? Bytes(resource) : "error " + std::to_string(GetLastError());
        EXPECT_EQ(got, c.expected) << c.id << " in " << c.language;
    }
}

// The UI languages, each as it is and then as its primary language, in
// Windows' order: the thread's, the process's, the user's, the system's;
// then the neutral block. FindResourceExW with LANG_NEUTRAL chooses alike.
TEST_P(ResourceLookup, LanguageFollowsTheUILanguagesInOrder) {
    // A null leaves that setting at its default. With the user at ko-KR and the rest null, neither
    // ko-KR nor Korean is in the module, so the system's default en-US answers; with the system at
    // fr-FR too, the neutral block is left. In a thread list the literal's own terminator supplies
    // the second NUL.
    struct Case {
        const char* label;
        const char16_t* thread;  // double-NUL-terminated names, or null
        const char16_t* process;
        const char16_t* user;
        const char16_t* system;
        std::string expected;
    } cases[] = {
        {"the defaults: the user's en-US", nullptr, nullptr, nullptr, nullptr, "en-US"},
        {"de-DE, which only German serves", nullptr, nullptr, u"de-DE", nullptr, "de"},
        {"de-AT, served as it is", nullptr, nullptr, u"de-AT", nullptr, "de-AT"},
        {"de-CH, served by German", nullptr, nullptr, u"de-CH", nullptr, "de"},
        {"ja-JP", nullptr, nullptr, u"ja-JP", nullptr, "ja-JP"},
        {"a user language the module lacks: the system's", nullptr, nullptr, u"ko-KR", nullptr, "en-US"},
        {"none of them there: the neutral block", nullptr, nullptr, u"ko-KR", u"fr-FR", "neutral"},
        {"the thread's list, in order, before the user's", u"fr-FR\0de-AT\0", nullptr, u"ja-JP", nullptr, "de-AT"},
        {"the thread's before the process's", u"ja-JP\0", u"de-AT", u"ko-KR", nullptr, "ja-JP"},
        {"the process's before the user's", nullptr, u"de-DE", u"ja-JP", nullptr, "de"},
        {"each language's own region before another language", u"de-AT\0ja-JP\0", nullptr, nullptr, nullptr,
         "de-AT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Keeps one row's languages out of the next. The module stays in use across this call, so
        // a reset must not unload it.
        QvTestResetLoaderState();
        ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, c.thread, nullptr));
        ASSERT_TRUE(QvTestSetUILanguage(QvTestProcessUILanguages, c.process));
        ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, c.user));
        ASSERT_TRUE(QvTestSetUILanguage(QvTestSystemUILanguage, c.system));
        EXPECT_EQ(Lookup(MAKEINTRESOURCEW(402), MAKEINTRESOURCEW(10)), c.expected);
        // Language 0 is LANG_NEUTRAL with SUBLANG_NEUTRAL, so this must agree with the
        // FindResourceW result above.
        HRSRC resource = FindResourceExW(module_, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(402), 0);
        EXPECT_EQ(resource != nullptr ? Bytes(resource) : "not found", c.expected) << "FindResourceExW";
    }
    QvTestResetLoaderState();
}

// The thread's preferred languages are the calling thread's alone.
TEST_P(ResourceLookup, ThreadPreferencesStayOnTheirThread) {
    ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, W("de-DE")));
    // 99 is a value the call would not produce here, so the 1 expected below must have been
    // written by it.
    ULONG set = 99;
    // In identifier form a language is four hexadecimal digits; 0411 is ja-JP.
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, W("0411\0"), &set));
    EXPECT_EQ(set, 1u);
    std::string other;
    // The new thread has no list of its own and falls through to the user's de-DE, served by "de".
    // The join comes before other is read, so the two threads never touch it at once.
    std::thread([&] { other = Lookup(MAKEINTRESOURCEW(402), MAKEINTRESOURCEW(10)); }).join();
    EXPECT_EQ(Lookup(MAKEINTRESOURCEW(402), MAKEINTRESOURCEW(10)), "ja-JP");
    EXPECT_EQ(other, "de");
    // Flags of 0 are accepted with a null list, though the next test shows them refused with a
    // real one.
    ASSERT_TRUE(SetThreadPreferredUILanguages(0, nullptr, &set)) << "a null list clears";
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(Lookup(MAKEINTRESOURCEW(402), MAKEINTRESOURCEW(10)), "de");
    QvTestResetLoaderState();
}

TEST_P(ResourceLookup, RefusedLanguageListsChangeNothing) {
    // de-AT differs from the default en-US and from the ja-JP that opens several refused lists, so
    // a cleared or half-applied list would show in the lookup.
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, W("de-AT\0"), nullptr));
    // A list is taken whole or not at all: in "ja-JP, xx-YY" the first name is valid, but the
    // second makes the call fail and de-AT stays in force.
    struct Case {
        const char* label;
        DWORD flags;
        const char16_t* list;
    } cases[] = {
        {"no format for a list", 0, u"ja-JP\0"},
        {"both formats", MUI_LANGUAGE_NAME | MUI_LANGUAGE_ID, u"ja-JP\0"},
        {"an unknown flag", MUI_LANGUAGE_NAME | 0x10000, u"ja-JP\0"},
        {"a name nobody knows", MUI_LANGUAGE_NAME, u"ja-JP\0xx-YY\0"},
        {"a region unknown to the language", MUI_LANGUAGE_NAME, u"de-XX\0"},
        {"a name given as an identifier", MUI_LANGUAGE_ID, u"ja-JP\0"},
        {"an identifier of three digits", MUI_LANGUAGE_ID, u"411\0"},
        {"an identifier given as a name", MUI_LANGUAGE_NAME, u"0411\0"},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        ULONG set = 99;
        EXPECT_FALSE(SetThreadPreferredUILanguages(c.flags, c.list, &set)) << c.label;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.label;
        // A refused call leaves the caller's count unwritten as well.
        EXPECT_EQ(set, 99u) << c.label;
        EXPECT_EQ(Lookup(MAKEINTRESOURCEW(402), MAKEINTRESOURCEW(10)), "de-AT") << c.label << ": the list stands";
    }
    SetLastError(0);
    EXPECT_FALSE(QvTestSetUILanguage(QvTestUserUILanguage, W("xx-YY")));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    QvTestResetLoaderState();
}

// LoadStringW takes the block of the string's sixteen in the chosen
// language, and the string from that block alone.
TEST_P(ResourceLookup, LoadStringReadsTheChosenLanguagesBlock) {
    // String n lies in block n / 16 + 1 at position n % 16, so 1 is in block 1, 17 in block 2 and
    // 99 in block 7. The size counts the terminator: 5 units hold "sieb" and a NUL. Once a
    // language's block is chosen, a string it lacks is not sought in another language.
    struct Case {
        const char* label;
        const char16_t* user;
        UINT id;
        int size;
        std::string expected;  // the text, or "error N"
    } cases[] = {
        {"US English", u"en-US", 1, 64, "one (US)"},
        {"German", u"de-DE", 1, 64, "eins"},
        {"another block of German", u"de-DE", 17, 64, "siebzehn"},
        {"cut to the buffer", u"de-DE", 17, 5, "sieb"},
        {"a buffer of one unit holds the terminator", u"de-DE", 1, 1, ""},
        {"a string of the block left out", u"de-DE", 2, 64, "error 1814"},
        {"a string the chosen block lacks, though another has it", u"de-DE", 3, 64, "error 1814"},
        {"no block of that number", u"de-DE", 99, 64, "error 1814"},
        {"a language without strings: the system's en-US", u"ja-JP", 1, 64, "one (US)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, c.user));
        WCHAR buffer[64];
        // The filler makes an untouched buffer differ from the expected texts, the empty one
        // included.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        SetLastError(0);
        const int length = LoadStringW(module_, c.id, buffer, c.size);
        // A length of 0 is ambiguous: with no error set it means an empty result, as with the
        // buffer of one unit.
        const std::string got =
            length > 0 || GetLastError() == 0 ? loader_test::Utf8(buffer) : "error " + std::to_string(GetLastError());
        EXPECT_EQ(got, c.expected);
        // Comparing UTF-8 bytes with UTF-16 units works because the expected texts are ASCII.
        EXPECT_EQ(size_t(length), length > 0 ? c.expected.size() : 0u);
    }
    // The read-only form: a pointer into the resource, not terminated.
    ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, W("de-DE")));
    const WCHAR* text = nullptr;
    // With a size of 0 the buffer argument is taken as the address of a pointer to fill in, hence
    // the cast. The 8 returned is the only sign of where "siebzehn" ends.
    ASSERT_EQ(LoadStringW(module_, 17, reinterpret_cast<LPWSTR>(&text), 0), 8);
    EXPECT_EQ(std::u16string(text, 8), u"siebzehn");
    SetLastError(0);
    EXPECT_EQ(LoadStringW(module_, 1, nullptr, 64), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    WCHAR buffer[4];
    EXPECT_EQ(LoadStringW(module_, 1, buffer, -1), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    QvTestResetLoaderState();
}

// The switch the sweeps use: each resource call counts once, and the n-th
// fails with the given error.
TEST_P(ResourceLookup, AFailedResourceCallAnswersTheGivenError) {
    // The test works with a difference, since the counter may already hold earlier calls.
    const ULONG before = QvTestResourceCalls();
    WCHAR buffer[16];
    EXPECT_EQ(LoadStringW(module_, 1, buffer, 16), 8);
    HRSRC resource = FindResourceW(module_, MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(10));
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(Bytes(resource), "abc");  // LoadResource, SizeofResource
    // One LoadStringW, one FindResourceW, one LoadResource and one SizeofResource make 4;
    // LockResource is not counted.
    EXPECT_EQ(QvTestResourceCalls() - before, 4u);

    // Counting starts here: the FindResourceW below is call 1 and succeeds, LoadStringW is call 2
    // and fails, and the switch is then used up.
    QvTestFailResourceCall(2, ERROR_OUTOFMEMORY);
    EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(10)), nullptr);
    SetLastError(0);
    EXPECT_EQ(LoadStringW(module_, 1, buffer, 16), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OUTOFMEMORY));
    EXPECT_EQ(LoadStringW(module_, 1, buffer, 16), 8) << "one call only";
    // An error of 0 selects the default, ERROR_NOT_ENOUGH_MEMORY.
    QvTestFailResourceCall(1, 0);
    SetLastError(0);
    EXPECT_EQ(FindResourceExW(module_, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(102), 0x0409), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    QvTestFailResourceCall(1, ERROR_OUTOFMEMORY);
    // Cancels the failure armed just above, so it hits neither the next lookup nor a later test.
    QvTestFailResourceCall(0, 0);
    EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(10)), nullptr) << "0 cancels";
}

// The foreign handle is a valid one from the executable, so the refusal rests on its not belonging
// to module_.
TEST_P(ResourceLookup, ResourceOfAnotherModuleIsRefused) {
    HRSRC foreign = FindResourceW(nullptr, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(10));
    ASSERT_NE(foreign, nullptr);
    SetLastError(0);
    EXPECT_EQ(LoadResource(module_, foreign), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SizeofResource(module_, foreign), 0u);
}

// The lambda's result becomes part of the test name, so it must be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Loads, ResourceLookup, ::testing::Values(LoadKind::Image, LoadKind::DataFile),
                         [](const auto& info) { return info.param == LoadKind::Image ? "Image" : "DataFile"; });

TEST(ResourceFiles, ExecutableResourcesAreFoundThroughANullHandle) {
    HMODULE exe = GetModuleHandleW(nullptr);
    // Both handles stand for the executable, and the null one has to work in all the calls, not
    // just in the find.
    for (HMODULE module : {exe, HMODULE(nullptr)}) {
        HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(10));
        ASSERT_NE(resource, nullptr);
        HGLOBAL data = LoadResource(module, resource);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(LockResource(data)), SizeofResource(module, resource)),
                  "in the executable");
    }
}

TEST(ResourceFiles, ModuleWithoutResourcesAnswersDataNotFound) {
    HMODULE platform = nullptr;
    // FROM_ADDRESS makes the name argument an address inside the wanted module. UNCHANGED_REFCOUNT
    // means no reference is taken, so this handle must not be freed.
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&FindResourceW), &platform));
    WCHAR path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(platform, path, MAX_PATH), 0u);
    // Both entries are built before the first pass, so the data file is already open while the
    // loaded module is searched.
    for (HMODULE module : {platform, LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)}) {
        ASSERT_NE(module, nullptr);
        SetLastError(0);
        EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
        // Only the data-file load took a reference that this test has to give back.
        if (module != platform) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }
    EXPECT_EQ(QvTestOpenDataFileLoads(), 0);
}

}  // namespace
