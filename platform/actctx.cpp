// Activation contexts: built from a manifest resource (or file), reference
// counted, and activated on a per-thread stack identified by cookies. The
// stand-in does not redirect anything by them; what it keeps is whether a
// context is active, which the loader records for data-file loads.
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/internal/root.h"
#include "platform/internal/strings.h"
#include "platform/test_control.h"
#include "platform/internal/thread_state.h"

namespace qvp {
// Makes activation contexts out of manifest text and tracks which one is active on each thread.
// Creation reads the manifest from a module resource or a plain file, checks its outline and
// enters the new context in a process-wide set of live handles. The other calls look a handle up
// in that set before touching the object behind it. Activation pushes an entry that holds its own
// reference and hands back a cookie, and deactivation finds that cookie on the same thread's stack
// and gives the reference back. Failures set by the test controls are used up by the next creation
// or activation that gets past its argument checks.
void ResetLoaderState();
}

namespace {

struct ActCtx {
    // Starts at one: that reference belongs to the caller of CreateActCtxW, who gives it back
    // through ReleaseActCtx.
    std::atomic<LONG> References{1};
    std::string Manifest;
};

struct Activation {
    ULONG_PTR Cookie;
    ActCtx* Context;  // NULL: "no context" is active
};

// The lock guards the live set and both pending failures. The cookie counter is atomic because
// ActivateActCtx advances it after dropping the lock.
struct ActCtxState {
    std::mutex lock;
    std::set<ActCtx*> live;
    std::atomic<ULONG_PTR> nextCookie{0x1000};
    DWORD failNextActivation = 0;
    DWORD failNextCreation = 0;
};

ActCtxState& Contexts() {
    static ActCtxState* state = new ActCtxState;  // module destructors may call in at exit
    return *state;
}

QV_THREAD_STATE(std::vector<Activation>, ActivationStack)

// Consumes a pending injected failure: true with the last error set when
// there was one. Caller holds the state's lock.
bool TakeInjectedFailure(DWORD& pending) {
    if (pending == 0) return false;
    SetLastError(pending);
    pending = 0;
    return true;
}

// Compares the pointer only and never reads through it, so a stale or foreign handle can be asked
// about. It takes the state's lock, which is not recursive, so the caller must not hold it.
bool IsLive(ActCtx* context) {
    ActCtxState& state = Contexts();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.live.count(context) != 0;
}

void AddRef(ActCtx* context) {
    if (context != nullptr) context->References.fetch_add(1);
}

// fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
// lock is taken in here, so call it without holding it.
void Release(ActCtx* context) {
    if (context == nullptr || context->References.fetch_sub(1) != 1) return;
    ActCtxState& state = Contexts();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        // Out of the set before the delete, so that IsLive does not vouch for a destroyed context.
        state.live.erase(context);
    }
    delete context;
}

// A manifest is an XML document whose root is an <assembly> element with a
// manifestVersion; UTF-16 text (with its BOM) is accepted as Windows does.
bool LooksLikeManifest(const std::string& bytes) {
    std::string text = bytes;
    if (text.size() >= 2 && uint8_t(text[0]) == 0xFF && uint8_t(text[1]) == 0xFE) {
        std::u16string wide;
        // Joins byte pairs low byte first, so 3C 00 becomes '<'. An odd byte at the end is
        // dropped.
        for (size_t i = 2; i + 1 < text.size(); i += 2) wide += char16_t(uint8_t(text[i]) | uint8_t(text[i + 1]) << 8);
        text = qvp::ToUtf8(wide);
    }
    // A text search, not an XML parse: the version and the closing tag only have to appear
    // somewhere after the opening tag.
    size_t assembly = text.find("<assembly");
    return assembly != std::string::npos && text.find("manifestVersion", assembly) != std::string::npos &&
           text.find("</assembly>", assembly) != std::string::npos;
}

// The manifest resource `name` of `module`; the lookup's error when missing.
bool ReadManifestResource(HMODULE module, LPCWSTR name, std::string& manifest, DWORD& error) {
    HRSRC resource = FindResourceW(module, name, MAKEINTRESOURCEW(24));
    HGLOBAL data = resource != nullptr ? LoadResource(module, resource) : nullptr;
    // Covers both a failed lookup and a failed load. The error is read at once, before another
    // call can replace it.
    if (data == nullptr) {
        error = GetLastError();
        return false;
    }
    const char* bytes = static_cast<const char*>(LockResource(data));
    manifest.assign(bytes, SizeofResource(module, resource));
    return true;
}

bool ReadManifest(const ACTCTXW& request, std::string& manifest, DWORD& error) {
    // Without an explicit resource name, the manifest is looked for under resource identifier 1.
    LPCWSTR name = (request.dwFlags & ACTCTX_FLAG_RESOURCE_NAME_VALID) ? request.lpResourceName : MAKEINTRESOURCEW(1);
    // A module handle wins over lpSource, which is then not looked at.
    if (request.dwFlags & ACTCTX_FLAG_HMODULE_VALID)
        return ReadManifestResource(request.hModule, name, manifest, error);
    if (request.lpSource == nullptr || *request.lpSource == 0) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    HMODULE file = LoadLibraryExW(request.lpSource, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (file != nullptr) {
        bool read = ReadManifestResource(file, name, manifest, error);
        // The manifest text has already been copied into the string, so the file can be unloaded
        // before returning.
        FreeLibrary(file);
        return read;
    }
    // Only a file that exists but is not a module goes on to be read as plain text. Any other load
    // error is reported as file not found.
    if (GetLastError() != ERROR_BAD_EXE_FORMAT) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    // Not a module: a manifest file of its own.
    std::ifstream in(
        qvp::HostPathFromWindows(std::u16string_view(request.lpSource, qvp::Utf16Length(request.lpSource))),
        std::ios::binary);
    manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that failed to open has its fail bit set without end-of-file, and that is what this
    // catches. An empty file passes here and is refused later by LooksLikeManifest.
    if (!in.good() && !in.eof()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    return true;
}

}  // namespace

WINBASEAPI HANDLE WINAPI CreateActCtxW(PCACTCTXW pActCtx) {
    // cbSize must reach the end of each field that will be read: lpSource in every case,
    // lpResourceName or the final hModule only when its flag is set. Shorter structures from
    // callers that leave the optional fields out are therefore accepted.
    if (pActCtx == nullptr || pActCtx->cbSize < offsetof(ACTCTXW, lpSource) + sizeof(LPCWSTR) ||
        ((pActCtx->dwFlags & ACTCTX_FLAG_HMODULE_VALID) && pActCtx->cbSize < sizeof(ACTCTXW)) ||
        ((pActCtx->dwFlags & ACTCTX_FLAG_RESOURCE_NAME_VALID) &&
         pActCtx->cbSize < offsetof(ACTCTXW, lpResourceName) + sizeof(LPCWSTR))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ActCtxState& state = Contexts();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (TakeInjectedFailure(state.failNextCreation)) return INVALID_HANDLE_VALUE;
    }
    std::string manifest;
    DWORD error = 0;
    if (!ReadManifest(*pActCtx, manifest, error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (!LooksLikeManifest(manifest)) {
        SetLastError(ERROR_SXS_CANT_GEN_ACTCTX);
        return INVALID_HANDLE_VALUE;
    }
    auto* context = new ActCtx;
    context->Manifest = std::move(manifest);
    std::lock_guard<std::mutex> hold(state.lock);
    state.live.insert(context);
    return context;
}

WINBASEAPI VOID WINAPI AddRefActCtx(HANDLE hActCtx) {
    auto* context = static_cast<ActCtx*>(hActCtx);
    if (hActCtx != INVALID_HANDLE_VALUE && IsLive(context)) AddRef(context);
}

WINBASEAPI VOID WINAPI ReleaseActCtx(HANDLE hActCtx) {
    auto* context = static_cast<ActCtx*>(hActCtx);
    if (hActCtx != INVALID_HANDLE_VALUE && IsLive(context)) Release(context);
}

// A null handle is valid and pushes an entry with no context, which hides whatever was active
// below it until its cookie is deactivated.
WINBASEAPI BOOL WINAPI ActivateActCtx(HANDLE hActCtx, ULONG_PTR* lpCookie) {
    auto* context = static_cast<ActCtx*>(hActCtx);
    if (lpCookie == nullptr || hActCtx == INVALID_HANDLE_VALUE || (context != nullptr && !IsLive(context))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ActCtxState& state = Contexts();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (TakeInjectedFailure(state.failNextActivation)) return FALSE;
    }
    // This reference belongs to the stack entry, so the context outlives a ReleaseActCtx by its
    // creator while it is still active.
    AddRef(context);
    ULONG_PTR cookie = state.nextCookie.fetch_add(1);
    ActivationStack().push_back({cookie, context});
    *lpCookie = cookie;
    return TRUE;
}

WINBASEAPI BOOL WINAPI DeactivateActCtx(DWORD dwFlags, ULONG_PTR ulCookie) {
    // Searches from the top down and leaves `at` as the one-based position of the cookie, or 0 if
    // this thread has no such entry. A cookie from another thread's activation is therefore
    // refused.
    size_t at = ActivationStack().size();
    while (at > 0 && ActivationStack()[at - 1].Cookie != ulCookie) --at;
    bool innermost = at == ActivationStack().size() && at > 0;
    if (at == 0 || (!innermost && !(dwFlags & DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Pops the matching entry and everything above it. With three entries and the cookie in the
    // second, `at` is 2, so the third and second go and one stays.
    while (ActivationStack().size() >= at) {
        Release(ActivationStack().back().Context);
        ActivationStack().pop_back();
    }
    return TRUE;
}

WINBASEAPI BOOL WINAPI GetCurrentActCtx(HANDLE* lphActCtx) {
    if (lphActCtx == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ActCtx* context = ActivationStack().empty() ? nullptr : ActivationStack().back().Context;
    // The caller receives a reference of its own and must release it. With nothing active the
    // result is null, and the call still succeeds.
    AddRef(context);
    *lphActCtx = context;
    return TRUE;
}

QV_PLATFORM_EXPORT void QvTestFailNextActCtxActivation(DWORD error) {
    ActCtxState& state = Contexts();
    std::lock_guard<std::mutex> hold(state.lock);
    // Zero means nothing is pending, so an error of 0 is replaced by a default that does cause a
    // failure.
    state.failNextActivation = error != 0 ? error : ERROR_SXS_CANT_GEN_ACTCTX;
}

QV_PLATFORM_EXPORT void QvTestFailNextActCtxCreation(DWORD error) {
    ActCtxState& state = Contexts();
    std::lock_guard<std::mutex> hold(state.lock);
    state.failNextCreation = error != 0 ? error : ERROR_SXS_CANT_GEN_ACTCTX;
}

// Includes contexts whose creator has let go but which an activation or a GetCurrentActCtx caller
// still holds.
QV_PLATFORM_EXPORT LONG QvTestLiveActCtxCount(void) {
    ActCtxState& state = Contexts();
    std::lock_guard<std::mutex> hold(state.lock);
    return LONG(state.live.size());
}

QV_PLATFORM_EXPORT LONG QvTestActiveActCtxDepth(void) {
    return LONG(ActivationStack().size());
}

QV_PLATFORM_EXPORT void QvTestResetLoaderState(void) {
    {
        // Only the pending failures are cleared; live contexts and activations stay as they are.
        // The inner scope drops the lock before the loader is called.
        ActCtxState& state = Contexts();
        std::lock_guard<std::mutex> hold(state.lock);
        state.failNextActivation = 0;
        state.failNextCreation = 0;
    }
    qvp::ResetLoaderState();
}
