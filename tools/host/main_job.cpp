// The main job: the product installed, used and removed as a user would on
// Windows, each step through the road of the command that does it alone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace host {

// The help text of scanner install in main.cpp spells out the same path, so the two have to change
// together. The extern declarations in host.h give these constants external linkage; const alone
// would keep them local to this file.
const char16_t kScannerPath[] = u"C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe";
const char kInstallScannerCommand[] = "quvaro-host scanner install";

namespace {

// Program Files is the administrators' on Windows: a program is put there,
// or taken away, only from an elevated process.
bool MayChangeProgramFiles(const char* what) {
    // False under --not-elevated. The caller's word, "install" or "remove", completes the message;
    // the caller supplies the exit code.
    if (QvTestIsElevated()) return true;
    std::cerr << "quvaro-host: cannot " << what << " the scanner in C:\\Program Files (x86): "
              << DescribeHResult(E_ACCESSDENIED) << "\n";
    return false;
}

}  // namespace

// Puts the stand-in scanner where the extension looks for it.
int InstallScanner() {
#ifdef QV_SCANNER_FILE
    // Asked before anything is created, so a refusal leaves no empty folder behind.
    if (!MayChangeProgramFiles("install")) return kCallFailed;
    const std::filesystem::path target = HostPathOf(kScannerPath);
    std::error_code error;
    // One error code runs through the steps: each runs only when the one before it succeeded, and
    // the first failure is the one reported. Folders that exist already are no error, and the copy
    // replaces an older scanner, so installing twice works.
    std::filesystem::create_directories(target.parent_path(), error);
    if (!error)
        std::filesystem::copy_file(QV_SCANNER_FILE, target, std::filesystem::copy_options::overwrite_existing, error);
    // chmod reports through errno, which is put into the same code. The mode makes the copy
    // executable whatever the mode of the built file was.
    if (!error && ::chmod(target.c_str(), 0755) != 0) error.assign(errno, std::generic_category());
    if (error) {
        std::cerr << "quvaro-host: cannot install the scanner at " << target << ": " << error.message() << "\n";
        return kCallFailed;
    }
    std::cout << "installed the stand-in scanner at " << ToUtf8(kScannerPath) << "\n";
    return kSuccess;
#else
    std::cerr << "quvaro-host: built without the stand-in scanner\n";
    return kCallFailed;
#endif
}

// Takes the scanner away, and its QUVARO folder when nothing else is in it.
int RemoveScanner() {
    if (!MayChangeProgramFiles("remove")) return kCallFailed;
    const std::filesystem::path target = HostPathOf(kScannerPath);
    std::error_code error;
    // Nothing to remove counts as success, so the command can be repeated.
    if (!std::filesystem::exists(target, error)) {
        std::cout << "the stand-in scanner is not installed; nothing was removed\n";
        return kSuccess;
    }
    std::filesystem::remove(target, error);
    if (error) {
        std::cerr << "quvaro-host: cannot remove the scanner at " << target << ": " << error.message() << "\n";
        return kCallFailed;
    }
    // Tidying the folder has its own error code: the scanner is gone by then, and a folder that
    // stays does not make the removal fail.
    std::error_code ignored;
    if (std::filesystem::is_empty(target.parent_path(), ignored)) std::filesystem::remove(target.parent_path(), ignored);
    std::cout << "removed the stand-in scanner from " << ToUtf8(kScannerPath) << "\n";
    return kSuccess;
}

namespace {

const char16_t kSampleFolder[] = u"C:\\Users\\Public\\Quvaro samples";

// Begins with an empty line and has no line end. It is apart from Step because steps 4 and 5 are
// handed to RunMenu as text, to be printed when the menu gets that far.
std::string StepLine(int number, const std::string& what) {
    return "\n" + std::to_string(number) + ". " + what;
}
void Step(int number, const std::string& what) {
    std::cout << StepLine(number, what) << "\n";
}

// A file with spaces in its name and one with an apostrophe: files alone,
// a selection on which the package's entry stands in both menus of
// Windows 11 (a folder beside them would be a mixed selection, which keeps
// the classic entry as well).
std::vector<std::u16string> MakeSamples() {
    const std::u16string folder = kSampleFolder;
    const std::filesystem::path host = HostPathOf(folder);
    std::error_code error;
    std::filesystem::create_directories(host, error);
    std::ofstream(host / "quarterly report.txt") << "a name with spaces\n";
    std::ofstream(host / "it's mine.txt") << "a name with an apostrophe\n";
    return {folder + u"\\quarterly report.txt", folder + u"\\it's mine.txt"};
}

// Both menus of one right-click, Windows 11's first menu first, the classic
// one (under "Show more options") after it. Each says itself why it holds
// no entry: no first menu on the release played, no package registered,
// an item type the release does not read, no handler registered.
int ShowBothMenus(const MenuRequest& request, const std::string& moduleFile) {
    std::cout << "Windows 11's first menu, from the registered packages:\n";
    MenuRequest firstMenu;
    firstMenu.selection = request.selection;
    if (const int code = RunPackagedMenu(PackagedMenuRequest{firstMenu, moduleFile, "", true})) return code;
    std::cout << "\nThe classic menu (\"Show more options\"), from the handlers in the registry:\n";
    return RunMenu(request);
}

// The tool as the reader would type it: relative to the working folder
// when it lies inside it.
std::string ToolCommand() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "quvaro-host";
    const std::filesystem::path relative = self.lexically_relative(std::filesystem::current_path(error));
    if (!error && !relative.empty() && *relative.begin() != "..") return relative.string();
    return self.string();
}

// What the run showed and left behind, and where to go from here.
void PrintSummary() {
    const std::string root = QvPlatformRootDirectory();
    std::cout << "\nSummary\n"
              << "  shown:          both menus of a right-click on two files (pass 1) and on the drive\n"
              << "                  root C:\\ (pass 2), the Quvaro entry chosen in each pass: the scanner started\n"
              << "                  elevated and reported what it received; then the removal, after which\n"
              << "                  neither menu holds the entry\n"
              << "  left installed: the stand-in scanner at " << ToUtf8(kScannerPath) << "\n"
              << "                  (quvaro-host scanner remove takes it away)\n"
              << "  platform root:  " << root << " (C:\\ is " << HostPathOf(u"C:\\") << ")\n"
              << "  logs:           the scanner's report " << root << "/scanner.log";
    // scripts/run names the folder of its install and build logs.
    if (const char* logs = std::getenv("QV_LOG_DIR"); logs != nullptr && *logs != 0)
        std::cout << ";\n                  the packages' install and the build in " << logs;
    std::cout << "\n"
              << "  try next:       quvaro-host --ui-language ja-JP run   the same job, its menus in Japanese\n"
              << "                  quvaro-host menu ~/notes.txt          the menus of a file or folder of yours\n"
              << "                  quvaro-host --help                    every command and option\n"
              << "                  scripts/test-all                      every test (about 15 minutes)\n"
              << "  (quvaro-host is " << ToolCommand() << "; scripts/run ARGUMENTS... runs it with them)\n";
}

}  // namespace

int RunMainJob(const std::string& moduleFile) {
    Step(1, "Install the stand-in scanner at " + ToUtf8(kScannerPath) + ", where the extension starts it.");
    if (const int code = InstallScanner()) return code;

    std::u16string module;
    if (const std::string refused = ResolvePath(moduleFile, module); !refused.empty()) {
        std::cerr << "quvaro-host: " << refused << "\n";
        return kInputRefused;
    }
    Step(2, "Register " + ToUtf8(module) + " as the registration tool does (regsvr32 MODULE).");
    if (const int code = RunRegistration(module, RegistrationOptions{})) return code;

    // The package of the first menu: the manifest the build wrote beside
    // the module, whose folder is the install folder.
    const std::u16string folder = module.substr(0, module.find_last_of(u'\\') + 1);
    const std::string manifest = ToUtf8(folder + u"AppxManifest.xml");
    Step(3, "Register the package of Windows 11's first menu for the user, as Add-AppxPackage -Register does "
            "(package add " + manifest + ").");
    if (const int code = RunPackageAdd(manifest, "", false)) return code;

    // Two passes of the same three steps, numbered on: a right-click, the
    // choice of the entry, the scanner's report. The entry is chosen by its
    // verb, which every language shares; its text is the UI language's.
    struct Pass {
        const char* title;
        const char* rightClick;
        std::vector<std::u16string> selection;
    };
    const Pass passes[] = {
        {"two files", "Right-click a file with spaces in its name and one with an apostrophe, as Explorer does.",
         MakeSamples()},
        {"the drive root C:\\", "Right-click the drive root C:\\, as Explorer does.", {u"C:\\"}},
    };
    int step = 4;
    for (size_t i = 0; i < std::size(passes); ++i) {
        std::cout << "\nPass " << i + 1 << ": " << passes[i].title << "\n";
        Step(step++, passes[i].rightClick);
        MenuRequest scan;
        scan.selection = passes[i].selection;
        scan.verb = u"QuvaroExt";
        scan.choiceStep = StepLine(step++, "Choose the Quvaro entry (verb QuvaroExt): the extension starts the "
                                           "scanner, elevated.");
        scan.reportStep = StepLine(step++, "What the scanner received, in its own words:");
        if (const int code = ShowBothMenus(scan, moduleFile)) return code;
    }

    RegistrationOptions removal;
    removal.unregister = true;
    Step(step, "Unregister (regsvr32 /u MODULE) and remove the package (package remove Quvaro.ShellExtension), "
               "then right-click the files of pass 1 again: neither menu holds the entry.");
    if (const int code = RunRegistration(module, removal)) return code;
    if (const int code = RunPackageRemove("Quvaro.ShellExtension", false)) return code;
    MenuRequest after;
    after.selection = passes[0].selection;
    if (const int code = ShowBothMenus(after, moduleFile)) return code;

    PrintSummary();
    return kSuccess;
}

}  // namespace host
