// Activation contexts: built from a manifest resource (or file), reference
// counted, and activated on a per-thread stack identified by cookies. The
// stand-in does not redirect anything by them; what it keeps is whether a
// context is active, which the loader records for data-file loads.
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loader/actctx.h"
#include "platform/internal/root.h"
#include "platform/internal/strings.h"
#include "platform/test_control.h"
#include "platform/internal/thread_state.h"

namespace qvp {
// Turns manifest text into reference-counted context handles and tracks which of them each thread
// has active. Creation reads the manifest from a module resource or a plain file, checks it as
// text, and enters the new object in a process-wide set of live contexts; later calls look a
// handle up in that set before they touch it. Activation takes a reference and pushes a cookie on
// the calling thread's stack, and deactivation pops by cookie and gives the reference back. The
// manifest checks also serve the module loader, which this code calls in turn to read resources,
// so the order of the two locks matters.
void ResetLoaderState();
}

namespace {

struct ActCtx {
    // Starts at 1, the creator's own reference. Each activation and each GetCurrentActCtx adds
    // one.
    std::atomic<LONG> References{1};
    // The bytes as read, still UTF-16 if the source was; ManifestText's conversion is not kept.
    std::string Manifest;
};

struct Activation {
    ULONG_PTR Cookie;
    ActCtx* Context;  // NULL: "no context" is active
};

// The lock guards the live set and both pending errors, where 0 means no failure is pending. The
// cookie counter is atomic and is used without the lock.
struct ActCtxState {
    std::mutex lock;
    std::set<ActCtx*> live;
    // Shared by all threads, so one thread's cookie is not found on another thread's stack.
    std::atomic<ULONG_PTR> nextCookie{0x1000};
    DWORD failNextActivation = 0;
    DWORD failNextCreation = 0;
};

ActCtxState& Contexts() {
    static ActCtxState* state = new ActCtxState;  // module destructors may call in at exit
    return *state;
}

// The innermost activation is at the back.
QV_THREAD_STATE(std::vector<Activation>, ActivationStack)

// Consumes a pending injected failure: true with the last error set when
// there was one. Caller holds the state's lock.
bool TakeInjectedFailure(DWORD& pending) {
    if (pending == 0) return false;
    SetLastError(pending);
    pending = 0;
    return true;
}

// Compares the pointer without dereferencing it, so a handle whose context is already deleted can
// be tested. NULL is not in the set and gives false.
bool IsLive(ActCtx* context) {
    ActCtxState& state = Contexts();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.live.count(context) != 0;
}

void AddRef(ActCtx* context) {
    if (context != nullptr) context->References.fetch_add(1);
}

void Release(ActCtx* context) {
    // fetch_sub returns the count before the decrement, so 1 means this call dropped the last
    // reference.
    if (context == nullptr || context->References.fetch_sub(1) != 1) return;
    ActCtxState& state = Contexts();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        // Leaves the set before the delete, so that IsLive does not find a freed context.
        state.live.erase(context);
    }
    delete context;
}

// A manifest's text as UTF-8; UTF-16 text (with its BOM) is accepted as
// Windows does.
std::string ManifestText(const std::string& bytes) {
    if (bytes.size() < 2 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xFE) return bytes;
    std::u16string wide;
    // Joins little-endian pairs: 3C 00 becomes 0x003C, "<". An odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) wide += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
    return qvp::ToUtf8(wide);
}

// A manifest is an XML document whose root is an <assembly> element with a
// manifestVersion.
bool LooksLikeManifest(const std::string& text) {
    // A plain substring search, not an XML parse: the version and the closing tag must both come
    // after the first "<assembly".
    size_t assembly = text.find("<assembly");
    return assembly != std::string::npos && text.find("manifestVersion", assembly) != std::string::npos &&
           text.find("</assembly>", assembly) != std::string::npos;
}

// Manifest attribute values (an architecture, a type) are ASCII words of the
// XML text, not names: compared ASCII-only, not by the name comparison.
bool SameAsciiText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The value of attribute `name` inside the tag text, or nullopt when absent.
std::optional<std::string_view> AttributeOf(std::string_view tag, std::string_view name) {
    for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        // White space must come before the name, so the tail of a longer attribute name does not
        // match.
        bool starts = at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
        size_t next = at + name.size();
        while (next < tag.size() && std::isspace(static_cast<unsigned char>(tag[next]))) ++next;
        if (!starts || next >= tag.size() || tag[next] != '=') continue;
        ++next;
        while (next < tag.size() && std::isspace(static_cast<unsigned char>(tag[next]))) ++next;
        if (next >= tag.size() || (tag[next] != '"' && tag[next] != '\'')) return std::string_view();
        size_t close = tag.find(tag[next], next + 1);
        if (close == std::string_view::npos) return std::string_view();
        return tag.substr(next + 1, close - next - 1);
    }
    return std::nullopt;
}

// A 64-bit Windows builds a context only for its own architecture: the
// assembly's identity is amd64 or names none, each dependency is amd64 or
// "*" (the form Common-Controls documents). An x86 dependency cannot be
// resolved in a 64-bit process.
bool ArchitecturesFit(std::string_view text) {
    constexpr std::string_view kIdentity = "<assemblyIdentity";
    for (size_t at = text.find(kIdentity); at != std::string_view::npos; at = text.find(kIdentity, at + 1)) {
        size_t end = text.find('>', at);
        // An identity tag that is never closed refuses the whole manifest.
        if (end == std::string_view::npos) return false;
        std::string_view tag = text.substr(at, end - at);
        std::string_view before = text.substr(0, at);
        size_t opened = before.rfind("<dependentAssembly");
        size_t closed = before.rfind("</dependentAssembly");
        // The identity belongs to a dependency when the last opening tag before it has no closing
        // tag after it. With the last opening at 100 and the last closing at 60 it is inside; with
        // the closing at 140 it is outside.
        bool dependency = opened != std::string_view::npos && (closed == std::string_view::npos || closed < opened);
        std::optional<std::string_view> architecture = AttributeOf(tag, "processorArchitecture");
        // An identity that names no architecture passes, inside a dependency too.
        if (!architecture) continue;
        if (SameAsciiText(*architecture, "amd64")) continue;
        if (dependency && *architecture == "*") continue;
        return false;
    }
    return true;
}

// The manifest resource `name` of `module`; the lookup's error when missing.
bool ReadManifestResource(HMODULE module, LPCWSTR name, std::string& manifest, DWORD& error) {
    HRSRC resource = FindResourceW(module, name, MAKEINTRESOURCEW(24));
    HGLOBAL data = resource != nullptr ? LoadResource(module, resource) : nullptr;
    if (data == nullptr) {
        error = GetLastError();
        return false;
    }
    const char* bytes = static_cast<const char*>(LockResource(data));
    // A failed SizeofResource answers 0 with its error; an empty manifest
    // answers 0 without one.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = SizeofResource(module, resource);
    if (size == 0 && GetLastError() != ERROR_SUCCESS) {
        error = GetLastError();
        return false;
    }
    // Copies the bytes, so the manifest stays valid after ReadManifest frees the module.
    manifest.assign(bytes, size);
    return true;
}

bool ReadManifest(const ACTCTXW& request, std::string& manifest, DWORD& error) {
    LPCWSTR name = (request.dwFlags & ACTCTX_FLAG_RESOURCE_NAME_VALID) ? request.lpResourceName : MAKEINTRESOURCEW(1);
    // A module handle takes precedence over lpSource, which is then not looked at.
    if (request.dwFlags & ACTCTX_FLAG_HMODULE_VALID)
        return ReadManifestResource(request.hModule, name, manifest, error);
    if (request.lpSource == nullptr || *request.lpSource == 0) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    HMODULE file = LoadLibraryExW(request.lpSource, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (file != nullptr) {
        bool read = ReadManifestResource(file, name, manifest, error);
        FreeLibrary(file);
        return read;
    }
    // Only ERROR_BAD_EXE_FORMAT leads on to reading the file as plain text; every other load
    // failure is reported as a missing file.
    if (GetLastError() != ERROR_BAD_EXE_FORMAT) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    // Not a module: a manifest file of its own.
    std::ifstream in(
        qvp::HostPathFromWindows(std::u16string_view(request.lpSource, qvp::Utf16Length(request.lpSource))),
        std::ios::binary);
    manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The iterators read through the stream buffer, so this catches a failed open, which sets
    // failbit without eofbit. An empty file passes here and is refused later by ManifestError.
    if (!in.good() && !in.eof()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    return true;
}

}  // namespace

DWORD qvp::ModuleManifestError(const std::vector<ResourceEntry>& resources, const uint8_t* base) {
    for (const ResourceEntry& entry : resources) {
        // Only numeric ids match, and the first match decides; later entries, such as other
        // languages, are not examined.
        if (entry.Type.IsName || entry.Type.Id != 24 || entry.Name.IsName || entry.Name.Id != 2) continue;
        return ManifestError(std::string(reinterpret_cast<const char*>(base + entry.DataOffset), entry.DataSize));
    }
    return 0;
}

DWORD qvp::ManifestError(const std::string& manifest) {
    std::string text = ManifestText(manifest);
    return LooksLikeManifest(text) && ArchitecturesFit(text) ? 0 : ERROR_SXS_CANT_GEN_ACTCTX;
}

WINBASEAPI HANDLE WINAPI CreateActCtxW(PCACTCTXW pActCtx) {
    // cbSize must reach the end of every field that will be read: lpSource in any case,
    // lpResourceName or hModule only when its flag is set. hModule is the last field, so it needs
    // the full structure.
    if (pActCtx == nullptr || pActCtx->cbSize < offsetof(ACTCTXW, lpSource) + sizeof(LPCWSTR) ||
        ((pActCtx->dwFlags & ACTCTX_FLAG_HMODULE_VALID) && pActCtx->cbSize < sizeof(ACTCTXW)) ||
        ((pActCtx->dwFlags & ACTCTX_FLAG_RESOURCE_NAME_VALID) &&
         pActCtx->cbSize < offsetof(ACTCTXW, lpResourceName) + sizeof(LPCWSTR))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ActCtxState& state = Contexts();
    {
        // The lock must be released before ReadManifest. Loading a data file calls
        // GetCurrentActCtx and ReleaseActCtx, and with a context active on this thread that takes
        // this same non-recursive mutex again.
        std::lock_guard<std::mutex> hold(state.lock);
        if (TakeInjectedFailure(state.failNextCreation)) return INVALID_HANDLE_VALUE;
    }
    std::string manifest;
    DWORD error = 0;
    if (!ReadManifest(*pActCtx, manifest, error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD refused = qvp::ManifestError(manifest)) {
        SetLastError(refused);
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

WINBASEAPI BOOL WINAPI ActivateActCtx(HANDLE hActCtx, ULONG_PTR* lpCookie) {
    auto* context = static_cast<ActCtx*>(hActCtx);
    // NULL is accepted and pushes an entry with no context, which hides the outer one until it is
    // deactivated. INVALID_HANDLE_VALUE is refused.
    if (lpCookie == nullptr || hActCtx == INVALID_HANDLE_VALUE || (context != nullptr && !IsLive(context))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ActCtxState& state = Contexts();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (TakeInjectedFailure(state.failNextActivation)) return FALSE;
    }
    // The activation's own reference keeps the context alive even if the creator releases its
    // handle first.
    AddRef(context);
    ULONG_PTR cookie = state.nextCookie.fetch_add(1);
    ActivationStack().push_back({cookie, context});
    *lpCookie = cookie;
    return TRUE;
}

WINBASEAPI BOOL WINAPI DeactivateActCtx(DWORD dwFlags, ULONG_PTR ulCookie) {
    // A one-based position searched from the top; 0 means the cookie is not on this thread's
    // stack.
    size_t at = ActivationStack().size();
    while (at > 0 && ActivationStack()[at - 1].Cookie != ulCookie) --at;
    bool innermost = at == ActivationStack().size() && at > 0;
    if (at == 0 || (!innermost && !(dwFlags & DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Pops the match and everything above it. With cookies 0x1000, 0x1001 and 0x1002, a forced
    // deactivation of 0x1001 has at = 2, pops two entries and leaves 0x1000.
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
    // The caller receives a reference and must release it. An empty stack or a NULL activation
    // succeeds with a NULL handle.
    AddRef(context);
    *lphActCtx = context;
    return TRUE;
}

QV_PLATFORM_EXPORT void QvTestFailNextActCtxActivation(DWORD error) {
    ActCtxState& state = Contexts();
    std::lock_guard<std::mutex> hold(state.lock);
    // 0 would mean that nothing is pending, so it is replaced by a real error. A second call
    // before the failure is used overwrites the first.
    state.failNextActivation = error != 0 ? error : ERROR_SXS_CANT_GEN_ACTCTX;
}

QV_PLATFORM_EXPORT void QvTestFailNextActCtxCreation(DWORD error) {
    ActCtxState& state = Contexts();
    std::lock_guard<std::mutex> hold(state.lock);
    state.failNextCreation = error != 0 ? error : ERROR_SXS_CANT_GEN_ACTCTX;
}

// Includes contexts whose handle was released but which an activation still holds.
QV_PLATFORM_EXPORT LONG QvTestLiveActCtxCount(void) {
    ActCtxState& state = Contexts();
    std::lock_guard<std::mutex> hold(state.lock);
    return LONG(state.live.size());
}

QV_PLATFORM_EXPORT LONG QvTestActiveActCtxDepth(void) {
    // Counts the calling thread's activations only, NULL ones included.
    return LONG(ActivationStack().size());
}

QV_PLATFORM_EXPORT void QvTestResetLoaderState(void) {
    {
        // Clears the pending failures only; live contexts, activations and the cookie counter
        // stay. The block ends before the loader's reset because the loader takes this lock while
        // holding its own, and the opposite order could deadlock.
        ActCtxState& state = Contexts();
        std::lock_guard<std::mutex> hold(state.lock);
        state.failNextActivation = 0;
        state.failNextCreation = 0;
    }
    qvp::ResetLoaderState();
}
