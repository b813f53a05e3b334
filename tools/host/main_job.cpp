// The main job: the product installed, used and removed as a user would on
// Windows, each step through the road of the command that does it alone.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace host {

const char16_t kScannerPath[] = u"C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe";
const char kInstallScannerCommand[] = "quvaro-host scanner install";

namespace {

// Program Files is the administrators' on Windows: a program is put there,
// or taken away, only from an elevated process.
bool MayChangeProgramFiles(const char* what) {
    if (QvTestIsElevated()) return true;
    std::cerr << "quvaro-host: cannot " << what << " the scanner in C:\\Program Files (x86): "
              << DescribeHResult(E_ACCESSDENIED) << "\n";
    return false;
}

}  // namespace

// Puts the stand-in scanner where the extension looks for it.
int InstallScanner() {
#ifdef QV_SCANNER_FILE
    if (!MayChangeProgramFiles("install")) return kCallFailed;
    const std::filesystem::path target = HostPathOf(kScannerPath);
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (!error)
        std::filesystem::copy_file(QV_SCANNER_FILE, target, std::filesystem::copy_options::overwrite_existing, error);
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
    if (!std::filesystem::exists(target, error)) {
        std::cout << "the stand-in scanner is not installed; nothing was removed\n";
        return kSuccess;
    }
    std::filesystem::remove(target, error);
    if (error) {
        std::cerr << "quvaro-host: cannot remove the scanner at " << target << ": " << error.message() << "\n";
        return kCallFailed;
    }
    std::error_code ignored;
    if (std::filesystem::is_empty(target.parent_path(), ignored)) std::filesystem::remove(target.parent_path(), ignored);
    std::cout << "removed the stand-in scanner from " << ToUtf8(kScannerPath) << "\n";
    return kSuccess;
}

namespace {

const char16_t kSampleFolder[] = u"C:\\Users\\Public\\Quvaro samples";

std::string StepLine(int number, const std::string& what) {
    return "\n" + std::to_string(number) + ". " + what;
}
void Step(int number, const std::string& what) {
    std::cout << StepLine(number, what) << "\n";
}

// A file with spaces in its name, one with an apostrophe, and a folder.
std::vector<std::u16string> MakeSamples() {
    const std::u16string folder = kSampleFolder;
    const std::filesystem::path host = HostPathOf(folder);
    std::error_code error;
    std::filesystem::create_directories(host / "photos", error);
    std::ofstream(host / "photos" / "beach.jpg") << "not really a picture\n";
    std::ofstream(host / "quarterly report.txt") << "a name with spaces\n";
    std::ofstream(host / "it's mine.txt") << "a name with an apostrophe\n";
    return {folder + u"\\quarterly report.txt", folder + u"\\it's mine.txt", folder + u"\\photos"};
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

    MenuRequest scan;
    scan.selection = MakeSamples();
    scan.verb = u"Scan With Quvaro";
    scan.byText = true;
    scan.choiceStep = StepLine(5, "Choose \"Scan With Quvaro\": the extension starts the scanner, elevated.");
    scan.reportStep = StepLine(6, "What the scanner received, in its own words:");
    MenuRequest drive = scan;
    drive.selection = {u"C:\\"};
    for (const MenuRequest* request : {&scan, &drive}) {
        Step(4, request == &scan ? "Right-click a file with spaces in its name, one with an apostrophe and a folder, "
                                   "as Explorer does."
                                 : "Right-click the drive root C:\\, as Explorer does.");
        // Windows 11 shows the package's entry first, the classic handler's
        // under "Show more options".
        std::cout << "Windows 11's first menu, from the registered packages:\n";
        MenuRequest firstMenu;
        firstMenu.selection = request->selection;
        if (const int code = RunPackagedMenu(PackagedMenuRequest{firstMenu, moduleFile, "", true})) return code;
        std::cout << "\nThe classic menu (\"Show more options\"), from the handlers in the registry:\n";
        if (const int code = RunMenu(*request)) return code;
    }

    RegistrationOptions removal;
    removal.unregister = true;
    Step(7, "Unregister (regsvr32 /u MODULE) and remove the package (package remove Quvaro.ShellExtension), then "
            "right-click the same files again: the entry is gone.");
    if (const int code = RunRegistration(module, removal)) return code;
    if (const int code = RunPackageRemove("Quvaro.ShellExtension", false)) return code;
    MenuRequest after;
    after.selection = scan.selection;
    return RunMenu(after);
}

}  // namespace host
