// Registration: the shell's approved-extensions entry, the module's
// replacement variables, and its registration script over the object map.
#include "extension/unique_handle.h"
#include "registrar/registrar.h"
#include "server/exports.h"
#include "server/module.h"
#include "server/module_instance.h"

namespace {

constexpr WCHAR kApprovedKey[] = W("Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");
constexpr WCHAR kClassIdText[] = W("{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}");
constexpr WCHAR kApprovedText[] = W("Quvaro extension");
constexpr WCHAR kScriptType[] = W("REGISTRY");
constexpr UINT kClassScript = 101;

// Room for a MAX_PATH path with every apostrophe doubled, and for that text
// between two double quotes.
constexpr DWORD kEscapedCapacity = 2 * MAX_PATH;
constexpr DWORD kQuotedCapacity = kEscapedCapacity + 3;

// Only the NT family keeps an approved-extensions list.
bool KeepsApprovedList() { return (GetVersion() & 0x80000000u) == 0; }

// The last error of a failed platform call; a call that left none still
// must not read as success.
HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    HRESULT hr = HRESULT_FROM_WIN32(error);
    return FAILED(hr) ? hr : E_FAIL;
}

// The script quotes %MODULE% with apostrophes, where two read back as one:
// doubling them here hands the registry the path exactly. The copy stops at
// the buffer's last unit; an apostrophe that would cross it is written once.
void EscapeApostrophes(LPCWSTR path, WCHAR (&escaped)[kEscapedCapacity]) {
    DWORD count = 0;
    for (LPCWSTR unit = path; *unit != 0 && count < kEscapedCapacity - 1; ++unit) {
        escaped[count++] = *unit;
        if (*unit == W('\'') && count < kEscapedCapacity - 1) escaped[count++] = W('\'');
    }
    escaped[count] = 0;
}

// Steps shared by the two script operations. A null resource runs every
// step but the script and answers E_INVALIDARG.
HRESULT RunModuleScript(CModuleBase& module, LPCWSTR resource, BOOL doRegister, const ReplacementPair* extra) {
    CRegistrar registrar;
    if (extra != nullptr) {
        // The caller's pairs come first, so they win a lookup; one that
        // cannot be stored is left out.
        for (const ReplacementPair* pair = extra; pair->Name != nullptr; ++pair)
            if (pair->Text != nullptr) registrar.Replacements.AddCopies(pair->Name, pair->Text);
    }
    HRESULT hr = module.AddModuleReplacements(&registrar);
    if (FAILED(hr)) return hr;

    WCHAR path[MAX_PATH];
    DWORD length = GetModuleFileNameW(ModuleInstance->ModuleHandle, path, MAX_PATH);
    if (length == 0) return LastErrorResult();
    // A path that fills the buffer may have been cut.
    if (length == MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

    WCHAR escaped[kEscapedCapacity];
    EscapeApostrophes(path, escaped);
    LPCWSTR moduleText = escaped;
    WCHAR quoted[kQuotedCapacity];
    HMODULE self = ModuleInstance->ModuleHandle;
    if (self == nullptr || self == GetModuleHandleW(nullptr)) {
        // An executable's path goes on a command line, where it is quoted.
        quoted[0] = W('"');
        int escapedLength = lstrlenW(escaped);
        if (escapedLength + 3 > static_cast<int>(kQuotedCapacity)) return E_FAIL;
        lstrcpynW(quoted + 1, escaped, kQuotedCapacity - 1);
        quoted[escapedLength + 1] = W('"');
        quoted[escapedLength + 2] = 0;
        moduleText = quoted;
    }
    if (!registrar.Replacements.AddCopies(W("Module"), moduleText)) return E_OUTOFMEMORY;
    if (!registrar.Replacements.AddCopies(W("Module_Raw"), escaped)) return E_OUTOFMEMORY;

    if (resource == nullptr) return E_INVALIDARG;
    return registrar.RunResourceScript(path, resource, kScriptType, doRegister ? TRUE : FALSE);
}

}  // namespace

HRESULT CServerModule::AddModuleReplacements(IScriptRegistrar* registrar) {
    return registrar->AddReplacement(W("APPID"), W(""));
}

HRESULT CServerModule::RunModuleScriptById(UINT resourceId, BOOL doRegister, const ReplacementPair* extra) {
    return RunModuleScript(*this, MAKEINTRESOURCEW(resourceId & 0xFFFF), doRegister, extra);
}

HRESULT CServerModule::RunModuleScriptByName(LPCWSTR resourceName, BOOL doRegister, const ReplacementPair* extra) {
    return RunModuleScript(*this, resourceName, doRegister, extra);
}

HRESULT UpdateClassRegistration(BOOL doRegister) {
    return ServerModule->RunModuleScriptById(kClassScript, doRegister, nullptr);
}

STDAPI DllRegisterServer(void) {
    if (KeepsApprovedList()) {
        CUniqueRegistryKey approved;
        // Without write access here the shell would not load the class.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, approved.put()) != ERROR_SUCCESS)
            return E_ACCESSDENIED;
        LONG error = RegSetValueExW(approved.get(), kClassIdText, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(kApprovedText), sizeof(kApprovedText));
        if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    }
    return ServerModule->RegisterModule();
}

STDAPI DllUnregisterServer(void) {
    if (KeepsApprovedList()) {
        // A missing key or value is nothing to report: the script still runs.
        CUniqueRegistryKey approved;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, approved.put()) == ERROR_SUCCESS)
            RegDeleteValueW(approved.get(), kClassIdText);
    }
    return ServerModule->UnregisterModule();
}
