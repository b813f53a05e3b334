// Running a script resource: the module file is loaded as data under this
// module's activation context, and the script's 8-bit text is converted from
// the thread's ANSI code page before the top-level pass.
#include <climits>

#include "extension/unique_handle.h"
#include "platform/win32.h"
#include "registrar/registrar.h"
#include "registrar/script_parser.h"

namespace {

// Scripts of up to 511 bytes convert without a heap allocation.
constexpr DWORD kInlineConversionUnits = 512;

// An address inside this module, to find the module's own handle.
const int ModuleAnchor = 0;

// The last error of a failed platform call. A call that failed without
// setting one must still not read as success.
HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    HRESULT hr = HRESULT_FROM_WIN32(error);
    return FAILED(hr) ? hr : E_FAIL;
}

// Activates this module's manifest context for the owner's life. FALSE,
// with the last error set, when the context cannot be built or activated.
BOOL ActivateModuleContext(CUniqueActCtx& context, CUniqueActivation& activation) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModuleAnchor), &self)) {
        return FALSE;
    }
    ACTCTXW request = {};
    request.cbSize = sizeof(request);
    request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpResourceName = MAKEINTRESOURCEW(2);  // the isolation-aware manifest
    request.hModule = self;
    HANDLE created = CreateActCtxW(&request);
    if (created == INVALID_HANDLE_VALUE) return FALSE;
    context.reset(created);
    ULONG_PTR cookie = 0;
    if (!ActivateActCtx(context.get(), &cookie)) return FALSE;
    activation.reset(cookie);
    return TRUE;
}

// Loads the module file for its resources only. The error is taken before
// the activation is undone, which may change the last error.
HRESULT LoadModuleAsData(LPCWSTR modulePath, CUniqueLibrary& module) {
    CUniqueActCtx context;
    CUniqueActivation activation;
    if (!ActivateModuleContext(context, activation)) return LastErrorResult();
    module.reset(LoadLibraryExW(modulePath, nullptr, LOAD_LIBRARY_AS_DATAFILE));
    return module ? S_OK : LastErrorResult();
}

// The converted script: the inline area for small scripts, a task-allocator
// block of exactly the units needed otherwise.
class CConversionBuffer {
public:
    // Null when a heap block is needed and cannot be had.
    LPWSTR Take(SIZE_T units) {
        if (units * sizeof(WCHAR) <= sizeof(Inline)) return Inline;
        Heap.reset(static_cast<LPWSTR>(CoTaskMemAlloc(units * sizeof(WCHAR))));
        return Heap.get();
    }

private:
    WCHAR Inline[kInlineConversionUnits];
    CTaskMemory<WCHAR> Heap;
};

}  // namespace

HRESULT CRegistrar::RunResourceScript(LPCOLESTR modulePath, LPCWSTR resourceName, LPCWSTR resourceType,
                                      BOOL registering) {
    CUniqueLibrary loaded;
    HRESULT hr = LoadModuleAsData(modulePath, loaded);
    if (FAILED(hr)) return hr;
    HMODULE module = loaded.get();

    HRSRC resource = FindResourceW(module, resourceName, resourceType);
    if (resource == nullptr) return LastErrorResult();
    HGLOBAL data = LoadResource(module, resource);
    if (data == nullptr) return LastErrorResult();
    auto* bytes = static_cast<LPCCH>(LockResource(data));
    DWORD size = SizeofResource(module, resource);
    // The conversion counts in int; no script resource comes near that.
    if (size >= static_cast<DWORD>(INT_MAX)) return E_OUTOFMEMORY;

    CConversionBuffer buffer;
    LPWSTR script = buffer.Take(static_cast<SIZE_T>(size) + 1);
    if (script == nullptr) return E_OUTOFMEMORY;
    int units = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, static_cast<int>(size), script, static_cast<int>(size));
    if (units == 0) return LastErrorResult();
    script[units] = 0;

    CScriptParser parser(this);
    return parser.RunScript(script, registering);
}
