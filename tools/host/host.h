// quvaro-host: the commands, and what they share.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extension/unique_handle.h"
#include "platform/test_control.h"
#include "platform/win32.h"

namespace host {

// One table of exit codes for every command.
enum ExitCode : int {
    kSuccess = 0,
    kBadCommandLine = 1,
    kRootUnavailable = 2,
    kModuleNotLoaded = 3,
    kEntryPointMissing = 4,
    kCallFailed = 5,
    kInputRefused = 6,
};

// The exit code of a failed call: a registry that another process kept busy
// for the whole wait is the root's (2), as a root whose wait ran out is;
// any other failure is the call's (5).
int ExitCodeForError(DWORD error);
int ExitCodeForResult(HRESULT hr);

// For an interface out parameter: releases what is held first.
template <class T>
void** OutInterface(CUniqueInterface<T>& holder) {
    return reinterpret_cast<void**>(holder.put());
}

// UTF-8 and UTF-16 through the platform's conversions. FromUtf8 answers
// false for text that is not valid UTF-8.
bool FromUtf8(const std::string& text, std::u16string& out);
std::string ToUtf8(const std::u16string& text);
inline const WCHAR* Wide(const std::u16string& text) {
    return text.c_str();
}

std::string HostPathOf(const std::u16string& windowsPath);
std::u16string WindowsPathOf(const std::string& hostPath);

// An argument as a Windows path: one that starts with a drive letter or
// "\\" is one already; any other is a host path, made absolute and mapped,
// both ways through the platform's one mapping. The path must exist. ""
// on success, else why it is refused (one line, without the tool's name).
std::string ResolvePath(const std::string& argument, std::u16string& windowsPath);

// The whole host file; "" on success, else the system's reason (a folder
// says it is one).
std::string ReadFile(const std::string& path, std::string& bytes);

// A long text as "start ... end (N characters)"; short ones unchanged.
std::string Shortened(const std::string& text);

struct RegistrationOptions {
    bool unregister = false;
    bool silent = false;
    bool dryRun = false;
};
// .reg text with a blank line before each section but the first, as the
// registry editor writes them.
std::u16string Sectioned(const std::u16string& text);
// The registration tool's road; answers the exit code.
int RunRegistration(const std::u16string& module, const RegistrationOptions& options);

// Explorer's road through one selection. With a verb, the entry that
// serves it (or, when byText, whose text it is) is chosen.
struct MenuRequest {
    std::vector<std::u16string> selection;
    std::u16string verb;  // empty: show the menu only
    bool byText = false;
    bool declineElevation = false;
    // Lines the main job prints before the choice and before the scanner's
    // report; empty for the commands.
    std::string choiceStep, reportStep;
};
int RunMenu(const MenuRequest& request);

// Windows 11's first menu for the same selection: the verbs that the
// package manifest declares for it, each class created through the module
// the manifest names in the install folder (the module's folder). With a
// verb, that verb's command is invoked.
struct PackagedMenuRequest {
    MenuRequest menu;
    std::string moduleFile;    // its folder is the install folder
    std::string manifestFile;  // empty: AppxManifest.xml in the install folder
    // The main job shows this menu beside the classic one: a manifest it
    // cannot use is said, and the job goes on.
    bool optional = false;
};
int RunPackagedMenu(const PackagedMenuRequest& request);

// The Windows releases, by build, from which there is a first menu of
// packaged verbs (Windows 11), and from which a packaged verb shows at all
// (Windows 10 2004, the first to install sparse packages).
constexpr DWORD kFirstMenuBuild = 22000;
constexpr DWORD kPackagedVerbBuild = 19041;

// The site Explorer places an Explorer command in (IObjectWithSite): its
// SID_STopLevelBrowser answers IOleWindow with the stand-in's desktop window.
CUniqueInterface<IUnknown> MakeFolderViewSite();
// A launch's owner window as the journal records it: "none", the desktop
// window, or a handle and whether it is a window.
std::string OwnerWindowText(HWND window);

// The classic menu lists the registered packages' verbs after its
// handlers' entries (Explorer lists them there; where is its own choice).
// With the request's verb (or text), that entry is chosen and chose set.
class CModuleCache;
int ListPackagedVerbsInClassicMenu(const MenuRequest& request, CModuleCache& modules, bool& chose);

// A package registered on the root (QV_TEST_PACKAGE_REPOSITORY).
struct PackageRegistration {
    bool allUsers = false;
    std::u16string fullName, name, publisher, version, architecture, resourceId, family, contents;
    std::u16string manifest, externalLocation;  // Windows paths
};
// For the user, then for all users; the registry's error when it cannot
// be read.
LONG ReadRegistrations(std::vector<PackageRegistration>& registrations);

// The package commands, as Add-AppxPackage, Remove-AppxPackage and
// Get-AppxPackage; each answers the exit code.
int RunPackageAdd(const std::string& manifestFile, const std::string& externalLocation, bool allUsers);
int RunPackageRemove(const std::string& name, bool allUsers);
int RunPackageList();
// One line a declared item type: "desktop5 * QuvaroExt" (schema, type, verb).
int RunPackageItemTypes(const std::string& manifestFile);

// While one lives, a crash is reported as the named handler's, and the tool
// ends.
class CCrashWatch {
public:
    explicit CCrashWatch(const std::string& handler);
    ~CCrashWatch();
    CCrashWatch(const CCrashWatch&) = delete;
    CCrashWatch& operator=(const CCrashWatch&) = delete;

private:
    static constexpr int kSignals = 5;
    static constexpr int kWatched[kSignals] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    struct sigaction Previous[kSignals] {};
};

// Runs a chosen entry's command (call names it) as Explorer does: with the
// elevation answer of the request, then shows what was started, its
// outcome and the scanner's own report. Answers the exit code.
int RunChosenCommand(const std::string& handler, const std::string& title, const char* call,
                     const MenuRequest& request, const std::function<HRESULT()>& command);

// "{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}" as a GUID; false for any other form.
bool ParseClassId(const std::u16string& text, GUID& id);

enum class SelectionType { File, Folder, Drive };
// A drive root in any spelling (C:, C:\, C:/, \\?\C:\), a folder that
// exists, or else a file.
SelectionType TypeOf(const std::u16string& path);

// Says, a line each, what the tool sees in the selection that a handler
// would refuse it for: the limits of the scanner's command line, where every
// path goes quoted; or that it sees none.
void PrintSelectionCauses(const std::vector<std::u16string>& selection);

// Explorer's thread is a single-threaded apartment. False, with the reason
// on stderr, when CoInitializeEx fails.
bool EnterExplorerApartment();

// A module of in-process servers as COM loads it: once, with its exports.
struct LoadedModule {
    std::u16string path;
    CUniqueLibrary handle;
    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, LPVOID*) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;
};

// One load per module, as COM keeps it; freed only when it says it may be
// (a module that stays is said so). Both menus' handlers load through one.
class CModuleCache {
public:
    CModuleCache() = default;
    ~CModuleCache();
    CModuleCache(const CModuleCache&) = delete;
    CModuleCache& operator=(const CModuleCache&) = delete;

    // The module, or null with the reason printed and, when exitCode is
    // given, the exit code that reason makes.
    LoadedModule* Load(const std::u16string& path, int* exitCode = nullptr);

private:
    std::vector<std::unique_ptr<LoadedModule>> Modules;
};

// The whole registry as .reg text, header included, lines ending in "\n";
// or the store's error, which leaves text incomplete.
LONG WholeRegistryText(std::u16string& text);

int RunRegExport(const std::string& key, const std::string& outFile);
int RunRegImport(const std::string& file);
int RunRegQuery(const std::string& key);
// reg.exe's add (KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]) and
// delete (KEY [/v NAME | /ve | /va] [/f]); the arguments after the command.
int RunRegAdd(const std::vector<std::string>& arguments);
int RunRegDelete(const std::vector<std::string>& arguments);

// The main job.
int RunMainJob(const std::string& moduleFile);

// Saves the registry to the root; 0, or the exit code with a message (none
// when silent) when it cannot.
int SaveRegistry(bool silent = false);

// Installs the stand-in scanner where the extension starts it, or removes
// it again; 0 or the exit code, with a line that says what was done.
int InstallScanner();
int RemoveScanner();
// The scanner's Windows path, and the command line that installs it.
extern const char16_t kScannerPath[];
extern const char kInstallScannerCommand[];

}  // namespace host
