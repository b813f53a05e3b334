#include "extension/scan_command.h"

#include <cstring>

#include "extension/entry_text.h"
#include "extension/parameter_string.h"
#include "extension/scanner_launch.h"
#include "extension/shell_item_reader.h"
#include "server/module_instance.h"

// {77BD104D-036E-454D-8163-75D32AE43A61}
const CLSID CLSID_ScanCommand = {0x77BD104D, 0x036E, 0x454D, {0x81, 0x63, 0x75, 0xD3, 0x2A, 0xE4, 0x3A, 0x61}};
// {06086741-31A2-40EE-99FB-98A4836B910B}
const GUID ScanCommandCanonicalName = {0x06086741, 0x31A2, 0x40EE, {0x99, 0xFB, 0x98, 0xA4, 0x83, 0x6B, 0x91, 0x0B}};

namespace {

// The icon resource, named by its identifier as a negative index.
constexpr WCHAR IconSuffix[] = W(",-202");

constexpr SIZE_T LengthOf(const WCHAR* text) {
    SIZE_T length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// The texts joined into one task-allocator block, as the interface hands
// strings to its caller. *out stays null on failure.
HRESULT CopyOut(const WCHAR* first, SIZE_T firstLength, const WCHAR* second, SIZE_T secondLength, LPWSTR* out) {
    CTaskMemory<WCHAR> copy(static_cast<WCHAR*>(CoTaskMemAlloc((firstLength + secondLength + 1) * sizeof(WCHAR))));
    if (!copy) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(copy.get(), first, firstLength * sizeof(WCHAR));
    std::memcpy(copy.get() + firstLength, second, secondLength * sizeof(WCHAR));
    copy.get()[firstLength + secondLength] = 0;
    *out = copy.release();
    return S_OK;
}

// The classic entry's text or help text, as that entry loads it.
HRESULT CopyEntryText(EntryText which, LPWSTR* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    WCHAR text[EntryTextCapacity];
    const int length = LoadEntryText(which, text);
    return CopyOut(text, static_cast<SIZE_T>(length), W(""), 0, out);
}

}  // namespace

CScanCommand::CScanCommand() : ScannerPath{} {
    LocateScanner(ScannerPath);
}

HRESULT STDMETHODCALLTYPE CScanCommand::GetTitle(IShellItemArray*, LPWSTR* ppszName) {
    return CopyEntryText(EntryText::Menu, ppszName);
}

HRESULT STDMETHODCALLTYPE CScanCommand::GetToolTip(IShellItemArray*, LPWSTR* ppszInfotip) {
    return CopyEntryText(EntryText::Help, ppszInfotip);
}

HRESULT STDMETHODCALLTYPE CScanCommand::GetIcon(IShellItemArray*, LPWSTR* ppszIcon) {
    if (ppszIcon == nullptr) {
        return E_POINTER;
    }
    *ppszIcon = nullptr;
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(ModuleInstance->ModuleHandle, path, MAX_PATH);
    if (length == 0) {
        const DWORD error = GetLastError();
        const HRESULT hr = HRESULT_FROM_WIN32(error);
        return FAILED(hr) ? hr : E_FAIL;
    }
    // A path that fills the buffer may have been cut, and would name another file.
    if (length >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    return CopyOut(path, length, IconSuffix, LengthOf(IconSuffix), ppszIcon);
}

HRESULT STDMETHODCALLTYPE CScanCommand::GetCanonicalName(GUID* pguidCommandName) {
    if (pguidCommandName == nullptr) {
        return E_POINTER;
    }
    *pguidCommandName = ScanCommandCanonicalName;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CScanCommand::GetState(IShellItemArray* psiItemArray, BOOL fOkToBeSlow,
                                                 EXPCMDSTATE* pCmdState) {
    if (pCmdState == nullptr) {
        return E_POINTER;
    }
    *pCmdState = ECS_HIDDEN;
    if (psiItemArray == nullptr) {
        return S_OK;
    }
    CShellItemReader reader(psiItemArray);
    DWORD count = 0;
    const HRESULT counted = reader.Count(&count);
    if (FAILED(counted)) {
        return counted;
    }
    // Shown until decided: a caller that never asks again keeps the entry,
    // and a click on it lets Invoke decide.
    if (!fOkToBeSlow && count > ScanCommandQuickItems) {
        *pCmdState = ECS_ENABLED;
        return E_PENDING;
    }
    // Measured only: whether the entry shows needs the string's length and
    // whether anything is passed, not the string itself.
    const HRESULT hr = BuildParameterString(reader, 0, LongestParameterString(ScannerPath), nullptr);
    if (hr == E_INVALIDARG) {
        return S_OK;  // nothing the scanner can be started with
    }
    if (FAILED(hr)) {
        return hr;
    }
    *pCmdState = ECS_ENABLED;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CScanCommand::Invoke(IShellItemArray* psiItemArray, IBindCtx*) {
    if (psiItemArray == nullptr) {
        return E_INVALIDARG;
    }
    // The paths' lengths are not known before they are read, and a second
    // pass would ask the shell for every item twice: the string gets the
    // room of the longest one the scanner can take.
    const SIZE_T longest = LongestParameterString(ScannerPath);
    CShellItemReader reader(psiItemArray);
    CTaskMemory<WCHAR> parameters;
    const HRESULT hr = BuildParameterString(reader, longest + 1, longest, &parameters);
    if (FAILED(hr)) {
        return hr;
    }
    return LaunchScanner(ScannerPath, parameters, OwnerWindow());
}

HWND CScanCommand::OwnerWindow() const {
    if (!Site) {
        return nullptr;
    }
    // The command runs in the COM surrogate, where a prompt without an
    // owner often shows only as a flashing taskbar button; the browser's
    // window, asked across the process boundary through the site, keeps it
    // in front of the folder the user clicked in.
    CUniqueInterface<IServiceProvider> services;
    const HRESULT found = Site.get()->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(services.put()));
    if (FAILED(found) || !services) {
        return nullptr;
    }
    CUniqueInterface<IOleWindow> browser;
    const HRESULT served = services.get()->QueryService(SID_STopLevelBrowser, IID_IOleWindow,
                                                        reinterpret_cast<void**>(browser.put()));
    if (FAILED(served) || !browser) {
        return nullptr;
    }
    HWND window = nullptr;
    const HRESULT got = browser.get()->GetWindow(&window);
    return SUCCEEDED(got) ? window : nullptr;
}

HRESULT STDMETHODCALLTYPE CScanCommand::GetFlags(EXPCMDFLAGS* pFlags) {
    if (pFlags == nullptr) {
        return E_POINTER;
    }
    *pFlags = ECF_DEFAULT;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CScanCommand::EnumSubCommands(IEnumExplorerCommand** ppEnum) {
    if (ppEnum != nullptr) {
        *ppEnum = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CScanCommand::SetSite(IUnknown* pUnkSite) {
    if (pUnkSite != nullptr) {
        pUnkSite->AddRef();
    }
    Site.reset(pUnkSite);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CScanCommand::GetSite(REFIID riid, void** ppvSite) {
    if (ppvSite == nullptr) {
        return E_POINTER;
    }
    *ppvSite = nullptr;
    if (!Site) {
        return E_FAIL;
    }
    return Site.get()->QueryInterface(riid, ppvSite);
}
