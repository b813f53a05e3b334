// The module loader and the resource calls. An image module is an ELF object
// loaded with dlopen; its HMODULE is its load base (dladdr's dli_fbase). A
// data-file load reads only the resource section of the file and runs no
// code; its handle is the address of its record with the low bit set.
//
// One recursive lock stands for the Windows loader lock: it is held while a
// module's constructors, DllMain and destructors run, so those may call back
// into the loader on the same thread.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/loader/actctx.h"
#include "platform/loader/resource_image.h"
#include "platform/internal/case_fold.h"
#include "platform/internal/root.h"
#include "platform/internal/strings.h"
#include "platform/loader/pe_loader.h"
#include "platform/test_control.h"

namespace {

typedef BOOL(WINAPI* DllMainProc)(HINSTANCE, DWORD, LPVOID);

// One record per module. A data file has an odd handle and bytes read for its resources. An image
// is either a PE mapping held in Pe, an ELF object whose dlopen handle sits in Library, or a
// foreign object merely noticed, with Ours false, Library null and References 0.
struct Module {
    HMODULE Handle = nullptr;
    bool DataFile = false;
    bool Ours = false;       // loaded by LoadLibrary*, so counted and unloadable
    bool Pinned = false;     // GET_MODULE_HANDLE_EX_FLAG_PIN
    bool Unloading = false;  // DllMain detach or destructors are running
    // The one dlopen reference this record holds; Unload gives it back. Null for PE images, data
    // files and objects loaded by others.
    void* Library = nullptr;
    // Counts loads, not dlopen references: a repeated load of an unpinned image raises it, and
    // Unload runs when FreeLibrary brings it to 0.
    LONG References = 0;
    std::string HostPath;

    // Set at the first attempt, whether or not it succeeds, so a file without usable resources is
    // not read again on each lookup.
    bool ResourcesRead = false;
    bool HasResources = false;
    // Copy of the ELF resource section. LoadResource hands out pointers into it, so it must not be
    // resized or refilled while the module is loaded.
    std::vector<uint8_t> Image;
    // An HRSRC is the address of an element here. Growing or reordering the vector after a handle
    // has been given out would break that handle.
    std::vector<qvp::ResourceEntry> Entries;

    std::unique_ptr<qvp::pe::Image> Pe;  // a PE image: mapped by our own loader

    // The address an entry's DataOffset counts from: the mapped base for a PE image, the start of
    // the section copy otherwise.
    const uint8_t* ResourceBytes() const { return Pe ? Pe->Base : Image.data(); }
};

struct LoaderState {
    std::recursive_mutex lock;
    std::map<uintptr_t, std::unique_ptr<Module>> images;     // by load base
    std::map<uintptr_t, std::unique_ptr<Module>> dataFiles;  // by handle
    std::map<uintptr_t, std::u16string> fileNameOverrides;
    LONG dataFileLoadsUnderActCtx = 0;
    std::set<HMODULE> threadCallsDisabled;  // for tests of DllMain, any handle
    std::set<std::string> systemDllsLoaded{"kernel32"};  // kernel32 is in every process
};

LoaderState& Loader() {
    static LoaderState* state = new LoaderState;  // module destructors may call in at exit
    return *state;
}

// Gives an empty string when the link cannot be read. readlink writes no terminating zero, so the
// string is built from the returned length.
std::string ExecutablePath() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return std::string(buffer.data(), size_t(n));
}

// AT_PHDR is the address of the executable's own program headers, which lie inside its mapping, so
// dladdr on it yields the load base. Worked out once; 0 on failure, which ImageAt turns into null.
uintptr_t ExecutableBase() {
    static const uintptr_t base = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(getauxval(AT_PHDR)), &info) == 0) return uintptr_t(0);
        return reinterpret_cast<uintptr_t>(info.dli_fbase);
    }();
    return base;
}

// Host path of a loaded object, absolute and with "." and ".." resolved, as
// the Windows mapping expects it.
std::string AbsoluteHostPath(const char* path) {
    if (path == nullptr || *path == 0) return {};
    return qvp::HostPathFromWindows(qvp::WindowsPathFromHost(path));
}

// The record of the image at `base`, made on first sight for an object this
// loader did not load (the executable, the platform library, a module a
// client opened with dlopen). Caller holds the lock.
Module* ImageAt(uintptr_t base) {
    if (base == 0) return nullptr;
    LoaderState& state = Loader();
    // PE images are answered before dladdr is asked, because the dynamic linker knows nothing of
    // mappings it did not make.
    if (auto pe = state.images.find(base); pe != state.images.end() && pe->second->Pe) return pe->second.get();
    std::string path;
    // dladdr may name the main program just as it was started, even by a relative path, so its
    // path comes from /proc instead.
    if (base == ExecutableBase()) {
        path = ExecutablePath();
    } else {
        Dl_info info{};
        // Only an exact base counts as a handle. An address inside an object, say base + 0x10,
        // makes dladdr report the base, which differs from the argument, and the result is null.
        if (dladdr(reinterpret_cast<void*>(base), &info) == 0 || reinterpret_cast<uintptr_t>(info.dli_fbase) != base)
            return nullptr;
        path = AbsoluteHostPath(info.dli_fname);
    }
    auto found = state.images.find(base);
    if (found != state.images.end()) {
        // A foreign object unloaded behind our back may have left its base to
        // another one.
        if (found->second->Ours || found->second->HostPath == path) return found->second.get();
        state.images.erase(found);
    }
    if (path.empty()) return nullptr;
    auto module = std::make_unique<Module>();
    module->Handle = reinterpret_cast<HMODULE>(base);
    module->HostPath = path;
    // Taken before the move below empties `module`; the record itself stays where it is.
    Module* raw = module.get();
    state.images.emplace(base, std::move(module));
    return raw;
}

// The record for a handle (NULL = the executable). Caller holds the lock.
Module* Resolve(HMODULE handle) {
    LoaderState& state = Loader();
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (handle == nullptr) return ImageAt(ExecutableBase());
    // Image bases are page aligned and so even, which leaves the low bit to mark data files. The
    // value is only looked up as a key and not dereferenced, so a handle already freed gives null
    // rather than a read of freed memory.
    if (value & 1) {
        auto found = state.dataFiles.find(value);
        return found == state.dataFiles.end() ? nullptr : found->second.get();
    }
    return ImageAt(value);
}

// Fills Entries on first use and answers from HasResources afterwards. A section that parses but
// holds no entries counts as having no resources. LoadDataFile does the same work up front and
// sets ResourcesRead itself.
bool ReadResources(Module& module) {
    if (!module.ResourcesRead) {
        module.ResourcesRead = true;
        if (module.Pe) {
            // Copied so that EntryOf can check handles against module.Entries for both kinds of
            // image.
            module.Entries = module.Pe->Resources;
            module.HasResources = module.Pe->ResourcesValid && !module.Entries.empty();
        } else if (qvp::ReadElfSection(module.HostPath, ".qvres", module.Image) == qvp::SectionRead::Found)
            module.HasResources = qvp::ParseResourceImage(module.Image, module.Entries) && !module.Entries.empty();
    }
    return module.HasResources;
}

// Checks that the handle is the address of an element of this module's Entries before it is used
// as a pointer. The start of element 3 passes; one byte further fails the remainder test, and an
// entry of another module fails the range test.
const qvp::ResourceEntry* EntryOf(Module& module, HRSRC resource) {
    if (!ReadResources(module) || resource == nullptr) return nullptr;
    auto first = reinterpret_cast<uintptr_t>(module.Entries.data());
    auto value = reinterpret_cast<uintptr_t>(resource);
    if (value < first || value >= first + module.Entries.size() * sizeof(qvp::ResourceEntry) ||
        (value - first) % sizeof(qvp::ResourceEntry) != 0)
        return nullptr;
    return reinterpret_cast<const qvp::ResourceEntry*>(resource);
}

// The entry a resource handle of `handle` stands for, with its module; null
// and ERROR_INVALID_HANDLE when it is not one of that module's. Caller holds
// the lock.
const qvp::ResourceEntry* ResourceOf(HMODULE handle, HRSRC resource, Module*& module) {
    // `module` may come back null, so callers may use it only when the returned entry is not null.
    module = Resolve(handle);
    const qvp::ResourceEntry* entry = module != nullptr ? EntryOf(*module, resource) : nullptr;
    if (entry == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return entry;
}

// The language FindResourceW takes: neutral, the default languages, US
// English, any English, then the first the module holds.
const qvp::ResourceEntry* ChooseLanguage(const std::vector<const qvp::ResourceEntry*>& candidates) {
    static const WORD preferred[] = {MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), 0x0800,
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)};
    // Languages form the outer loop, so preference outranks position: with candidates 0x0409 and
    // then 0x0000, the neutral one is chosen although it comes second.
    for (WORD language : preferred)
        for (const auto* entry : candidates)
            if (entry->Language == language) return entry;
    // The low ten bits hold the primary language: British English, 0x0809, gives 0x09 and so
    // matches LANG_ENGLISH.
    for (const auto* entry : candidates)
        if ((entry->Language & 0x3FF) == LANG_ENGLISH) return entry;
    // Needs at least one candidate; FindResourceIn returns before calling here when there is none.
    return candidates.front();
}

// Shared search behind both FindResource calls. It gathers the entries of the wanted type and
// name, then picks one by language. The result points into the module's Entries, so it lasts only
// as long as the module's record.
HRSRC FindResourceIn(HMODULE handle, LPCWSTR type, LPCWSTR name, WORD language, bool anyLanguage) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    Module* module = Resolve(handle);
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ReadResources(*module)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    qvp::ResourceKey typeKey = qvp::ResourceKeyFromArgument(type);
    qvp::ResourceKey nameKey = qvp::ResourceKeyFromArgument(name);
    // Tells the two failures apart: a type that occurs without the wanted name reports the name as
    // missing, otherwise the type itself is reported.
    bool typeSeen = false;
    std::vector<const qvp::ResourceEntry*> candidates;
    for (const auto& entry : module->Entries) {
        if (!(entry.Type == typeKey)) continue;
        typeSeen = true;
        if (entry.Name == nameKey) candidates.push_back(&entry);
    }
    if (candidates.empty()) {
        SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (anyLanguage) return reinterpret_cast<HRSRC>(const_cast<qvp::ResourceEntry*>(ChooseLanguage(candidates)));
    // A language asked for by number must match exactly; the preference order is not tried as a
    // fallback.
    for (const auto* entry : candidates)
        if (entry->Language == language) return reinterpret_cast<HRSRC>(const_cast<qvp::ResourceEntry*>(entry));
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
}

DllMainProc FindDllMain(const Module& module) {
    // Only an ELF module loaded here has a Library, so a foreign object's DllMain is not called.
    // PE images get their calls through qvp::pe::Attach and Detach.
    if (module.Library == nullptr) return nullptr;
    void* symbol = dlsym(module.Library, "DllMain");
    if (symbol == nullptr) return nullptr;
    // dlsym also searches the module's dependencies; only its own entry counts.
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fbase != reinterpret_cast<void*>(module.Handle)) return nullptr;
    return reinterpret_cast<DllMainProc>(symbol);
}

// Finds the base that serves as key and handle. l_ld points at the object's dynamic section,
// inside its mapping, so dladdr on it gives dli_fbase. l_addr would not do in every case, since it
// is a relocation offset and may differ from the mapped start.
uintptr_t BaseOfLibrary(void* library) {
    struct link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 0;
    Dl_info info{};
    if (dladdr(map->l_ld, &info) == 0) return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// Windows adds ".dll" to a file name without an extension; here it is ".so".
std::u16string WithDefaultExtension(std::u16string name) {
    size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string::npos && slash == name.size() - 1) return name;  // a folder, not a module name
    size_t dot = name.find_last_of(u'.');
    // A dot before the last slash belongs to a folder. "a.b\plugin" has its dot at 1 and its slash
    // at 3, so it becomes "a.b\plugin.so"; "plugin." becomes "plugin", and "plugin.dll" stays as
    // it is.
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) {
        name += u".so";
    } else if (dot == name.size() - 1) {
        name.pop_back();  // a trailing dot means "no extension"
    }
    return name;
}

// ---- The system DLLs as modules -------------------------------------------------
// A DLL the stand-in serves (kernel32, version, ...) has no file: its module
// is a handle of its own, a 64 KiB-aligned address that no object occupies,
// whose exports are the DLL's binding table. It is loaded by name ("kernel32",
// "KERNEL32.DLL") or by its System32 path, is in the process once loaded
// (kernel32 always, as on Windows; another after LoadLibrary or an image's
// import of it), and is never unloaded.

const char16_t kSystem32[] = u"C:\\WINDOWS\\SYSTEM32\\";

// The served DLL a module name stands for ("kernel32"), or "" for another.
std::string SystemModuleName(const std::u16string& raw) {
    std::u16string name = raw;
    const size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string::npos) {
        std::u16string folder = qvp::UpperName(name.substr(0, slash + 1));
        for (char16_t& c : folder)
            if (c == u'/') c = u'\\';
        if (folder != kSystem32) return {};
        name = name.substr(slash + 1);
    }
    std::string key;
    for (char16_t c : name) {
        if (c >= 0x80) return {};
        key += char(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
    }
    if (!key.empty() && key.back() == '.') key.pop_back();  // a trailing dot: no extension
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dll") == 0) key.resize(key.size() - 4);
    static const char* const served[] = {"kernel32", "advapi32", "user32", "gdi32",
                                         "shell32",  "ole32",    "oleaut32", "version"};
    for (const char* s : served)
        if (key == s) return key;
    return {};
}

constexpr size_t kSystemDllCount = 8;
constexpr size_t kAllocationGranularity = 0x10000;

// The handle of each served DLL, in the order of SystemModuleName's list.
uintptr_t SystemModuleBase() {
    static const uintptr_t base = [] {
        const size_t size = (kSystemDllCount + 1) * kAllocationGranularity;
        void* reserved = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED) return uintptr_t(0);
        const uintptr_t start = reinterpret_cast<uintptr_t>(reserved);
        return (start + kAllocationGranularity - 1) & ~(kAllocationGranularity - 1);
    }();
    return base;
}

const char* const kSystemModuleOrder[kSystemDllCount] = {"kernel32", "advapi32", "user32", "gdi32",
                                                         "shell32",  "ole32",    "oleaut32", "version"};

HMODULE SystemModuleHandle(const std::string& dll) {
    const uintptr_t base = SystemModuleBase();
    if (base == 0) return nullptr;
    for (size_t i = 0; i < kSystemDllCount; ++i)
        if (dll == kSystemModuleOrder[i]) return reinterpret_cast<HMODULE>(base + i * kAllocationGranularity);
    return nullptr;
}

// The served DLL a handle is, or "" for another handle.
std::string SystemModuleOf(HMODULE handle) {
    const uintptr_t base = SystemModuleBase();
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (base == 0 || value < base || (value - base) % kAllocationGranularity != 0) return {};
    const size_t index = (value - base) / kAllocationGranularity;
    return index < kSystemDllCount ? kSystemModuleOrder[index] : std::string();
}

// "C:\Windows\System32\kernel32.dll"
std::u16string SystemModulePath(const std::string& dll) {
    std::u16string path = u"C:\\Windows\\System32\\";
    for (char c : dll) path += char16_t(c);
    return path + u".dll";
}

// The handle of a served DLL the process has loaded, by name; NULL for
// another name. Caller holds the lock.
HMODULE LoadedSystemModule(LPCWSTR name) {
    if (name == nullptr) return nullptr;
    const std::string system = SystemModuleName(std::u16string(name, qvp::Utf16Length(name)));
    if (system.empty() || Loader().systemDllsLoaded.count(system) == 0) return nullptr;
    return SystemModuleHandle(system);
}

bool CurrentActCtxActive() {
    HANDLE context = nullptr;
    if (!GetCurrentActCtx(&context) || context == nullptr) return false;
    // GetCurrentActCtx hands out a counted reference, which has to be given back even though only
    // its presence matters here.
    ReleaseActCtx(context);
    return true;
}

// Each call makes a record of its own, so loading one file twice gives two handles that are freed
// separately. On failure the unfinished record is dropped with its unique_ptr and nothing enters
// the map.
HMODULE LoadDataFile(const std::string& hostPath) {
    auto module = std::make_unique<Module>();
    module->DataFile = true;
    module->HostPath = hostPath;
    module->References = 1;
    if (qvp::pe::IsPeFile(hostPath)) {
        // Mapped as an image for its resources; nothing bound, nothing run.
        std::string reason;
        if (uint32_t error = qvp::pe::MapImageFile(hostPath, true, module->Pe, &reason)) {
            qvp::pe::ReportRefusal(hostPath, reason);
            // Set after the report, so that nothing done while reporting can replace the code the
            // caller sees.
            SetLastError(error);
            return nullptr;
        }
        qvp::pe::ProtectSections(*module->Pe);
        module->Entries = module->Pe->Resources;
        module->HasResources = module->Pe->ResourcesValid && !module->Entries.empty();
    } else switch (qvp::ReadElfSection(hostPath, ".qvres", module->Image)) {
        case qvp::SectionRead::Found:
            module->HasResources = qvp::ParseResourceImage(module->Image, module->Entries) && !module->Entries.empty();
            break;
        // An ELF file without the section still loads; a later FindResource call on it fails with
        // ERROR_RESOURCE_DATA_NOT_FOUND.
        case qvp::SectionRead::NoSection:
            break;
        case qvp::SectionRead::NotElf:
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        case qvp::SectionRead::ReadError:
            SetLastError(ERROR_BAD_FORMAT);
            return nullptr;
    }
    module->ResourcesRead = true;
    // A Module's alignment leaves bit 0 of its address clear, so setting it loses nothing and
    // keeps the handle apart from any image base. Moving the unique_ptr into the map does not move
    // the record, so the address stays right.
    auto handle = reinterpret_cast<uintptr_t>(module.get()) | 1;
    module->Handle = reinterpret_cast<HMODULE>(handle);
    LoaderState& state = Loader();
    if (CurrentActCtxActive()) ++state.dataFileLoadsUnderActCtx;
    state.dataFiles.emplace(handle, std::move(module));
    return reinterpret_cast<HMODULE>(handle);
}

// Runs the detach and unloads. Caller holds the lock; the record stays
// findable (marked unloading) while destructors run.
void Unload(Module* module) {
    LoaderState& state = Loader();
    // Must come first. The code run below may call back in on this thread; FreeLibrary then
    // returns without touching the count, and ImageByName no longer offers the module.
    module->Unloading = true;
    if (module->Pe) {
        // Saved because erasing the record destroys *module; the pointer must not be used after
        // the erase, here or in the caller.
        uintptr_t base = reinterpret_cast<uintptr_t>(module->Handle);
        qvp::pe::Detach(*module->Pe, module->Handle);
        state.images.erase(base);  // unmaps the image
        state.fileNameOverrides.erase(base);
        return;
    }
    if (DllMainProc entry = FindDllMain(*module)) entry(module->Handle, DLL_PROCESS_DETACH, nullptr);
    void* library = module->Library;
    uintptr_t base = reinterpret_cast<uintptr_t>(module->Handle);
    // Destructors may run inside dlclose and ask about their own module, so the record is erased
    // only afterwards. DllMain has to be called earlier still, while its code is certainly mapped.
    dlclose(library);
    state.images.erase(base);
    state.fileNameOverrides.erase(base);
}

// The check of an ELF module's manifest, before dlopen runs any of its code.
DWORD ElfManifestError(const std::string& hostPath) {
    std::vector<uint8_t> image;
    std::vector<qvp::ResourceEntry> entries;
    // A file with no section, or one that does not parse, also gives 0, which lets the load go on
    // and leaves dlopen to judge the file.
    if (qvp::ReadElfSection(hostPath, ".qvres", image) != qvp::SectionRead::Found ||
        !qvp::ParseResourceImage(image, entries))
        return 0;
    return qvp::ModuleManifestError(entries, image.data());
}

// A PE image: mapped and bound by our own loader, known as a module before
// its TLS callbacks and entry point run.
HMODULE LoadPeImage(const std::string& hostPath) {
    LoaderState& state = Loader();
    // dlopen spots a repeated ELF load by itself, but for PE images it has to be done here, by
    // comparing host paths exactly. A module being unloaded is passed over. A pinned one is
    // returned without counting.
    for (auto& [base, module] : state.images) {
        if (module->Pe && module->Ours && !module->Unloading && module->HostPath == hostPath) {
            if (!module->Pinned) ++module->References;
            return module->Handle;
        }
    }
    std::unique_ptr<qvp::pe::Image> image;
    if (uint32_t error = qvp::pe::LoadImage(hostPath, image)) {
        SetLastError(error);
        return nullptr;
    }
    auto base = reinterpret_cast<uintptr_t>(image->Base);
    auto module = std::make_unique<Module>();
    module->Handle = reinterpret_cast<HMODULE>(base);
    module->Ours = true;
    module->References = 1;
    module->HostPath = hostPath;
    module->Pe = std::move(image);
    Module* raw = module.get();
    // Entered in the map before Attach, so that code run by it can already look up its own handle.
    state.images[base] = std::move(module);
    if (!qvp::pe::Attach(*raw->Pe, raw->Handle)) {
        // Kept across the erase, which unmaps the image and could change the last error.
        DWORD error = GetLastError();
        state.images.erase(base);
        SetLastError(error);
        return nullptr;
    }
    return raw->Handle;
}

// Runs with the loader lock held. For an ELF file the order is manifest check, dlopen with its
// constructors, record, then DllMain. A module already loaded by us stops at the record and does
// not get a second attach.
HMODULE LoadImage(const std::string& hostPath) {
    if (qvp::pe::IsPeFile(hostPath)) return LoadPeImage(hostPath);
    if (DWORD refused = ElfManifestError(hostPath)) {
        SetLastError(refused);
        return nullptr;
    }
    // RTLD_NOW makes an unresolved function fail the load here rather than at its first call.
    // RTLD_LOCAL keeps the module's symbols from satisfying those of objects loaded later.
    void* library = dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // The file exists (the caller checked): either it is no module, or
        // something it needs is missing, which Windows reports as the latter.
        std::vector<uint8_t> ignored;
        bool notElf = qvp::ReadElfSection(hostPath, ".qvres", ignored) == qvp::SectionRead::NotElf;
        SetLastError(notElf ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    uintptr_t base = BaseOfLibrary(library);
    // Finds the record from an earlier load or makes a new one. An object that a client opened
    // with dlopen may already have a record with Ours false; it is taken over below.
    Module* module = base != 0 ? ImageAt(base) : nullptr;
    if (module == nullptr) {
        dlclose(library);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    if (module->Ours) {
        // After three loads of one file References is 3 but a single dlopen reference remains, so
        // the one dlclose in Unload matches it.
        dlclose(library);  // the record keeps the first dlopen reference
        if (!module->Pinned) ++module->References;
        return module->Handle;
    }
    // Filled in before DllMain runs, so that calls it makes on its own handle find a counted
    // module.
    module->Ours = true;
    module->Library = library;
    module->References = 1;
    if (DllMainProc entry = FindDllMain(*module)) {
        if (!entry(module->Handle, DLL_PROCESS_ATTACH, nullptr)) {
            // As Windows does: the refused attach is followed by a detach.
            Unload(module);
            // Set last, since the detach call and the destructors may have changed the last error.
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return module->Handle;
}

// Finds a loaded image by file name or full Windows path. Caller holds the lock.
Module* ImageByName(LPCWSTR name) {
    std::u16string wanted = WithDefaultExtension(std::u16string(name, qvp::Utf16Length(name)));
    bool byPath = wanted.find_first_of(u"\\/") != std::u16string::npos;
    std::u16string key;
    if (byPath) {
        // Going to a host path and back gives the name the same form as the names it is compared
        // with, so slash style and "." parts do not matter.
        std::string host = qvp::HostPathFromWindows(wanted);
        if (host.empty()) return nullptr;
        key = qvp::UpperName(qvp::WindowsPathFromHost(host));
    } else {
        key = qvp::UpperName(wanted);
    }
    // Compares without regard to case. A bare name is held against the last path component only,
    // so "plugin" becomes "PLUGIN.SO" and fits a module whose Windows path ends in "\PLUGIN.SO".
    auto matches = [&](const std::string& hostPath) {
        std::u16string windows = qvp::UpperName(qvp::WindowsPathFromHost(hostPath));
        if (byPath) return windows == key;
        size_t slash = windows.find_last_of(u'\\');
        return windows.substr(slash == std::u16string::npos ? 0 : slash + 1) == key;
    };
    LoaderState& state = Loader();
    // Records of foreign objects are skipped here because they may be stale; the search below asks
    // the dynamic linker what is loaded now.
    for (auto& [base, module] : state.images)
        if (module->Ours && !module->Unloading && matches(module->HostPath)) return module.get();
    // Objects loaded outside this loader, the executable first.
    if (Module* exe = ImageAt(ExecutableBase()); exe != nullptr && matches(exe->HostPath)) return exe;
    // dl_iterate_phdr takes a plain function pointer, so its lambda cannot capture and gets the
    // matcher and the result slot through this struct.
    struct Search {
        decltype(matches)* match;
        uintptr_t found;
    } search{&matches, 0};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name == nullptr || *info->dlpi_name == 0) return 0;
            std::string path = AbsoluteHostPath(info->dlpi_name);
            if (path.empty() || !(*s->match)(path)) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
                // The first loadable segment gives an address inside the object, which dladdr
                // turns into the base used as key. dlpi_addr alone is only an offset: with offset
                // 0 and p_vaddr 0x400000 the object sits at 0x400000.
                uintptr_t address = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
                Dl_info object{};
                if (dladdr(reinterpret_cast<void*>(address), &object) != 0)
                    s->found = reinterpret_cast<uintptr_t>(object.dli_fbase);
                break;
            }
            // A nonzero return ends the walk, so the first match wins.
            return s->found != 0 ? 1 : 0;
        },
        &search);
    return search.found != 0 ? ImageAt(search.found) : nullptr;
}

}  // namespace

// ---- Resources ------------------------------------------------------------------

WINBASEAPI HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    // Name and type arrive in the opposite order from FindResourceExW; FindResourceIn takes the
    // type first.
    return FindResourceIn(hModule, lpType, lpName, 0, true);
}

WINBASEAPI HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    // Language 0 is neutral and selects the preference search instead of an exact match.
    return FindResourceIn(hModule, lpType, lpName, wLanguage, wLanguage == 0);
}

WINBASEAPI HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    Module* module = nullptr;
    const qvp::ResourceEntry* entry = ResourceOf(hModule, hResInfo, module);
    // Nothing is allocated: the result points straight at the module's resource bytes and is valid
    // until the module is unloaded.
    return entry != nullptr ? const_cast<uint8_t*>(module->ResourceBytes()) + entry->DataOffset : nullptr;
}

WINBASEAPI LPVOID WINAPI LockResource(HGLOBAL hResData) {
    // LoadResource already returned the address of the data, so there is nothing to lock, and null
    // passes through.
    return hResData;
}

WINBASEAPI DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    Module* module = nullptr;
    const qvp::ResourceEntry* entry = ResourceOf(hModule, hResInfo, module);
    // An empty resource also gives 0; only the failed lookup sets the last error.
    return entry != nullptr ? entry->DataSize : 0;
}

WINBASEAPI BOOL WINAPI FreeResource(HGLOBAL) {
    // There is nothing to release, and for this call FALSE is the result that means success.
    return FALSE;
}

// ---- Loader -------------------------------------------------------------------------

WINBASEAPI HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    if (lpLibFileName == nullptr || *lpLibFileName == 0 || hFile != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string raw(lpLibFileName, qvp::Utf16Length(lpLibFileName));
    const bool asData =
        (dwFlags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) != 0;
    if (const std::string system = SystemModuleName(raw); !system.empty()) {
        // The stand-in's system DLLs have no file to read as data.
        HMODULE handle = asData ? nullptr : SystemModuleHandle(system);
        if (handle == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        LoaderState& state = Loader();
        std::lock_guard<std::recursive_mutex> hold(state.lock);
        state.systemDllsLoaded.insert(system);
        return handle;
    }
    // Only System32 is searched, and the stand-in's System32 holds only the
    // DLLs it serves.
    if (dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::u16string name = WithDefaultExtension(raw);
    std::string hostPath = qvp::HostPathFromWindows(name);
    struct stat info {};
    if (hostPath.empty() || stat(hostPath.c_str(), &info) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    if (asData) return LoadDataFile(hostPath);
    return LoadImage(hostPath);
}

WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    auto value = reinterpret_cast<uintptr_t>(hLibModule);
    if (const std::string system = SystemModuleOf(hLibModule); !system.empty())
        return TRUE;  // never unloaded
    if (value & 1) {
        if (state.dataFiles.erase(value) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }
    Module* module = hLibModule != nullptr ? Resolve(hLibModule) : nullptr;
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!module->Ours || module->Pinned || module->Unloading) return TRUE;  // never unloaded
    if (--module->References == 0) Unload(module);
    return TRUE;
}

WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    if (const std::string system = SystemModuleOf(hModule); !system.empty()) {
        // The DLL's binding table, by name: the stand-in serves no ordinals.
        void* function = IS_INTRESOURCE(lpProcName) ? nullptr : qvp::pe::SystemDllFunction(system, lpProcName);
        if (function == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
        return reinterpret_cast<FARPROC>(function);
    }
    Module* module = Resolve(hModule);
    if (module == nullptr || module->DataFile) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (module->Pe) return qvp::pe::Export(*module->Pe, lpProcName);
    if (IS_INTRESOURCE(lpProcName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* library = module->Library;
    bool opened = false;
    if (library == nullptr) {
        bool exe = reinterpret_cast<uintptr_t>(module->Handle) == ExecutableBase();
        library = dlopen(exe ? nullptr : module->HostPath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        opened = library != nullptr;
    }
    void* symbol = library != nullptr ? dlsym(library, lpProcName) : nullptr;
    Dl_info info{};
    if (symbol != nullptr && (dladdr(symbol, &info) == 0 || info.dli_fbase != reinterpret_cast<void*>(module->Handle)))
        symbol = nullptr;
    if (opened) dlclose(library);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    if (HMODULE system = LoadedSystemModule(lpModuleName)) return system;
    Module* module = lpModuleName == nullptr ? Resolve(nullptr) : ImageByName(lpModuleName);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return module->Handle;
}

WINBASEAPI BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    if (phModule == nullptr ||
        ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    Module* module = nullptr;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        for (auto& [base, record] : state.images)
            if (record->Pe && !record->Unloading && record->Pe->Contains(lpModuleName)) module = record.get();
        Dl_info info{};
        if (module == nullptr && lpModuleName != nullptr && dladdr(lpModuleName, &info) != 0)
            module = ImageAt(reinterpret_cast<uintptr_t>(info.dli_fbase));
    } else if (HMODULE system = LoadedSystemModule(lpModuleName)) {
        *phModule = system;  // never unloaded, so nothing to count or pin
        return TRUE;
    } else {
        module = lpModuleName == nullptr ? Resolve(nullptr) : ImageByName(lpModuleName);
    }
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
        module->Pinned = true;
    } else if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && module->Ours && !module->Unloading) {
        ++module->References;
    }
    *phModule = module->Handle;
    return TRUE;
}

WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::u16string path;
    {
        LoaderState& state = Loader();
        std::lock_guard<std::recursive_mutex> hold(state.lock);
        if (const std::string system = SystemModuleOf(hModule); !system.empty()) {
            path = SystemModulePath(system);
        } else {
            Module* module = Resolve(hModule);
            if (module == nullptr || module->DataFile) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return 0;
            }
            auto found = state.fileNameOverrides.find(reinterpret_cast<uintptr_t>(module->Handle));
            path = found != state.fileNameOverrides.end() ? found->second
                                                          : qvp::WindowsPathFromHost(module->HostPath);
        }
    }
    if (nSize == 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= nSize) {
        std::memcpy(lpFilename, path.data(), (nSize - 1) * sizeof(WCHAR));
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path.data(), path.size() * sizeof(WCHAR));
    lpFilename[path.size()] = 0;
    return DWORD(path.size());
}

WINBASEAPI BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    auto found = state.images.find(reinterpret_cast<uintptr_t>(hLibModule));
    if (found != state.images.end() && found->second->Pe) {
        qvp::pe::Image& image = *found->second->Pe;
        // An image with TLS is refused before anything is recorded, so neither its flag nor the
        // set changes.
        if (qvp::pe::HasTls(image)) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        image.ThreadCallsDisabled = true;
    }
    state.threadCallsDisabled.insert(hLibModule);
    return TRUE;
}

namespace qvp::pe {
std::string SystemDllOfName(const std::u16string& name) {
    return SystemModuleName(name);
}

// An image's import of a served DLL loads it into the process.
void NoteSystemDllImported(const std::string& dll) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    state.systemDllsLoaded.insert(dll);
}
}  // namespace qvp::pe

// ---- Test control -----------------------------------------------------------------

QV_PLATFORM_EXPORT BOOL QvTestThreadLibraryCallsDisabled(HMODULE module) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    return state.threadCallsDisabled.count(module) != 0 ? TRUE : FALSE;
}

QV_PLATFORM_EXPORT LONG QvTestLoadedModuleRefCount(HMODULE module) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    auto value = reinterpret_cast<uintptr_t>(module);
    // Each data-file load has its own record, so its count is 1 while open and 0 once freed.
    if (value & 1) return state.dataFiles.count(value) != 0 ? 1 : 0;
    // Looked up directly rather than through Resolve, so that asking about a foreign object does
    // not create a record for it.
    auto found = state.images.find(value);
    if (found == state.images.end() || !found->second->Ours || found->second->Unloading) return 0;
    return found->second->References;
}

QV_PLATFORM_EXPORT LONG QvTestThreadNotifications(HMODULE module) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    auto found = state.images.find(reinterpret_cast<uintptr_t>(module));
    if (found == state.images.end() || !found->second->Pe) return 0;
    return LONG(found->second->Pe->ThreadNotifications);
}

QV_PLATFORM_EXPORT void QvTestRunNoImageCode(BOOL on) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    qvp::pe::RunNoImageCode(on != FALSE);
}

QV_PLATFORM_EXPORT LONG QvTestOpenDataFileLoads(void) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    return LONG(state.dataFiles.size());
}

QV_PLATFORM_EXPORT LONG QvTestDataFileLoadsUnderActCtx(void) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    return state.dataFileLoadsUnderActCtx;
}

QV_PLATFORM_EXPORT void QvTestSetModuleFileName(HMODULE module, LPCWSTR windowsPath) {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    Module* record = Resolve(module);
    if (record == nullptr) return;
    // Uses the record's handle so that a null `module` stores the name under the executable's
    // base, where GetModuleFileNameW looks. Name searches still go by HostPath.
    auto key = reinterpret_cast<uintptr_t>(record->Handle);
    if (windowsPath == nullptr)
        state.fileNameOverrides.erase(key);
    else
        state.fileNameOverrides[key] = std::u16string(windowsPath, qvp::Utf16Length(windowsPath));
}

namespace qvp {
// Hands out the loader's own recursive lock, so a holder elsewhere in the platform can still call
// loader functions on the same thread.
std::recursive_mutex& LoaderLock() {
    return Loader().lock;
}

// Clears only what tests set or count. Loaded modules, open data files, reference counts and pins
// stay as they are.
void ResetLoaderState() {
    LoaderState& state = Loader();
    std::lock_guard<std::recursive_mutex> hold(state.lock);
    state.fileNameOverrides.clear();
    state.dataFileLoadsUnderActCtx = 0;
    state.threadCallsDisabled.clear();
}
}  // namespace qvp
