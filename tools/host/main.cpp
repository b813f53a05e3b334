// quvaro-host: loads the extension module the way Explorer and a
// registration tool do, through the Win32 stand-in.
//
//   quvaro-host                      the default job: install, register, open the
//                                    context menu over a sample selection, choose
//                                    "Scan With Quvaro", show what the scanner got
//   quvaro-host register             DllRegisterServer
//   quvaro-host unregister           DllUnregisterServer
//   quvaro-host menu [--invoke] PATH...   context menu over Windows paths
//
// Options: --module HOSTPATH (default: the built QuvaroExt.so).
// The platform root is QUVARO_PLATFORM_ROOT, else ~/.quvaro/platform.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/test_control.h"
#include "platform/win32.h"

namespace {

const CLSID kScanMenuExt = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};

std::string Narrow(const std::u16string& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

std::u16string Widen(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::u16string out(n > 0 ? n : 1, u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}

std::u16string WindowsPath(const std::string& host) {
    WCHAR buffer[4096];
    DWORD n = QvTestWindowsPathFromHost(host.c_str(), buffer, 4096);
    return n == 0 || n >= 4096 ? std::u16string() : std::u16string(buffer, n);
}

std::string HostPath(const std::u16string& windows) {
    char buffer[8192];
    DWORD n = QvTestHostPathFromWindows(windows.c_str(), buffer, sizeof buffer);
    return n == 0 || n >= sizeof buffer ? std::string() : std::string(buffer, n);
}

void AttachRoot() {
    if (QvPlatformRootDirectory()[0] != '\0') return;
    const char* home = std::getenv("HOME");
    std::string root = std::string(home ? home : "/tmp") + "/.quvaro/platform";
    std::filesystem::create_directories(root);
    if (!QvPlatformAttachRoot(root.c_str())) std::fprintf(stderr, "quvaro-host: cannot attach %s\n", root.c_str());
}

struct Module {
    HMODULE handle = nullptr;
    explicit Module(const std::string& hostPath) {
        std::u16string path = WindowsPath(hostPath);
        handle = LoadLibraryW(path.c_str());
        if (!handle) std::fprintf(stderr, "quvaro-host: cannot load %s (error %u)\n", hostPath.c_str(), GetLastError());
    }
    ~Module() {
        if (handle) FreeLibrary(handle);
    }
    template <class F>
    F Export(const char* name) const {
        return handle ? reinterpret_cast<F>(GetProcAddress(handle, name)) : nullptr;
    }
};

int RunRegistration(const Module& module, bool install) {
    using Entry = HRESULT (*)();
    auto entry = module.Export<Entry>(install ? "DllRegisterServer" : "DllUnregisterServer");
    if (!entry) {
        std::printf("%s: not exported by this module\n", install ? "DllRegisterServer" : "DllUnregisterServer");
        return 2;
    }
    HRESULT hr = entry();
    std::printf("%s -> 0x%08X\n", install ? "DllRegisterServer" : "DllUnregisterServer", static_cast<unsigned>(hr));
    return SUCCEEDED(hr) ? 0 : 1;
}

// The shell's road through one context menu.
int ShowMenu(const Module& module, const std::vector<std::u16string>& paths, bool invoke) {
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    auto getClassObject = module.Export<GetClassObject>("DllGetClassObject");
    if (!getClassObject) return 2;
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(kScanMenuExt, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        std::printf("DllGetClassObject -> 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    IShellExtInit* init = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init));
    factory->Release();
    if (FAILED(hr)) {
        std::printf("CreateInstance -> 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::vector<const WCHAR*> list;
    for (const auto& p : paths) list.push_back(p.c_str());
    IDataObject* selection = nullptr;
    QvTestCreateDropDataObject(list.data(), static_cast<UINT>(list.size()), &selection);
    hr = init->Initialize(nullptr, selection, nullptr);
    selection->Release();
    std::printf("Initialize -> 0x%08X\n", static_cast<unsigned>(hr));
    IContextMenu* menu = nullptr;
    init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu));
    init->Release();
    int status = 0;
    if (menu) {
        HMENU popup = CreatePopupMenu();
        const UINT first = 100;
        HRESULT used = menu->QueryContextMenu(popup, 0, first, first + 99, CMF_NORMAL);
        std::printf("QueryContextMenu -> %u identifier(s)\n", static_cast<unsigned>(used & 0xFFFF));
        for (int i = 0; i < GetMenuItemCount(popup); ++i) {
            WCHAR text[256] = {};
            GetMenuStringW(popup, i, text, 256, MF_BYPOSITION);
            HBITMAP image = nullptr, checked = nullptr;
            QvTestGetMenuItemBitmaps(popup, i, &image, &checked);
            std::printf("  [%u] %s%s\n", GetMenuItemID(popup, i), Narrow(text).c_str(), image ? "  (with bitmap)" : "");
        }
        WCHAR help[128] = {};
        menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help), 128);
        WCHAR verb[64] = {};
        menu->GetCommandString(0, GCS_VERBW, nullptr, reinterpret_cast<CHAR*>(verb), 64);
        std::printf("  help text: %s\n  verb: %s\n", Narrow(help).c_str(), Narrow(verb).c_str());
        if (invoke) {
            ULONG before = QvTestLaunchCount();
            CMINVOKECOMMANDINFO info = {};
            info.cbSize = sizeof info;
            info.lpVerb = MAKEINTRESOURCEA(0);
            info.nShow = SW_SHOWNORMAL;
            hr = menu->InvokeCommand(&info);
            std::printf("InvokeCommand -> 0x%08X\n", static_cast<unsigned>(hr));
            for (ULONG i = before; i < QvTestLaunchCount(); ++i) {
                QvTestLaunchInfo launch = QvTestLaunchAt(i);
                std::printf("launch: %s \"%s\" %s\n  elevated=%d started=%d result=%lu error=%u\n",
                            Narrow(launch.operation).c_str(), Narrow(launch.file).c_str(),
                            Narrow(launch.parameters).c_str(), launch.elevated, launch.started,
                            static_cast<unsigned long>(launch.result), launch.lastError);
                if (launch.started) QvTestWaitForLaunch(i, 10000);
            }
            status = SUCCEEDED(hr) ? 0 : 1;
        }
        DestroyMenu(popup);
        menu->Release();
    }
    using CanUnload = HRESULT (*)();
    auto canUnload = module.Export<CanUnload>("DllCanUnloadNow");
    if (canUnload) std::printf("DllCanUnloadNow -> %s\n", canUnload() == S_OK ? "S_OK" : "S_FALSE");
    return status;
}

// Puts the stand-in scanner where the extension looks for it.
void InstallScanner(const std::string& scanner) {
    WCHAR folder[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILESX86, FALSE);
    std::u16string target = std::u16string(folder) + u"\\QUVARO\\QV\u0394RTP.exe";
    std::filesystem::path host = HostPath(target);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(scanner, host, std::filesystem::copy_options::overwrite_existing);
}

int DefaultJob(const Module& module, const std::string& scanner) {
    InstallScanner(scanner);
    std::u16string docs = u"C:\\Users\\Public\\Documents\\Quvaro demo";
    std::filesystem::create_directories(HostPath(docs));
    std::vector<std::u16string> selection = {docs + u"\\report 2026.pdf", docs + u"\\setup.exe", docs};
    for (size_t i = 0; i + 1 < selection.size(); ++i) std::ofstream(HostPath(selection[i])) << "sample\n";

    std::string log = std::filesystem::temp_directory_path() / "quvaro-scanner.log";
    std::filesystem::remove(log);
    setenv("QUVARO_SCANNER_LOG", log.c_str(), 1);

    int status = RunRegistration(module, true);
    if (status == 1) return 1;
    status = ShowMenu(module, selection, true);
    std::ifstream received(log);
    std::string line;
    std::printf("the scanner received:\n");
    while (std::getline(received, line)) std::printf("  %s\n", line.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string modulePath = QV_DEFAULT_MODULE;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--module" && i + 1 < argc) {
            modulePath = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    AttachRoot();
    Module module(modulePath);
    if (!module.handle) return 1;
    if (args.empty()) return DefaultJob(module, QV_DEFAULT_SCANNER);
    if (args[0] == "register") return RunRegistration(module, true);
    if (args[0] == "unregister") return RunRegistration(module, false);
    if (args[0] == "menu") {
        bool invoke = false;
        std::vector<std::u16string> paths;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--invoke")
                invoke = true;
            else
                paths.push_back(Widen(args[i]));
        }
        if (paths.empty()) {
            std::fprintf(stderr, "quvaro-host: menu needs at least one path\n");
            return 2;
        }
        return ShowMenu(module, paths, invoke);
    }
    std::fprintf(stderr, "usage: quvaro-host [register | unregister | menu [--invoke] PATH...] [--module FILE]\n");
    return 2;
}
