// Loading PE32+ images into the stand-in: imports bound to the stand-in's
// exports and our C-runtime layer, entry points, and fault reports that name
// the image offset. Threads and TLS are pe_threads.cpp's.
#include "platform/loader/pe_loader.h"

#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/loader/actctx.h"
#include "platform/loader/pe_threads.h"
#include "platform/internal/images.h"
#include "platform/internal/root.h"
#include "platform/internal/strings.h"

#if defined(__SANITIZE_ADDRESS__)
#define QV_LSAN_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test sits in an #if of its own because a preprocessor without __has_feature could not parse
// the call, even behind a defined() check on the same line.
#define QV_LSAN_ROOTS 1
#endif
#endif
#ifdef QV_LSAN_ROOTS
#include <sanitizer/lsan_interface.h>
#endif

namespace qvp::pe {
namespace {

// ---- Loaded images ----------------------------------------------------------------

// Fault reports read these without a lock.
struct FaultRange {
    // Zero means no range; the lookups skip such a slot.
    std::atomic<uintptr_t> Base{0};
    std::atomic<size_t> Size{0};
    // Set last when a slot is filled and cleared first when it is emptied, so a non-null Owner
    // marks a slot in use. The Image must stay alive until RemoveFaultRange has run.
    std::atomic<const Image*> Owner{nullptr};
};
constexpr int kFaultRanges = 32;
FaultRange faultRanges[kFaultRanges];
// Indexed by signal number; the four signals hooked below are all under 32.
struct sigaction previousActions[32];

// Returns a pointer into path's own buffer, so the string must outlive the result. "/opt/x.dll"
// has its last slash at 4 and gives the text from index 5, "x.dll"; a path without a slash comes
// back whole.
const char* FileName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    uintptr_t pc = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
    for (FaultRange& range : faultRanges) {
        uintptr_t base = range.Base.load();
        const Image* image = range.Owner.load();
        // The pc is compared with base first, so the subtraction cannot wrap, and no base + size
        // sum is formed that could overflow.
        if (base == 0 || image == nullptr || pc < base || pc - base >= range.Size.load()) continue;
        uint32_t offset = uint32_t(pc - base), exportRva = 0;
        const char* nearest = NearestExport(*image, offset, exportRva);
        char line[512];
        int n = std::snprintf(line, sizeof line, "%s: signal %d at image offset 0x%x (%s+0x%x), image base %p, address %p\n",
                              FileName(image->HostPath), signal, offset, *nearest ? nearest : "no export",
                              offset - exportRva, reinterpret_cast<void*>(base), info->si_addr);
        // snprintf returns the length the full text would have had. A 600-character line therefore
        // writes 511 bytes, what the buffer holds without its terminator.
        if (n > 0) (void)!write(2, line, size_t(std::min(n, int(sizeof line) - 1)));
        break;
    }
    // The previous handler (a sanitizer's, or the default) takes the fault
    // when the instruction runs again; a signal that was sent, not caused,
    // is sent again.
    sigaction(signal, &previousActions[signal], nullptr);
    // A si_code of 0 or less marks a signal sent by a process or thread, so no instruction will
    // raise it again on return. SA_NODEFER left the signal unblocked, so this raise reaches the
    // restored handler at once.
    if (info->si_code <= 0) raise(signal);
}

// Runs its body once per process. A second run would save OnFault as its own previous action, and
// OnFault would then restore itself and take the same fault without end. The plain bool relies on
// the loader lock that callers hold.
void InstallFaultHandler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(s, &action, &previousActions[s]);
}

// Takes the first free slot. With all 32 in use the image is left without a range: OnFault does
// not name it and IsImageAddress answers false for its addresses.
void AddFaultRange(const Image& image) {
    for (FaultRange& range : faultRanges) {
        if (range.Owner.load() != nullptr) continue;
        range.Base = reinterpret_cast<uintptr_t>(image.Base);
        range.Size = image.Size;
        // Storing the owner publishes the slot, so base and size must be in place before it.
        range.Owner = &image;
        return;
    }
}

void RemoveFaultRange(const Image& image) {
    for (FaultRange& range : faultRanges) {
        if (range.Owner.load() != &image) continue;
        range.Owner = nullptr;
        range.Base = 0;
    }
}

// Add and remove must cover the same ranges. Both calls compute them from the section headers, so
// those must not change while the image is attached.
void WritableRoots(const Image& image, bool add) {
#ifdef QV_LSAN_ROOTS
    // The image's data is memory LeakSanitizer does not scan by itself.
    for (const Section& s : image.Header.Sections) {
        // Only sections the image can write to are registered, since those are where its code
        // keeps pointers to heap blocks at run time.
        if (!(s.Characteristics & kSectionWrite)) continue;
        if (add)
            __lsan_register_root_region(image.Base + s.VirtualAddress, s.VirtualSize);
        else
            __lsan_unregister_root_region(image.Base + s.VirtualAddress, s.VirtualSize);
    }
#else
    (void)image;
    (void)add;
#endif
}

// ---- Imports ------------------------------------------------------------------------

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// The stand-in DLL a name stands for ("kernel32", ...), or "" for another.
std::string SystemDll(const std::string& name) {
    std::string key = Lower(name);
    // "KERNEL32.DLL" becomes "kernel32", and a name without the extension is taken as it is. The
    // size test keeps a bare ".dll" from shrinking to an empty key.
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dll") == 0) key.resize(key.size() - 4);
    static const char* const served[] = {"advapi32", "kernel32", "user32",  "gdi32", "shell32",
                                         "ole32",    "oleaut32", "version", "msvcrt"};
    for (const char* s : served)
        if (key == s) return key;
    return {};
}

// Keeps the trailing backslash so that a file name can be appended directly: "C:\app\x.dll" gives
// "C:\app\".
std::u16string WindowsFolderOf(const std::string& hostPath) {
    std::u16string windows = qvp::WindowsPathFromHost(hostPath);
    size_t slash = windows.find_last_of(u'\\');
    return slash == std::u16string::npos ? std::u16string() : windows.substr(0, slash + 1);
}

// A null Address means failure, and Error must then be nonzero: BindImports returns it as its own
// result, where 0 means success.
struct Resolution {
    void* Address = nullptr;
    uint32_t Error = 0;
    bool DependencyRefused = false;  // the DLL was found but did not load: Error is its own
};

// The images whose imports are being bound, innermost last: a dependency
// that imports one of them again (a cycle) binds to the image in progress,
// as Windows binds it, rather than loading it once more without end.
std::vector<Image*>& ImagesInProgress() {
    static auto* images = new std::vector<Image*>;
    return *images;
}

Resolution Forward(Image& image, const std::string& forwarder);

// One import or forwarder target: `name`, or the ordinal when name is null;
// `system` is SystemDll(dll).
Resolution ResolveIn(Image& importer, const std::string& dll, const std::string& system, const char* name,
                     uint32_t ordinal) {
    Resolution r;
    if (!system.empty()) {
        if (system != "msvcrt") NoteSystemDllImported(system);
        // An import by ordinal from a system DLL skips this block and ends as
        // ERROR_PROC_NOT_FOUND, because these tables are looked up by name alone.
        if (name != nullptr) {
            if (system == "msvcrt")
                r.Address = CrtFunction(name);
            else if (system == "kernel32" && (r.Address = KernelImageFunction(name)) != nullptr)
                ;
            else
                r.Address = SystemDllFunction(system, name);
        }
        if (r.Address == nullptr) r.Error = ERROR_PROC_NOT_FOUND;
        return r;
    }
    // Another module: from the importer's own folder, as Windows searches first.
    std::u16string path = WindowsFolderOf(importer.HostPath);
    // The cast through unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, not
    // U+FFE9.
    for (char c : dll) path += char16_t(static_cast<unsigned char>(c));
    const std::string hostPath = qvp::HostPathFromWindows(path);
    for (Image* loading : ImagesInProgress()) {
        if (loading->HostPath != hostPath) continue;
        std::string forwarder;
        // An image in progress is asked directly, without LoadLibraryW. No reference is taken and
        // nothing is added to Dependencies, so ReleaseDependencies has nothing to free for it.
        r.Address = FindExport(*loading, name, ordinal, &forwarder);
        // The forwarder is followed from the image that holds it, so its target is searched for in
        // that image's folder and recorded among that image's dependencies.
        if (r.Address == nullptr && !forwarder.empty()) r.Address = Forward(*loading, forwarder).Address;
        if (r.Address == nullptr) r.Error = ERROR_PROC_NOT_FOUND;
        return r;
    }
    HMODULE module = LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str()));
    if (module == nullptr) {
        // A DLL that was found but refused answers its own error (its
        // missing import, its failed DllMain), as on Windows.
        const DWORD error = GetLastError();
        // A last error of 0 must not pass through: BindImports would return it and LoadImage would
        // take the failed import for success.
        r.Error = error != 0 ? error : ERROR_MOD_NOT_FOUND;
        r.DependencyRefused = r.Error != ERROR_MOD_NOT_FOUND;
        return r;
    }
    // One reference per imported DLL, however many of its functions are bound.
    if (std::find(importer.Dependencies.begin(), importer.Dependencies.end(), module) != importer.Dependencies.end())
        FreeLibrary(module);
    else
        importer.Dependencies.push_back(module);
    // GetProcAddress takes an ordinal as a pointer whose value is the number itself, with the
    // upper bits zero.
    LPCSTR procedure = name != nullptr ? name : reinterpret_cast<LPCSTR>(uintptr_t(ordinal));
    r.Address = reinterpret_cast<void*>(GetProcAddress(module, procedure));
    if (r.Address == nullptr) r.Error = ERROR_PROC_NOT_FOUND;
    return r;
}

Resolution Resolve(Image& importer, const std::string& dll, const char* name, uint32_t ordinal) {
    return ResolveIn(importer, dll, SystemDll(dll), name, ordinal);
}

void ReportMissing(const Image& image, const std::string& dll, const char* name, uint32_t ordinal,
                   const Resolution& r) {
    // Must be tested first: the error belongs to the dependency. If that was ERROR_PROC_NOT_FOUND,
    // a later branch would blame the function being imported here.
    if (r.DependencyRefused) {
        std::fprintf(stderr, "%s: %s was found but did not load (error %u).\n", FileName(image.HostPath), dll.c_str(),
                     unsigned(r.Error));
    } else if (r.Error == ERROR_MOD_NOT_FOUND) {
        std::fprintf(stderr, "%s: The code execution cannot proceed because %s was not found.\n",
                     FileName(image.HostPath), dll.c_str());
    } else if (name != nullptr) {
        std::fprintf(stderr, "%s: The procedure entry point %s could not be located in the dynamic link library %s.\n",
                     FileName(image.HostPath), name, dll.c_str());
    } else {
        std::fprintf(stderr, "%s: The ordinal %u could not be located in the dynamic link library %s.\n",
                     FileName(image.HostPath), ordinal, dll.c_str());
    }
}

// A forwarder "DLL.Name" or "DLL.#7", followed.
Resolution Forward(Image& image, const std::string& forwarder) {
    // The last dot separates the two parts, since a module name may contain dots: "a.b.Func" gives
    // "a.b.dll" and "Func". ".Func" and "a." are refused, so target has at least one character
    // when its first is read.
    size_t dot = forwarder.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= forwarder.size()) return {nullptr, ERROR_PROC_NOT_FOUND};
    std::string dll = forwarder.substr(0, dot) + ".dll";
    std::string target = forwarder.substr(dot + 1);
    if (target[0] == '#') return Resolve(image, dll, nullptr, uint32_t(std::strtoul(target.c_str() + 1, nullptr, 10)));
    return Resolve(image, dll, target.c_str(), 0);
}

// Walks the 20-byte import descriptors and writes the resolved addresses into the image. It stops
// at the first failure, leaving earlier entries bound and their DLLs in Dependencies; LoadImage
// then releases those.
uint32_t BindImports(Image& image) {
    const DataDirectory& d = image.Header.Directories[kImport];
    if (d.Size == 0) return 0;
    for (uint32_t at = d.Rva;; at += 20) {
        if (!image.Has(at, 20)) return ERROR_BAD_EXE_FORMAT;
        uint32_t lookup = image.Read<uint32_t>(at), nameRva = image.Read<uint32_t>(at + 12),
                 address = image.Read<uint32_t>(at + 16);
        // An entry with these three fields zero ends the table. If the image ends before one is
        // found, the Has check above refuses it.
        if (lookup == 0 && nameRva == 0 && address == 0) return 0;
        if (nameRva == 0 || nameRva >= image.Size || address == 0) return ERROR_BAD_EXE_FORMAT;
        const char* dllName = image.At<const char>(nameRva);
        size_t length = strnlen(dllName, image.Size - nameRva);
        // strnlen returning its limit means no terminator before the end of the image, so the name
        // would run past the mapping.
        if (length == image.Size - nameRva) return ERROR_BAD_EXE_FORMAT;
        std::string dll(dllName, length);
        const std::string system = SystemDll(dll);
        // Without a separate lookup table, the address table still holds the name entries at this
        // point. Each one is read before its own slot is overwritten, so one table can serve both
        // purposes.
        if (lookup == 0) lookup = address;
        for (uint32_t i = 0;; ++i) {
            // The sums are made in 64 bits, so a table near the top of the 32-bit range fails the
            // check rather than wrapping to a low offset.
            if (!image.Has(uint64_t(lookup) + i * 8ull, 8) || !image.Has(uint64_t(address) + i * 8ull, 8))
                return ERROR_BAD_EXE_FORMAT;
            uint64_t entry = image.Read<uint64_t>(lookup + i * 8ull);
            if (entry == 0) break;
            const char* name = nullptr;
            uint32_t ordinal = 0;
            // The top bit selects import by ordinal: 0x8000000000000007 asks for ordinal 7. With
            // it clear, 0x2340 is the offset of a two-byte hint, and the name starts at 0x2342.
            if (entry >> 63) {
                ordinal = uint32_t(entry & 0xFFFF);
            } else {
                uint64_t hint = entry & 0x7FFFFFFF;
                // Three bytes cover the hint and at least one byte of name, which also keeps the
                // subtraction in the strnlen limit below from going under 1.
                if (!image.Has(hint, 3)) return ERROR_BAD_EXE_FORMAT;
                name = image.At<const char>(uint32_t(hint + 2));
                if (strnlen(name, image.Size - hint - 2) == image.Size - hint - 2) return ERROR_BAD_EXE_FORMAT;
            }
            Resolution r = ResolveIn(image, dll, system, name, ordinal);
            if (r.Address == nullptr) {
                ReportMissing(image, dll, name, ordinal, r);
                return r.Error;
            }
            image.Write<uint64_t>(address + i * 8ull, reinterpret_cast<uintptr_t>(r.Address));
        }
    }
}

void ReleaseDependencies(Image& image) {
    // Released in the reverse of the order in which they were loaded.
    for (auto it = image.Dependencies.rbegin(); it != image.Dependencies.rend(); ++it)
        FreeLibrary(static_cast<HMODULE>(*it));
    image.Dependencies.clear();
}

}  // namespace

bool IsPeFile(const std::string& hostPath) {
    CUniqueFile file = OpenHostFile(hostPath, O_RDONLY);
    if (!file) return false;
    const int fd = file.get();
    uint8_t head[0x400];
    ssize_t n = pread(fd, head, sizeof head, 0);
    uint8_t signature[4] = {};
    bool pe = false;
    // 0x40 bytes are needed for the four-byte header offset at 0x3C. The comparison also turns
    // away a failed read, where n is -1.
    if (n >= 0x40 && head[0] == 'M' && head[1] == 'Z') {
        uint32_t at;
        std::memcpy(&at, head + 0x3C, 4);
        // An offset beyond the end of the file makes pread return fewer than four bytes, which
        // counts as not PE.
        pe = pread(fd, signature, 4, off_t(at)) == 4 && std::memcmp(signature, "PE\0\0", 4) == 0;
    }
    return pe;
}

namespace {

// Why a mapped image cannot run, or "" when it can.
std::string ExecutionRefusal(const Image& image) {
    const Headers& h = image.Header;
    if (!(h.Characteristics & kFileDll)) return "it is not a DLL";
    // An entry point of 0 is a DLL without one; any other must be code.
    if (h.EntryPoint == 0) return {};
    // The section's end is exclusive: with code at 0x1000 and a size of 0x500, entry 0x14ff is
    // accepted and 0x1500 refused.
    for (const Section& s : h.Sections)
        if (s.Characteristics & kSectionExecute && h.EntryPoint >= s.VirtualAddress &&
            h.EntryPoint - s.VirtualAddress < s.VirtualSize)
            return {};
    char why[96];
    std::snprintf(why, sizeof why, "its entry point 0x%x lies outside every executable section", h.EntryPoint);
    return why;
}

}  // namespace

void ReportRefusal(const std::string& hostPath, const std::string& reason) {
    std::fprintf(stderr, "%s: not a valid image: %s.\n", FileName(hostPath), reason.c_str());
}

uint32_t LoadImage(const std::string& hostPath, std::unique_ptr<Image>& out) {
    std::unique_ptr<Image> image;
    std::string reason;
    if (uint32_t error = MapImageFile(hostPath, false, image, &reason)) {
        ReportRefusal(hostPath, reason);
        return error;
    }
    reason = ExecutionRefusal(*image);
    if (!reason.empty()) {
        ReportRefusal(hostPath, reason);
        return ERROR_BAD_EXE_FORMAT;
    }
    // On the list only while its imports are bound. Loads nested inside BindImports push and pop
    // their own images above this one, and the pop must come before the error return, or the list
    // would keep a pointer to a destroyed image.
    ImagesInProgress().push_back(image.get());
    const uint32_t bound = BindImports(*image);
    ImagesInProgress().pop_back();
    if (uint32_t error = bound) {
        ReleaseDependencies(*image);
        return error;
    }
    // Only recorded here: the load still succeeds, and Attach refuses the image because of it.
    image->ManifestError = qvp::ModuleManifestError(image->Resources, image->Base);
    // Comes after BindImports because both it and SetUpTls write into the image, which must happen
    // before sections get their final protection.
    if (!SetUpTls(*image) || !ProtectSections(*image)) {
        ReportRefusal(hostPath, "its TLS directory is not sound, or a section cannot be given its protection");
        ReleaseDependencies(*image);
        ReleaseTls(*image);
        return ERROR_BAD_EXE_FORMAT;
    }
    // Reached only on full success; on the failures above, the caller's pointer is left as it was.
    out = std::move(image);
    return 0;
}

std::atomic<bool> runNoImageCode{false};

void RunNoImageCode(bool on) {
    runNoImageCode = on;
}

bool Attach(Image& image, HMODULE handle) {
    if (uint32_t error = image.ManifestError) {
        // The image is not in the running list yet, so StopThreads sends no notification and the
        // null handle goes unused. Only the TLS index and the dependencies are released.
        Detach(image, nullptr);
        // Set after Detach, whose FreeLibrary calls may change the last error.
        SetLastError(error);
        return false;
    }
    // Not running, it gets no notification, now or at its detach.
    if (runNoImageCode.load()) return true;
    // Must precede Notify: it gives the listed threads their TLS blocks, which the callbacks and
    // entry point may use, and puts the image in the running list that Detach checks.
    if (uint32_t error = StartThreads(image, handle)) {
        Detach(image, nullptr);
        SetLastError(error);
        return false;
    }
    InstallFaultHandler();
    // Done before any image code runs, so that a fault in a TLS callback or in the entry point is
    // already reported with its offset.
    AddFaultRange(image);
    WritableRoots(image, true);
    if (std::getenv("QUVARO_PRINT_IMAGE_BASE") != nullptr)
        std::fprintf(stderr, "%s: image base %p\n", FileName(image.HostPath), static_cast<void*>(image.Base));
#ifdef QV_LSAN_ROOTS
    // What the image's runtime sets up at its start (the C++ runtime's
    // emergency exception pool) is never given back, on Windows neither:
    // it is not this process's leak to report.
    __lsan_disable();
#endif
    BOOL attached = Notify(image, handle, DLL_PROCESS_ATTACH);
#ifdef QV_LSAN_ROOTS
    __lsan_enable();
#endif
    if (!attached) {
        // The image is running by now, so with its real handle it receives DLL_PROCESS_DETACH
        // before its resources go.
        Detach(image, handle);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return false;
    }
    return true;
}

void Detach(Image& image, HMODULE handle) {
    // Comes first because the detach code may still use TLS blocks and imported functions. A true
    // result means the image was running, so roots and range are removed only where Attach had
    // added them.
    if (StopThreads(image, handle)) {
        WritableRoots(image, false);
        RemoveFaultRange(image);
    }
    ReleaseTls(image);
    ReleaseDependencies(image);
}

FARPROC Export(Image& image, LPCSTR name) {
    std::string forwarder;
    // A pointer value below 0x10000 is an ordinal, not a name.
    bool byOrdinal = IS_INTRESOURCE(name);
    void* address = FindExport(image, byOrdinal ? nullptr : name, byOrdinal ? uint32_t(uintptr_t(name)) : 0, &forwarder);
    if (address == nullptr && !forwarder.empty()) address = Forward(image, forwarder).Address;
    // Also replaces any error that following a forwarder left behind, so callers see one code for
    // a missing export.
    if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
}

std::string UnreadableImageRange(const void* address, size_t size) {
    auto a = reinterpret_cast<uintptr_t>(address);
    for (FaultRange& range : faultRanges) {
        uintptr_t base = range.Base.load();
        const Image* image = range.Owner.load();
        if (base == 0 || image == nullptr || a < base || a - base >= range.Size.load()) continue;
        // last is inclusive, and an empty range counts as one byte. Offset 0xff0 with size 0x10
        // gives 0xfff and does not touch a section at 0x1000.
        uint64_t first = a - base, last = first + (size == 0 ? 0 : size - 1);
        for (const Section& s : image->Header.Sections) {
            // Protection works on whole pages, so the size is rounded up: 0x1234 bytes at 0x3000
            // become 0x2000 and end at 0x5000.
            uint64_t end = uint64_t(s.VirtualAddress) + ((uint64_t(s.VirtualSize) + 4095) & ~uint64_t(4095));
            bool overlaps = first < end && last >= s.VirtualAddress;
            // Any one of the three access flags makes a section count as readable here.
            if (!overlaps || (s.Characteristics & (kSectionRead | kSectionWrite | kSectionExecute))) continue;
            char line[256];
            std::snprintf(line, sizeof line, "%s: image offset 0x%llx: section %s has no read access",
                          FileName(image->HostPath), static_cast<unsigned long long>(first), s.Name.c_str());
            return line;
        }
    }
    return {};
}

// Covers the whole mapping, headers and gaps between sections included, but only for images whose
// attach registered a range.
bool IsImageAddress(const void* address) {
    auto a = reinterpret_cast<uintptr_t>(address);
    for (FaultRange& range : faultRanges) {
        uintptr_t base = range.Base.load();
        if (base != 0 && a >= base && a - base < range.Size.load()) return true;
    }
    return false;
}

bool HasTls(const Image& image) {
    return image.Header.Directories[kTls].Size != 0;
}

}  // namespace qvp::pe
