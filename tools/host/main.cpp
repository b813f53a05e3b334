// quvaro-host: drives the module on the stand-in platform the way Explorer
// and the registration tool drive the DLL on Windows.
//
//   quvaro-host [run]                 the main job: install the stand-in scanner,
//                                     register (when the module serves it), open the
//                                     context menu of a sample selection, choose the
//                                     entry and show what the scanner received
//   quvaro-host menu [--invoke] PATH  the context menu of the given Windows paths
//   quvaro-host register|unregister   call the module's registration export
//
// The platform root is QUVARO_PLATFORM_ROOT, else ~/.quvaro/platform; the
// registry persists there between runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/internal/strings.h"
#include "platform/test_control.h"
#include "platform/win32.h"

namespace {

// {8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}
const GUID ExtensionClassId = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};
const char16_t ScannerWindowsPath[] = u"C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe";
const char16_t SampleFolder[] = u"C:\\Users\\Public\\Quvaro samples";

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* PlainExport)();

std::string Utf8(const std::u16string& text) { return qvp::ToUtf8(text); }
std::u16string Utf16(const std::string& text) { return qvp::FromUtf8(text); }
const WCHAR* Wide(const std::u16string& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string HostPath(const std::u16string& windowsPath) {
    char host[4096] = {};
    DWORD length = QvTestHostPathFromWindows(Wide(windowsPath), host, sizeof host);
    return length > 0 && length < sizeof host ? std::string(host, length) : std::string();
}

std::u16string WindowsPath(const std::string& hostPath) {
    WCHAR path[4096] = {};
    DWORD length = QvTestWindowsPathFromHost(hostPath.c_str(), path, 4096);
    return length > 0 && length < 4096 ? std::u16string(reinterpret_cast<const char16_t*>(path), length)
                                       : std::u16string();
}

// Owns one reference.
template <class T>
struct Ref {
    T* Object = nullptr;
    ~Ref() { Reset(); }
    void Reset() {
        if (Object != nullptr) Object->Release();
        Object = nullptr;
    }
    void** Out() {
        Reset();
        return reinterpret_cast<void**>(&Object);
    }
    T* operator->() const { return Object; }
};

bool AttachRoot() {
    if (*QvPlatformRootDirectory() != 0) return true;  // attached from the environment
    const char* home = std::getenv("HOME");
    std::filesystem::path root = std::filesystem::path(home != nullptr ? home : ".") / ".quvaro" / "platform";
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (!QvPlatformAttachRoot(root.c_str())) {
        std::cerr << "quvaro-host: cannot attach the platform root " << root << "\n";
        return false;
    }
    return true;
}

// Puts the stand-in scanner where the command looks for it.
bool InstallScanner() {
#ifdef QV_SCANNER_FILE
    std::filesystem::path target = HostPath(ScannerWindowsPath);
    if (target.empty()) return false;
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    std::filesystem::copy_file(QV_SCANNER_FILE, target, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        std::cerr << "quvaro-host: cannot install the scanner at " << target << ": " << error.message() << "\n";
        return false;
    }
    chmod(target.c_str(), 0755);
    std::cout << "scanner installed: " << Utf8(ScannerWindowsPath) << "\n";
    return true;
#else
    std::cerr << "quvaro-host: built without the stand-in scanner\n";
    return false;
#endif
}

class LoadedModule {
public:
    explicit LoadedModule(const std::string& hostFile) {
        std::u16string path = WindowsPath(hostFile);
        Handle = LoadLibraryW(Wide(path));
        if (Handle == nullptr)
            std::cerr << "quvaro-host: cannot load " << hostFile << " (error " << GetLastError() << ")\n";
    }
    ~LoadedModule() {
        if (Handle != nullptr) FreeLibrary(Handle);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    HMODULE Handle = nullptr;

    template <class F>
    F Export(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(Handle, name)));
    }
};

int RunRegistration(const LoadedModule& module, const char* exportName) {
    auto function = module.Export<PlainExport>(exportName);
    if (function == nullptr) {
        std::cout << exportName << ": not served by this module\n";
        return 2;
    }
    HRESULT hr = function();
    std::cout << exportName << ": " << Hex(hr) << "\n";
    return SUCCEEDED(hr) ? 0 : 1;
}

void PrintLaunch(ULONG index) {
    QvTestLaunchInfo launch = QvTestLaunchAt(index);
    if (!launch.found) return;
    std::cout << "launch " << index << ":\n"
              << "  operation:  " << Utf8(launch.operation) << "\n"
              << "  file:       " << Utf8(launch.file) << "\n"
              << "  parameters: " << Utf8(launch.parameters) << "\n"
              << "  elevated:   " << (launch.elevated ? "yes" : "no") << "\n"
              << "  started:    " << (launch.started ? "yes" : "no") << " (answer " << launch.result << ", error "
              << launch.lastError << ")\n";
    for (size_t i = 0; i < launch.arguments.size(); ++i)
        std::cout << "  argv[" << i + 1 << "]:    " << Utf8(launch.arguments[i]) << "\n";
}

// The shell's road through one context menu; answers the process exit code.
int ShowMenu(const LoadedModule& module, const std::vector<std::u16string>& selection, bool invoke) {
    auto getClassObject = module.Export<GetClassObjectFunction>("DllGetClassObject");
    auto canUnloadNow = module.Export<PlainExport>("DllCanUnloadNow");
    if (getClassObject == nullptr || canUnloadNow == nullptr) {
        std::cerr << "quvaro-host: the module lacks the server exports\n";
        return 1;
    }
    QvTestClearLaunchJournal();
    HRESULT hr = S_OK;
    {
        Ref<IClassFactory> factory;
        hr = getClassObject(ExtensionClassId, IID_IClassFactory, factory.Out());
        if (FAILED(hr)) {
            std::cerr << "DllGetClassObject: " << Hex(hr) << "\n";
            return 1;
        }
        Ref<IShellExtInit> init;
        hr = factory->CreateInstance(nullptr, IID_IShellExtInit, init.Out());
        factory.Reset();
        if (FAILED(hr)) {
            std::cerr << "CreateInstance: " << Hex(hr) << "\n";
            return 1;
        }
        std::vector<const WCHAR*> paths;
        for (const auto& path : selection) paths.push_back(Wide(path));
        Ref<IDataObject> data;
        hr = QvTestCreateDropDataObject(paths.data(), static_cast<UINT>(paths.size()),
                                        reinterpret_cast<IDataObject**>(data.Out()));
        if (SUCCEEDED(hr)) hr = init->Initialize(nullptr, data.Object, nullptr);
        data.Reset();
        std::cout << "Initialize with " << selection.size() << " item(s): " << Hex(hr) << "\n";
        if (FAILED(hr)) return 1;

        Ref<IContextMenu> menu;
        hr = init->QueryInterface(IID_IContextMenu, menu.Out());
        if (FAILED(hr)) return 1;
        HMENU popup = CreatePopupMenu();
        const UINT firstId = 100;
        hr = menu->QueryContextMenu(popup, 0, firstId, 0x7FFF, CMF_NORMAL);
        std::cout << "QueryContextMenu: " << Hex(hr) << "\n";
        for (int i = 0; i < GetMenuItemCount(popup); ++i) {
            WCHAR text[256] = {};
            GetMenuStringW(popup, i, text, 256, MF_BYPOSITION);
            HBITMAP unchecked = nullptr, checked = nullptr;
            QvTestGetMenuItemBitmaps(popup, i, &unchecked, &checked);
            std::cout << "  menu item " << GetMenuItemID(popup, i) << ": \""
                      << Utf8(reinterpret_cast<const char16_t*>(text)) << "\""
                      << (unchecked != nullptr ? " with bitmap" : "") << "\n";
        }
        char help[256] = {}, verb[256] = {};
        menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, help, sizeof help);
        menu->GetCommandString(0, GCS_VERBA, nullptr, verb, sizeof verb);
        std::cout << "  help text: \"" << help << "\"\n  verb: \"" << verb << "\"\n";
        if (invoke) {
            CMINVOKECOMMANDINFO info{};
            info.cbSize = sizeof info;
            info.lpVerb = MAKEINTRESOURCEA(0);
            info.nShow = SW_SHOWNORMAL;
            hr = menu->InvokeCommand(&info);
            std::cout << "InvokeCommand: " << Hex(hr) << "\n";
        }
        DestroyMenu(popup);
    }
    if (invoke) {
        for (ULONG i = 0; i < QvTestLaunchCount(); ++i) {
            QvTestWaitForLaunch(i, 10000);
            PrintLaunch(i);
        }
    }
    std::cout << "DllCanUnloadNow: " << Hex(canUnloadNow()) << "\n";
    return SUCCEEDED(hr) ? 0 : 1;
}

std::vector<std::u16string> MakeSampleSelection() {
    std::u16string folder = SampleFolder;
    std::filesystem::path host = HostPath(folder);
    std::error_code error;
    std::filesystem::create_directories(host / "photos", error);
    std::ofstream(host / "report.txt") << "quarterly report\n";
    std::ofstream(host / "two words -x.txt") << "a name that looks like a switch\n";
    return {folder + u"\\report.txt", folder + u"\\two words -x.txt", folder + u"\\photos", u"C:\\"};
}

int RunMainJob(const std::string& moduleFile) {
    if (!InstallScanner()) return 1;
    std::filesystem::path log = std::filesystem::path(QvPlatformRootDirectory()) / "scanner.log";
    std::filesystem::remove(log);
    setenv("QUVARO_SCANNER_LOG", log.c_str(), 1);

    LoadedModule module(moduleFile);
    if (module.Handle == nullptr) return 1;
    if (module.Export<PlainExport>("DllRegisterServer") != nullptr) RunRegistration(module, "DllRegisterServer");
    int result = ShowMenu(module, MakeSampleSelection(), true);

    std::ifstream received(log);
    if (received) {
        std::cout << "the scanner received:\n";
        std::string line;
        while (std::getline(received, line)) std::cout << "  " << line << "\n";
    }
    return result;
}

void Usage() {
    std::cerr << "usage: quvaro-host [--module FILE] [run | menu [--invoke] PATH... | register | unregister]\n";
}

}  // namespace

int main(int argc, char** argv) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // as Explorer's threads are
    std::string moduleFile = QV_MODULE_FILE;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--module") {
        moduleFile = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!AttachRoot()) return 1;
    std::cout << "platform root: " << QvPlatformRootDirectory() << "\n";
    std::string command = args.empty() ? "run" : args[0];
    if (command == "run") return RunMainJob(moduleFile);
    if (command == "register" || command == "unregister") {
        LoadedModule module(moduleFile);
        if (module.Handle == nullptr) return 1;
        return RunRegistration(module, command == "register" ? "DllRegisterServer" : "DllUnregisterServer");
    }
    if (command == "menu") {
        bool invoke = false;
        std::vector<std::u16string> selection;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--invoke") {
                invoke = true;
            } else {
                selection.push_back(Utf16(args[i]));
            }
        }
        if (selection.empty()) {
            Usage();
            return 2;
        }
        if (invoke) InstallScanner();
        LoadedModule module(moduleFile);
        if (module.Handle == nullptr) return 1;
        return ShowMenu(module, selection, invoke);
    }
    Usage();
    return 2;
}
