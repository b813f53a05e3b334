// The classic handler beside the registered package, through the loaded
// module's exports: Explorer lists the package's verb under "Show more
// options" as well, so on a settled row the classic entry steps aside;
// everywhere else (no package, Windows 10, a mixed or unreadable
// selection, a drive before 22H2, any doubt) it stays. The package's
// identity is the manifest's beside each module, so a module whose
// constants differ from its manifest keeps its entry and fails here. The
// module decides once per load: each row loads it afresh. On both builds.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/package_registration.h"
#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

const DWORD kBuilds[] = {19045, 22000, 22621, 22631};

struct RuleRow {
    const char* name;
    std::vector<std::u16string> items;
    // Classic entries with the package registered, on each of kBuilds.
    int registered[4];
};

const std::u16string kFile = u"C:\\Quvaro rule\\notes.txt";
const std::u16string kOtherFile = u"C:\\Quvaro rule\\report.doc";
const std::u16string kFolder = u"C:\\Quvaro rule\\photos";
const std::u16string kOtherFolder = u"C:\\Quvaro rule\\music";
const std::u16string kMissing = u"C:\\Quvaro rule\\gone.txt";

const RuleRow kRows[] = {
    {"a file", {kFile}, {1, 0, 0, 0}},
    {"two files", {kFile, kOtherFile}, {1, 0, 0, 0}},
    {"a folder", {kFolder}, {1, 0, 0, 0}},
    {"two folders", {kFolder, kOtherFolder}, {1, 0, 0, 0}},
    // desktop10's Drive is read from 22H2 on.
    {"a drive root", {u"C:\\"}, {1, 1, 0, 0}},
    // Windows documents no rule for these: the classic entry stays.
    {"a file and a folder", {kFile, kFolder}, {1, 1, 1, 1}},
    {"a folder and a drive root", {kFolder, u"C:\\"}, {1, 1, 1, 1}},
    {"a file that is gone", {kMissing}, {1, 1, 1, 1}},
    {"a file and one that is gone", {kFile, kMissing}, {1, 1, 1, 1}},
};

class PackagedEntryTest : public ScannerModuleTest {
protected:
    void SetUp() override {
        ScannerModuleTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        Identity = ManifestIdentity(GetParam());
        for (const std::u16string& folder : {kFolder, kOtherFolder}) fs::create_directories(Host(folder));
        for (const std::u16string& file : {kFile, kOtherFile}) std::ofstream(Host(file)) << "sample\n";
    }
    void TearDown() override {
        RemoveUserPackages();
        QvTestSetWindowsBuild(0);
        std::error_code ignored;
        fs::remove_all(Host(u"C:\\Quvaro rule"), ignored);
        ScannerModuleTest::TearDown();
    }

    static std::string Host(const std::u16string& windows) {
        char host[4096] = {};
        EXPECT_GT(QvTestHostPathFromWindows(reinterpret_cast<const WCHAR*>(windows.c_str()), host, sizeof(host)), 0u);
        return host;
    }

    // The module loaded afresh, so that it decides again.
    void Reload() {
        Unload();
        Load();
    }

    // Entries the classic handler adds for the selection; -1 when it refuses it.
    int ClassicEntries(const std::vector<std::u16string>& items) {
        std::vector<const WCHAR*> paths;
        for (const std::u16string& item : items) paths.push_back(reinterpret_cast<const WCHAR*>(item.c_str()));
        Ref<IClassFactory> factory;
        EXPECT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IClassFactory, factory.Out()));
        Ref<IShellExtInit> init;
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IShellExtInit, init.Out()));
        Ref<IDataObject> selection;
        EXPECT_EQ(S_OK, QvTestCreateDropDataObject(paths.data(), static_cast<UINT>(paths.size()),
                                                   reinterpret_cast<IDataObject**>(selection.Out())));
        if (!init || !selection || init->Initialize(nullptr, selection.Get(), nullptr) != S_OK) return -1;
        Ref<IContextMenu> menu;
        EXPECT_EQ(S_OK, init->QueryInterface(IID_IContextMenu, menu.Out()));
        HMENU popup = CreatePopupMenu();
        const HRESULT used = menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL);
        const int entries = GetMenuItemCount(popup);
        DestroyMenu(popup);
        EXPECT_EQ(entries, static_cast<int>(used & 0xFFFF)) << "the identifiers used are the entries added";
        return entries;
    }

    PackageIdentity Identity;
};

TEST_P(PackagedEntryTest, TheClassicEntryStepsAsideOnlyOnSettledRows) {
    for (const RuleRow& row : kRows) {
        for (size_t b = 0; b < std::size(kBuilds); ++b) {
            for (const bool registered : {false, true}) {
                SCOPED_TRACE(std::string(row.name) + ", build " + std::to_string(kBuilds[b]) +
                             (registered ? ", package registered" : ", classic handler only"));
                RemoveUserPackages();
                if (registered) RegisterPackageForUser(Identity);
                QvTestSetWindowsBuild(kBuilds[b]);
                Reload();
                EXPECT_EQ(registered ? row.registered[b] : 1, ClassicEntries(row.items));
            }
        }
    }
}

// Decided once per load: a package registered, or removed, after the first
// menu changes nothing until the module is loaded again, as Explorer reads
// a new package only when it restarts.
TEST_P(PackagedEntryTest, DecidedOnceAndKeptUntilTheModuleIsLoadedAgain) {
    QvTestSetWindowsBuild(22631);
    Reload();
    EXPECT_EQ(1, ClassicEntries({kFile}));
    RegisterPackageForUser(Identity);
    EXPECT_EQ(1, ClassicEntries({kFile})) << "the answer of the first menu is kept";
    Reload();
    EXPECT_EQ(0, ClassicEntries({kFile}));
    RemoveUserPackages();
    EXPECT_EQ(0, ClassicEntries({kFile}));
    Reload();
    EXPECT_EQ(1, ClassicEntries({kFile}));
}

// Any doubt keeps the entry: a package query the registry fails; and a
// package of another publisher, whose family is another, is not ours.
TEST_P(PackagedEntryTest, DoubtKeepsTheClassicEntry) {
    QvTestSetWindowsBuild(22631);
    RegisterPackageForUser(Identity);
    Reload();
    QvTestFailRegistryCall(1, "RegOpenKeyExW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(1, ClassicEntries({kFile})) << "the package query failed";
    QvTestFailRegistryCall(0, nullptr, ERROR_SUCCESS);

    RemoveUserPackages();
    PackageIdentity other = Identity;
    other.Publisher = u"CN=Someone Else";
    RegisterPackageForUser(other);
    Reload();
    EXPECT_EQ(1, ClassicEntries({kFile})) << "another publisher's package of that name";
}

QV_INSTANTIATE_FOR_BOTH_MODULES(PackagedEntryTest);

}  // namespace
}  // namespace qvtest
