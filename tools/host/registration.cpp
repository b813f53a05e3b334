// The registration tool's road: load the module, call its registration
// export, and save the registry before success is reported, so that a
// registry that cannot be written never ends in success.
#include <cstdio>
#include <iostream>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace host {
namespace {

typedef HRESULT(STDAPICALLTYPE* RegistrationExport)();

int Register(const std::u16string& module, const RegistrationOptions& options) {
    const char* entryPoint = options.unregister ? "DllUnregisterServer" : "DllRegisterServer";
    const std::string name = ToUtf8(module);
    // A dry run's standard output is the .reg text alone.
    std::ostream& out = options.dryRun ? std::cerr : std::cout;
    auto say = [&](const std::string& line) {
        if (!options.silent) out << line << "\n";
    };

    std::string before;
    if (options.dryRun) {
        std::u16string text;
        const LONG result = WholeRegistryText(text);
        if (result != ERROR_SUCCESS) {
            say("cannot read the registry: " + DescribeWin32Error(static_cast<DWORD>(result)));
            return ExitCodeForError(static_cast<DWORD>(result));
        }
        before = ToUtf8(text);
        QvTestUseRegistryCopy();
    }
    CUniqueLibrary library(LoadLibraryW(Wide(module)));
    if (!library) {
        say("cannot load " + name + ": " + DescribeWin32Error(GetLastError()));
        return kModuleNotLoaded;
    }
    auto call =
        reinterpret_cast<RegistrationExport>(reinterpret_cast<void*>(GetProcAddress(library.get(), entryPoint)));
    if (call == nullptr) {
        say(name + " has no entry point " + entryPoint + "; it cannot " +
            (options.unregister ? "unregister" : "register") + " itself");
        return kEntryPointMissing;
    }
    const HRESULT hr = call();
    if (FAILED(hr)) {
        say(std::string(entryPoint) + " in " + name + " failed: " + DescribeHResult(hr));
        return ExitCodeForResult(hr);
    }
    if (options.dryRun) {
        DWORD chars = 0;
        std::u16string changes;
        LONG result = QvTestRegistryChanges(before.data(), before.size(), nullptr, &chars);
        while (result == ERROR_MORE_DATA) {
            changes.assign(chars, u'\0');
            result = QvTestRegistryChanges(before.data(), before.size(), changes.data(), &chars);
        }
        if (result != ERROR_SUCCESS) {
            say("cannot list the changes: " + DescribeWin32Error(static_cast<DWORD>(result)));
            return ExitCodeForError(static_cast<DWORD>(result));
        }
        changes.resize(chars);
        std::cout << ToUtf8(Sectioned(u"Windows Registry Editor Version 5.00\n\n" + changes));
        say(std::string(entryPoint) + " in " + name + " succeeded on a copy of the registry; nothing was saved.");
        return kSuccess;
    }
    if (const int code = SaveRegistry(options.silent)) return code;
    say(std::string(entryPoint) + " in " + name + " succeeded.");
    return kSuccess;
}

}  // namespace

int RunRegistration(const std::u16string& module, const RegistrationOptions& options) {
    // The registration tool initialises COM on its thread before it loads
    // the module; the module is gone again before COM is.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) {
        if (!options.silent) std::cerr << "quvaro-host: CoInitializeEx failed: " << DescribeHResult(init) << "\n";
        return kCallFailed;
    }
    const int code = Register(module, options);
    CoUninitialize();
    return code;
}

}  // namespace host
