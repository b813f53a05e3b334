// Loading and unloading modules: DllMain and static lifetime order,
// reference counts, data-file loads, module handles and file names, thread
// notifications turned off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "loader_test_support.h"

using loader_test::HostPath;
using loader_test::SourceFile;
using loader_test::Utf8;
using loader_test::WindowsPath;

namespace {

// The signature of the fixture's exported LoaderFixtureSelf, needed to call it through
// GetProcAddress.
typedef HMODULE (*SelfFunction)();

TEST(Loader, ThreadLibraryCallsAreRecordedPerModule) {
    QvTestResetLoaderState();
    // No module is loaded at this made-up value. The setting is recorded for the handle as given,
    // and only null is refused.
    auto module = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10000));
    EXPECT_FALSE(DisableThreadLibraryCalls(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(QvTestThreadLibraryCallsDisabled(module));
    EXPECT_TRUE(DisableThreadLibraryCalls(module));
    EXPECT_TRUE(QvTestThreadLibraryCallsDisabled(module));
    // The reset must forget the setting, or a later test that used the same handle value would
    // find it already disabled.
    QvTestResetLoaderState();
    EXPECT_FALSE(QvTestThreadLibraryCallsDisabled(module));
}

// Loads of the lifecycle fixture, which writes each event to a trace file.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetLoaderState();
        // The fixture appends to its trace, so each test gets a new, empty file. mkstemp creates
        // it and fills in the name; the descriptor itself is not needed.
        char name[] = "/tmp/qv-loader-trace-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        trace_ = name;
        // The fixture reads this variable at each event, its static construction included, so it
        // has to be set before the load.
        setenv("QV_LOADER_TRACE", trace_.c_str(), 1);
        // A value inherited from the environment could make the attach fail; without the variable
        // the fixture answers TRUE.
        unsetenv("QV_LOADER_ATTACH_RESULT");
        path_ = WindowsPath(QV_LOADER_LIFECYCLE_FIXTURE);
    }
    void TearDown() override {
        // With the variable gone, a later load of the fixture in this process writes no trace.
        unsetenv("QV_LOADER_TRACE");
        unsetenv("QV_LOADER_ATTACH_RESULT");
        std::remove(trace_.c_str());
    }

    // "event handle" per line, with the handle checked against `module`:
    // each line becomes the event name, or "event(other handle)".
    std::vector<std::string> Recorded(HMODULE module) {
        std::ifstream in(trace_);
        std::vector<std::string> events;
        std::string event, handle;
        char expected[32];
        // The fixture prints its handle with the same %p format, so comparing text is enough. The
        // module is never dereferenced, and its handle can still be passed after the unload. With
        // a null module, events from a real handle keep that handle in parentheses.
        std::snprintf(expected, sizeof expected, "%p", static_cast<void*>(module));
        while (in >> event >> handle) events.push_back(handle == expected ? event : event + "(" + handle + ")");
        return events;
    }

    std::string trace_;
    std::u16string path_;
};

using Trace = std::vector<std::string>;

TEST_F(Lifecycle, AttachFollowsConstructionAndDetachPrecedesDestruction) {
    HMODULE module = LoadLibraryW(path_.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // Static constructors run while the module is being loaded, before DllMain can be called, so
    // the trace has to start with them.
    EXPECT_EQ(Recorded(module), (Trace{"construct", "attach"}));
    EXPECT_EQ(QvTestLoadedModuleRefCount(module), 1);

    auto self = reinterpret_cast<SelfFunction>(reinterpret_cast<void*>(GetProcAddress(module, "LoaderFixtureSelf")));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self(), module);  // the module finds its own handle from an address in it

    ASSERT_TRUE(FreeLibrary(module));
    // Detach comes while the module's statics still exist; their destructors run afterwards, as
    // the module is unloaded.
    EXPECT_EQ(Recorded(module), (Trace{"construct", "attach", "detach", "destruct"}));
    EXPECT_EQ(QvTestLoadedModuleRefCount(module), 0);
}

// A 64-bit process cannot use a manifest that names x86, for the module
// itself or for a dependency: the load is refused before any of its code
// runs, and nothing of it stays loaded.
TEST_F(Lifecycle, ManifestForAnotherArchitectureRefusesTheLoad) {
    for (const char* fixture : {QV_LOADER_X86_IDENTITY_FIXTURE, QV_LOADER_X86_DEPENDENCY_FIXTURE}) {
        std::u16string path = WindowsPath(fixture);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr) << fixture;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SXS_CANT_GEN_ACTCTX)) << fixture;
        // An empty trace proves that not even a static constructor ran, which would come before
        // any DllMain call.
        EXPECT_EQ(Recorded(nullptr), Trace{}) << fixture;
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << fixture;
        // A context made while checking the manifest must not survive the refused load.
        EXPECT_EQ(QvTestLiveActCtxCount(), 0);
        // Its resources can still be read as data, as registration tools do.
        HMODULE data = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        EXPECT_NE(data, nullptr) << fixture;
        if (data != nullptr) {
            EXPECT_TRUE(FreeLibrary(data));
        }
    }
}

TEST_F(Lifecycle, SecondLoadAnswersTheSameHandleAndCountsIt) {
    HMODULE first = LoadLibraryW(path_.c_str());
    ASSERT_NE(first, nullptr);
    std::u16string other = path_;  // the same file, spelled differently
    for (auto& c : other)
        if (c == u'\\') c = u'/';
    // Slashes for backslashes and a lower-case drive letter still name the same file, so the
    // loader must find the loaded module and not start a second one.
    other[0] = u'z';
    HMODULE second = LoadLibraryW(other.c_str());
    EXPECT_EQ(second, first);
    EXPECT_EQ(QvTestLoadedModuleRefCount(first), 2);

    // The first release only lowers the count from 2 to 1: no detach is traced, and the module can
    // still be found by name. The second one unloads it.
    ASSERT_TRUE(FreeLibrary(first));
    EXPECT_EQ(Recorded(first), (Trace{"construct", "attach"}));
    EXPECT_EQ(GetModuleHandleW(W("loader_lifecycle_fixture.so")), first);

    ASSERT_TRUE(FreeLibrary(second));
    EXPECT_EQ(Recorded(first), (Trace{"construct", "attach", "detach", "destruct"}));
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(W("loader_lifecycle_fixture.so")), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST_F(Lifecycle, RefusedAttachIsDetachedUnloadedAndFailsTheLoad) {
    setenv("QV_LOADER_ATTACH_RESULT", "0", 1);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(path_.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DLL_INIT_FAILED));
    // The failed load gave no handle to compare with, so each event is recorded as
    // "event(handle)".
    std::vector<std::string> events = Recorded(nullptr);
    ASSERT_EQ(events.size(), 4u);
    // Every event saw the same handle: strip it and compare the order.
    for (auto& e : events) e = e.substr(0, e.find('('));
    // A refused attach is still followed by a detach and the static destructors, so the module can
    // undo a partial start.
    EXPECT_EQ(events, (Trace{"construct", "attach", "detach", "destruct"}));
    EXPECT_EQ(GetModuleHandleW(W("loader_lifecycle_fixture.so")), nullptr);
}

TEST_F(Lifecycle, GetModuleHandleExAddsAReferenceUnlessAskedNotTo) {
    HMODULE module = LoadLibraryW(path_.c_str());
    ASSERT_NE(module, nullptr);
    // With the FROM_ADDRESS flag the name parameter carries an address inside the module, not
    // text, which is why a function pointer is cast to LPCWSTR.
    auto address = reinterpret_cast<LPCWSTR>(GetProcAddress(module, "LoaderFixtureSelf"));
    HMODULE found = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, address, &found));
    EXPECT_EQ(found, module);
    EXPECT_EQ(QvTestLoadedModuleRefCount(module), 1);
    // Without the UNCHANGED_REFCOUNT flag the lookup takes a reference of its own. The count goes
    // from 1 to 2, and the module stays loaded until both are freed.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &found));
    EXPECT_EQ(QvTestLoadedModuleRefCount(module), 2);

    ASSERT_TRUE(FreeLibrary(found));
    EXPECT_EQ(Recorded(module), (Trace{"construct", "attach"}));
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Recorded(module), (Trace{"construct", "attach", "detach", "destruct"}));
}

TEST_F(Lifecycle, DataFileLoadRunsNoCodeAndIsAHandleOfItsOwn) {
    HMODULE first = LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HMODULE second = LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Unlike ordinary loads, which share one handle and a count, each data-file load gets a handle
    // of its own and is freed by itself.
    EXPECT_NE(first, second);
    // The low bit marks a data-file handle. Module addresses are aligned, so an ordinary handle
    // has this bit clear.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) & 1, 1u);
    EXPECT_EQ(QvTestOpenDataFileLoads(), 2);
    EXPECT_EQ(Recorded(first), Trace{});

    // Resources can be found through the data handle, while the checks below show that exports,
    // the file name and lookup by name are not available for it.
    EXPECT_NE(FindResourceW(first, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24)), nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(first, "LoaderFixtureSelf"), nullptr);
    EXPECT_NE(GetLastError(), 0u);
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(first, name, MAX_PATH), 0u);
    EXPECT_EQ(GetModuleHandleW(W("loader_lifecycle_fixture.so")), nullptr);

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(QvTestOpenDataFileLoads(), 1);
    SetLastError(0);
    // A freed handle is refused, and the refusal must not close the other load of the same file,
    // which is freed next.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(QvTestOpenDataFileLoads(), 0);
}

TEST(LoadErrors, AnswerTheDocumentedCodes) {
    std::u16string textFile = WindowsPath(SourceFile("not_a_manifest.txt"));
    std::u16string folder = WindowsPath(SourceFile("")) + u"\\";  // no extension is added after a backslash
    struct Case {
        const char* label;
        std::u16string path;
        HANDLE file;
        DWORD error;
    } cases[] = {
        {"missing file", u"Z:\\nonexistent-qv\\missing.so", nullptr, ERROR_MOD_NOT_FOUND},
        {"drive that does not exist", u"Q:\\missing.so", nullptr, ERROR_MOD_NOT_FOUND},
        {"not a module", textFile, nullptr, ERROR_BAD_EXE_FORMAT},
        {"a folder", folder, nullptr, ERROR_ACCESS_DENIED},
        {"empty name", u"", nullptr, ERROR_INVALID_PARAMETER},
        {"a file handle", WindowsPath(QV_LOADER_RESOURCE_FIXTURE), reinterpret_cast<HANDLE>(8),
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Both kinds of load must answer the same code for each row, so the checks on the name,
        // the file and the reserved handle cannot differ between them.
        for (DWORD flags : {DWORD(0), DWORD(LOAD_LIBRARY_AS_DATAFILE)}) {
            SetLastError(0);
            EXPECT_EQ(LoadLibraryExW(c.path.c_str(), c.file, flags), nullptr) << c.label;
            EXPECT_EQ(GetLastError(), c.error) << c.label << " flags " << flags;
        }
    }
    // A failed data-file load must leave nothing open.
    EXPECT_EQ(QvTestOpenDataFileLoads(), 0);
}

// Its address stands for a place inside the executable in the lookups below.
int FunctionInTheExecutable() {
    return 7;
}

TEST(ModuleHandles, FromAddressesInTheExecutableAndThePlatformLibrary) {
    HMODULE exe = GetModuleHandleW(nullptr);
    ASSERT_NE(exe, nullptr);
    HMODULE found = nullptr;
    // The lookups take no reference, so nothing has to be freed afterwards.
    const DWORD fromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    ASSERT_TRUE(GetModuleHandleExW(fromAddress, reinterpret_cast<LPCWSTR>(&FunctionInTheExecutable), &found));
    EXPECT_EQ(found, exe);

    HMODULE platform = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(fromAddress, reinterpret_cast<LPCWSTR>(&FindResourceW), &platform));
    EXPECT_NE(platform, exe);
    EXPECT_EQ(GetModuleHandleW(W("libqvplatform.so")), platform);
    WCHAR name[MAX_PATH];
    DWORD n = GetModuleFileNameW(platform, name, MAX_PATH);
    ASSERT_GT(n, 0u);
    // Only the end of the path is compared, since the folder depends on where the library was
    // built.
    EXPECT_TRUE(Utf8(std::u16string(name, n)).ends_with("\\libqvplatform.so")) << Utf8(name);
    EXPECT_EQ(QvTestLoadedModuleRefCount(platform), 0);  // never unloaded, so never counted

    // Heap memory belongs to no module, so a lookup from this address has to fail.
    auto heap = std::make_unique<int>(0);
    // Starting from a valid handle shows that the failed call clears the output and does not leave
    // the old value there.
    found = exe;
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(fromAddress, reinterpret_cast<LPCWSTR>(heap.get()), &found));
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(fromAddress, reinterpret_cast<LPCWSTR>(&FunctionInTheExecutable), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(FunctionInTheExecutable(), 7);
}

TEST(ModuleHandles, LoadedModuleIsFoundByNameOrPath) {
    std::u16string path = WindowsPath(QV_LOADER_RESOURCE_FIXTURE);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    // A loaded module answers to its file name in any case, to the name without its extension, and
    // to its full path.
    const std::u16string names[] = {u"loader_resource_fixture.so", u"LOADER_RESOURCE_FIXTURE.SO",
                                    u"loader_resource_fixture", path};
    for (const auto& name : names) EXPECT_EQ(GetModuleHandleW(name.c_str()), module) << Utf8(name);
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(W("loader_missing_fixture.so")), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(QvTestLoadedModuleRefCount(module), 1);  // lookups add no reference
    EXPECT_TRUE(FreeLibrary(module));
}

// Names compare by each unit's uppercase beyond Latin-1 too: ё and Ё, ā and
// Ā, ά and Ά, ς and σ and Σ.
TEST(ModuleHandles, NamesBeyondLatin1MatchInAnyCase) {
    // The process id keeps test runs at the same time from sharing a folder, as mkdir fails if it
    // already exists.
    const std::string folder = ::testing::TempDir() + "qv-module-names-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string host = folder + "/qv_\xD1\x91\xC4\x81\xCE\xAC\xCF\x82.so";  // qv_ёāάς.so
    {
        std::ifstream from(QV_LOADER_RESOURCE_FIXTURE, std::ios::binary);
        // The output stream is a temporary closed at the end of the statement, so the copy is
        // complete before it is loaded.
        std::ofstream(host, std::ios::binary) << from.rdbuf();
    }
    const std::u16string path = WindowsPath(host);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // Only the file name is put in upper case; the folder keeps its spelling, and the + 1 keeps
    // the backslash between them.
    const std::u16string upperPath = path.substr(0, path.find_last_of(u'\\') + 1) + u"QV_ЁĀΆΣ.SO";
    // The second name ends in σ where the file has ς. The two differ as lower-case letters but
    // share the uppercase Σ, so they match only when both are raised.
    const std::u16string names[] = {u"QV_ЁĀΆΣ.SO", u"qv_ЁāΆσ", upperPath};
    for (const auto& name : names) EXPECT_EQ(GetModuleHandleW(name.c_str()), module) << Utf8(name);
    EXPECT_EQ(GetModuleHandleW(u"QV_ЁĀΆΤ.SO"), nullptr) << "another letter is another name";
    EXPECT_TRUE(FreeLibrary(module));
    // The file goes first, because rmdir removes only an empty folder.
    std::remove(host.c_str());
    rmdir(folder.c_str());
}

TEST(ModuleFileName, IsTheWindowsPathOfTheFile) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    WCHAR name[4096];
    DWORD length = GetModuleFileNameW(nullptr, name, 4096);
    // readlink adds no terminator, so the string is built from the length it answers. This line
    // checks the host path turned into a Windows path, and the next one the way back.
    EXPECT_EQ(std::u16string(name, length), WindowsPath(std::string(exe, size_t(n))));
    EXPECT_EQ(HostPath(name), std::string(exe, size_t(n)));
}

TEST(ModuleFileName, TruncatesAFullBufferAsDocumented) {
    QvTestResetLoaderState();
    HMODULE exe = GetModuleHandleW(nullptr);
    const std::u16string path = u"C:\\Quvaro\\ext.dll";  // 17 characters
    // A fixed path gives the rows known lengths, independent of where the test executable is.
    QvTestSetModuleFileName(exe, path.c_str());
    struct Case {
        DWORD size;
        DWORD answer;
        std::u16string text;
        bool insufficient;
    } cases[] = {
        {40, 17, path, false},
        {18, 17, path, false},
        {17, 17, path.substr(0, 16), true},
        {10, 10, path.substr(0, 9), true},
        {1, 1, u"", true},
    };
    for (const auto& c : cases) {
        WCHAR buffer[64];
        // The filler makes writes visible: buffer[c.size] is the first unit past the size given,
        // and must still be '#'. The largest size, 40, keeps that index inside the 64 units.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        SetLastError(0);
        DWORD answer = GetModuleFileNameW(exe, buffer, c.size);
        EXPECT_EQ(answer, c.answer) << c.size;
        // The string is read up to its terminator, so this also proves that a truncated name is
        // terminated.
        EXPECT_EQ(std::u16string(buffer), c.text) << c.size;
        EXPECT_EQ(buffer[c.size], u'#') << "wrote past the buffer of " << c.size;
        if (c.insufficient) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER)) << c.size;
        }
    }
    WCHAR untouched[4] = {u'#', u'#', 0, 0};
    SetLastError(0);
    // With size 0 there is no room even for a terminator, so the buffer stays as it was and the
    // answer is 0.
    EXPECT_EQ(GetModuleFileNameW(exe, untouched, 0), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(untouched[0], u'#');

    // Null removes the substitute path, and the call below must answer the real one again.
    QvTestSetModuleFileName(exe, nullptr);
    WCHAR real[4096];
    EXPECT_NE(std::u16string(real, GetModuleFileNameW(exe, real, 4096)), path);
}

}  // namespace
