// Resource lookup from a module loaded as an image and as a data file.
#include <gtest/gtest.h>

#include <string>

#include "loader_test_support.h"

using loader_test::WindowsPath;

namespace {

enum class LoadKind { Image, DataFile };
void PrintTo(LoadKind kind, std::ostream* out) { *out << (kind == LoadKind::Image ? "Image" : "DataFile"); }

class ResourceLookup : public ::testing::TestWithParam<LoadKind> {
protected:
    void SetUp() override {
        QvTestResetLoaderState();
        std::u16string path = WindowsPath(QV_LOADER_RESOURCE_FIXTURE);
        module_ = GetParam() == LoadKind::Image ? LoadLibraryW(path.c_str())
                                                : LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) {
            EXPECT_TRUE(FreeLibrary(module_));
        }
        EXPECT_EQ(QvTestLoadedModuleRefCount(module_), 0);
        EXPECT_EQ(QvTestOpenDataFileLoads(), 0);
    }

    // The resource's bytes, or "error <code>" when the lookup fails.
    std::string Lookup(LPCWSTR name, LPCWSTR type) {
        SetLastError(0);
        HRSRC resource = FindResourceW(module_, name, type);
        if (resource == nullptr) return "error " + std::to_string(GetLastError());
        return Bytes(resource);
    }
    std::string Bytes(HRSRC resource) {
        HGLOBAL data = LoadResource(module_, resource);
        if (data == nullptr) return "load error " + std::to_string(GetLastError());
        const char* bytes = static_cast<const char*>(LockResource(data));
        if (bytes == nullptr) return "lock failed";
        return std::string(bytes, SizeofResource(module_, resource));
    }

    HMODULE module_ = nullptr;
};

TEST_P(ResourceLookup, FindsByIdentifierAndByNameWithWindowsRules) {
    const std::string script = "HKCR\r\n{\r\n}\r\n";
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
        {"neutral language first", MAKEINTRESOURCEW(401), MAKEINTRESOURCEW(10), "neutral"},
        {"the one language there is", MAKEINTRESOURCEW(400), MAKEINTRESOURCEW(10), "de"},
        {"type not there", MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(2), "error 1813"},
        {"named type not there", MAKEINTRESOURCEW(101), W("TYPELIB"), "error 1813"},
        {"name not there", MAKEINTRESOURCEW(999), MAKEINTRESOURCEW(10), "error 1814"},
        {"text name not there", W("OtherScript"), W("REGISTRY"), "error 1814"},
        {"#id is not a text name", W("#MyScript"), W("REGISTRY"), "error 1814"},
    };
    for (const auto& c : cases) EXPECT_EQ(Lookup(c.name, c.type), c.expected) << c.label;
}

TEST_P(ResourceLookup, ZeroByteResourceStillHasData) {
    HRSRC resource = FindResourceW(module_, MAKEINTRESOURCEW(300), MAKEINTRESOURCEW(10));
    ASSERT_NE(resource, nullptr);
    EXPECT_NE(LoadResource(module_, resource), nullptr);
    EXPECT_EQ(SizeofResource(module_, resource), 0u);
}

TEST_P(ResourceLookup, FindResourceExTakesTheGivenLanguage) {
    struct Case {
        WORD id;
        WORD language;
        std::string expected;
    } cases[] = {
        {401, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), "english"},
        {401, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), "neutral"},
        {401, 0x0407, "error 1815"},
        {400, 0x0407, "de"},
        {999, 0x0409, "error 1814"},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        HRSRC resource = FindResourceExW(module_, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(c.id), c.language);
        std::string got = resource != nullptr ? Bytes(resource) : "error " + std::to_string(GetLastError());
        EXPECT_EQ(got, c.expected) << c.id << " in " << c.language;
    }
}

TEST_P(ResourceLookup, ResourceOfAnotherModuleIsRefused) {
    HRSRC foreign = FindResourceW(nullptr, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(10));
    ASSERT_NE(foreign, nullptr);
    SetLastError(0);
    EXPECT_EQ(LoadResource(module_, foreign), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SizeofResource(module_, foreign), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loads, ResourceLookup, ::testing::Values(LoadKind::Image, LoadKind::DataFile),
                         [](const auto& info) { return info.param == LoadKind::Image ? "Image" : "DataFile"; });

TEST(ResourceFiles, ExecutableResourcesAreFoundThroughANullHandle) {
    HMODULE exe = GetModuleHandleW(nullptr);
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
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&FindResourceW), &platform));
    WCHAR path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(platform, path, MAX_PATH), 0u);
    for (HMODULE module : {platform, LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)}) {
        ASSERT_NE(module, nullptr);
        SetLastError(0);
        EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
        if (module != platform) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }
    EXPECT_EQ(QvTestOpenDataFileLoads(), 0);
}

}  // namespace
