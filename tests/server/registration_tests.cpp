// Registration through the loaded module's exports: the approved-extensions
// value, the class and handler keys, unregistration, and the module path's
// way into the script.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "server_fixture.h"
#include "registration_fixture.h"
#include "tests/support/processes.h"

namespace qvtest {
namespace {

constexpr const WCHAR* kClassKey = W("CLSID\\{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}");
constexpr const WCHAR* kFolderHandler = W("Folder\\shellex\\ContextMenuHandlers\\QuvaroExt");
constexpr const WCHAR* kAllObjectsHandler = W("AllFilesystemObjects\\shellex\\ContextMenuHandlers\\QuvaroExt");

// A path as the .reg text writes it: backslashes and quotes escaped.
std::string RegText(const std::u16string& text) {
    std::string out;
    for (char c : Utf8(text)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The keys one registration writes, for a module at `path`.
std::string ExtensionTree(const std::u16string& path) {
    return "[HKCR\\AllFilesystemObjects]\n"
           "[HKCR\\AllFilesystemObjects\\shellex]\n"
           "[HKCR\\AllFilesystemObjects\\shellex\\ContextMenuHandlers]\n"
           "[HKCR\\AllFilesystemObjects\\shellex\\ContextMenuHandlers\\QuvaroExt]\n"
           "@=\"{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}\"\n"
           "[HKCR\\CLSID]\n"
           "[HKCR\\CLSID\\{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}]\n"
           "@=\"QuvaroExt Class\"\n"
           "[HKCR\\CLSID\\{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}\\InprocServer32]\n"
           "@=\"" + RegText(path) + "\"\n"
           "\"ThreadingModel\"=\"Apartment\"\n"
           "[HKCR\\Folder]\n"
           "[HKCR\\Folder\\shellex]\n"
           "[HKCR\\Folder\\shellex\\ContextMenuHandlers]\n"
           "[HKCR\\Folder\\shellex\\ContextMenuHandlers\\QuvaroExt]\n"
           "@=\"{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}\"\n";
}


const std::string kCleanClasses = "[HKCR\\AllFilesystemObjects]\n[HKCR\\CLSID]\n[HKCR\\Folder]\n";

// What unregistration leaves: the keys the script never removes.
const std::string kUnregisteredClasses =
    "[HKCR\\AllFilesystemObjects]\n"
    "[HKCR\\AllFilesystemObjects\\shellex]\n"
    "[HKCR\\AllFilesystemObjects\\shellex\\ContextMenuHandlers]\n"
    "[HKCR\\CLSID]\n"
    "[HKCR\\Folder]\n"
    "[HKCR\\Folder\\shellex]\n"
    "[HKCR\\Folder\\shellex\\ContextMenuHandlers]\n";


// The approved value's data, or "(none)".
std::string ApprovedValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
    WCHAR data[64] = {};
    DWORD size = sizeof(data), type = 0;
    LONG result = RegQueryValueExW(key, kApprovedName, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return "(none)";
    EXPECT_EQ(DWORD(REG_SZ), type);
    EXPECT_EQ(sizeof(u"Quvaro extension"), size);
    return Utf8(reinterpret_cast<const char16_t*>(data));
}

class RegistrationTest : public LoadedModuleTest {
protected:
    typedef HRESULT(STDAPICALLTYPE* RegistrationFunction)();

    void SetUp() override {
        QvTestResetRegistry();
        RegistryHandles = QvTestOpenRegistryHandles();
        LoadedModuleTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        LoadExports();
    }
    void TearDown() override {
        QvTestFailRegistryCall(0, nullptr, ERROR_SUCCESS);
        QvTestSetElevated(TRUE);
        LoadedModuleTest::TearDown();
        EXPECT_EQ(RegistryHandles, QvTestOpenRegistryHandles());
        QvTestResetRegistry();
    }
    void LoadExports() {
        Register = Export<RegistrationFunction>("DllRegisterServer");
        Unregister = Export<RegistrationFunction>("DllUnregisterServer");
        ASSERT_NE(nullptr, Register);
        ASSERT_NE(nullptr, Unregister);
    }
    // The module at another path: this test's module is freed and the copy
    // loaded in its place.
    void LoadCopyAt(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::copy_file(ModuleHostFile(), file, std::filesystem::copy_options::overwrite_existing);
        Unload();
        WCHAR path[4096] = {};
        ASSERT_GT(QvTestWindowsPathFromHost(file.c_str(), path, 4096), 0u);
        Module = LoadLibraryW(path);
        ASSERT_NE(nullptr, Module) << GetLastError();
        CopyPath = reinterpret_cast<const char16_t*>(path);
        LoadExports();
    }

    RegistrationFunction Register = nullptr;
    RegistrationFunction Unregister = nullptr;
    LONG RegistryHandles = 0;
    std::u16string CopyPath;
};

TEST_P(RegistrationTest, RegisteringWritesTheApprovedValueAndTheClassTree) {
    EXPECT_EQ(kCleanClasses, ClassesTree());
    ASSERT_EQ(S_OK, Register());
    EXPECT_EQ("Quvaro extension", ApprovedValue());
    EXPECT_EQ(ExtensionTree(ModuleWindowsPath()), ClassesTree());

    // Once more: the same registry as after one registration.
    std::string once = DumpTree(HKEY_LOCAL_MACHINE);
    ASSERT_EQ(S_OK, Register());
    EXPECT_EQ(once, DumpTree(HKEY_LOCAL_MACHINE));
}

// The module also serves the Explorer command, which its package declares:
// registration writes the classic class's keys and nothing of the command.
TEST_P(RegistrationTest, TheExplorerCommandIsNeverRegistered) {
    ASSERT_EQ(S_OK, Register());
    EXPECT_EQ(ExtensionTree(ModuleWindowsPath()), ClassesTree());
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS}) {
        const std::string tree = DumpTree(root);
        EXPECT_EQ(std::string::npos, tree.find("77BD104D")) << tree;
    }
    ASSERT_EQ(S_OK, Unregister());
    EXPECT_EQ(kUnregisteredClasses, ClassesTree());
    EXPECT_EQ(std::string::npos, DumpTree(HKEY_LOCAL_MACHINE).find("77BD104D"));
}

TEST_P(RegistrationTest, UnregisteringRemovesOnlyTheExtension) {
    ASSERT_EQ(S_OK, Register());
    // Other software beside the extension's keys.
    SeedKey(HKEY_CLASSES_ROOT, W("CLSID\\{00000000-1111-2222-3333-444444444444}"), {{W(""), W("Other Class")}});
    SeedKey(HKEY_CLASSES_ROOT, W("Folder\\shellex\\ContextMenuHandlers\\Other"), {{W(""), W("{other}")}});
    SeedKey(HKEY_CLASSES_ROOT, W("AllFilesystemObjects\\shellex"), {{W("Note"), W("kept")}});
    std::string others = DumpTree(HKEY_CLASSES_ROOT, W("CLSID\\{00000000-1111-2222-3333-444444444444}")) +
                         DumpTree(HKEY_CLASSES_ROOT, W("Folder\\shellex\\ContextMenuHandlers\\Other"));

    ASSERT_EQ(S_OK, Unregister());
    EXPECT_EQ("(none)", ApprovedValue());
    for (const WCHAR* gone : {kClassKey, kFolderHandler, kAllObjectsHandler})
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, gone)) << Utf8(gone);
    // NoRemove keys stay, and so does everything another product put there.
    for (const WCHAR* kept : {W("CLSID"), W("Folder\\shellex\\ContextMenuHandlers"),
                              W("AllFilesystemObjects\\shellex\\ContextMenuHandlers")})
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kept)) << Utf8(kept);
    EXPECT_EQ(others, DumpTree(HKEY_CLASSES_ROOT, W("CLSID\\{00000000-1111-2222-3333-444444444444}")) +
                          DumpTree(HKEY_CLASSES_ROOT, W("Folder\\shellex\\ContextMenuHandlers\\Other")));
    EXPECT_NE(std::string::npos, DumpTree(HKEY_CLASSES_ROOT, W("AllFilesystemObjects\\shellex")).find("\"Note\"=\"kept\""));

    std::string after = DumpTree(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(S_OK, Unregister());
    EXPECT_EQ(after, DumpTree(HKEY_LOCAL_MACHINE));
}

TEST_P(RegistrationTest, UnregisteringWithoutTheApprovedValueStillRunsTheScript) {
    ASSERT_EQ(S_OK, Register());
    HKEY approved = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, &approved));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(approved, W("{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}")));
    RegCloseKey(approved);

    EXPECT_EQ(S_OK, Unregister());
    EXPECT_EQ(kUnregisteredClasses, ClassesTree());
}

TEST_P(RegistrationTest, WithoutElevationNothingChanges) {
    std::string machine = DumpTree(HKEY_LOCAL_MACHINE);
    QvTestSetElevated(FALSE);
    EXPECT_EQ(E_ACCESSDENIED, Register());
    EXPECT_EQ(machine, DumpTree(HKEY_LOCAL_MACHINE));

    QvTestSetElevated(TRUE);
    ASSERT_EQ(S_OK, Register());
    machine = DumpTree(HKEY_LOCAL_MACHINE);
    QvTestSetElevated(FALSE);
    // The class key is opened for deletion first, and that open is refused.
    EXPECT_EQ(E_ACCESSDENIED, Unregister());
    EXPECT_EQ(machine, DumpTree(HKEY_LOCAL_MACHINE));
}

TEST_P(RegistrationTest, ANonNtVersionLeavesTheApprovedListAlone) {
    std::string approved = DumpTree(HKEY_LOCAL_MACHINE, kApprovedKey);
    QvTestSetVersion(0x80000004);
    ASSERT_EQ(S_OK, Register());
    EXPECT_EQ(approved, DumpTree(HKEY_LOCAL_MACHINE, kApprovedKey));
    EXPECT_EQ(ExtensionTree(ModuleWindowsPath()), ClassesTree());
    ASSERT_EQ(S_OK, Unregister());
    EXPECT_EQ(kUnregisteredClasses, ClassesTree());
}

// A private folder per test for copies of the module.
class ModulePathTest : public RegistrationTest {
protected:
    std::string Extension() const { return IsDll() ? ".dll" : ".so"; }
    test_support::ScratchFolder Scratch{"qv-registration"};
    const std::filesystem::path& Folder = Scratch.path();
};

TEST_P(ModulePathTest, AnApostropheReachesTheRegistryAsReported) {
    LoadCopyAt(Folder / "it's here" / ("Quvaro'Ext" + Extension()));
    ASSERT_EQ(S_OK, Register());
    EXPECT_EQ(ExtensionTree(CopyPath), ClassesTree());
    ASSERT_EQ(S_OK, Unregister());
    EXPECT_EQ(kUnregisteredClasses, ClassesTree());
}

// A copy of the module whose Windows path has exactly `length` characters.
std::filesystem::path PathOfLength(const std::filesystem::path& folder, size_t length, const std::string& extension) {
    WCHAR windows[4096] = {};
    DWORD base = QvTestWindowsPathFromHost(folder.c_str(), windows, 4096);
    // folder + "\" + name, the name made of 200-character folders and a file.
    size_t left = length - base - 1;
    std::filesystem::path path = folder;
    while (left > 200) {
        path /= std::string(199, 'd');
        left -= 200;
    }
    return path / (std::string(left - extension.size(), 'm') + extension);
}

TEST_P(ModulePathTest, APathOf259CharactersIsAccepted) {
    std::filesystem::path file = PathOfLength(Folder, 259, Extension());
    LoadCopyAt(file);
    ASSERT_EQ(259u, CopyPath.size());
    ASSERT_EQ(S_OK, Register());
    EXPECT_EQ(ExtensionTree(CopyPath), ClassesTree());
    EXPECT_EQ(S_OK, Unregister());
}

TEST_P(ModulePathTest, APathThatFillsTheBufferRunsNoScript) {
    std::filesystem::path file = PathOfLength(Folder, 260, Extension());
    LoadCopyAt(file);
    ASSERT_EQ(260u, CopyPath.size());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), Register());
    EXPECT_EQ(kCleanClasses, ClassesTree());
    // The approved value was written before the path was read, and stays.
    EXPECT_EQ("Quvaro extension", ApprovedValue());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), Unregister());
    EXPECT_EQ("(none)", ApprovedValue());
}

QV_INSTANTIATE_FOR_BOTH_MODULES(ModulePathTest);
QV_INSTANTIATE_FOR_BOTH_MODULES(RegistrationTest);

}  // namespace
}  // namespace qvtest
