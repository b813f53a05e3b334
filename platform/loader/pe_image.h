// A PE32+ image mapped into the process: sections at their RVAs with their
// protections, base relocations applied, its export directory and its TLS
// directory. Binding the imports and running code are the loader's part
// (pe_loader.cpp). Inside the platform library.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/loader/pe_format.h"

namespace qvp::pe {

// The export directory as read at load: GetProcAddress and fault reports
// never read the image's own export section again.
struct ExportTable {
    struct Name {
        std::string Text;
        uint32_t Index;  // into Functions
    };
    uint32_t OrdinalBase = 0;
    std::vector<uint32_t> Functions;  // RVAs by index; 0 for none
    std::vector<Name> Names;          // sorted by Text
    std::vector<std::pair<uint32_t, std::string>> Forwarders;  // by index: "DLL.Name" or "DLL.#7"
};

// What the load configuration (IMAGE_LOAD_CONFIG_DIRECTORY64) says, read at
// load as far as the structure's own Size reaches, its addresses checked to
// lie inside the image and kept as RVAs.
struct LoadConfigInfo {
    bool HasCookie = false, HasCheckPointer = false, HasDispatchPointer = false;
    uint32_t CookieRva = 0, CheckPointerRva = 0, DispatchPointerRva = 0;
    // GUARD_CF and a function table: the check and dispatch are the
    // stand-in's, and only these targets inside the image are valid.
    bool Guarded = false;
    std::vector<uint32_t> GuardTargets;  // sorted; suppressed entries left out
};

struct Image {
    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();

    uint8_t* Base = nullptr;
    size_t Size = 0;  // SizeOfImage, rounded to pages
    Headers Header;
    std::string HostPath;
    bool DataOnly = false;  // mapped for its resources: nothing bound or run
    std::vector<ResourceEntry> Resources;
    bool ResourcesValid = false;
    // What the loader reads once the sections have their protections is read
    // while the mapping is still writable: a section that its own
    // characteristics make unreadable is never read by the loader.
    ExportTable Exports;
    std::vector<uintptr_t> TlsCallbackList;  // relocated addresses
    std::vector<uint8_t> TlsTemplateCopy;    // the relocated template
    uint32_t ManifestError = 0;              // of manifest resource 2: 0, or why a context cannot be made
    LoadConfigInfo LoadConfig;

    // Set by the loader: what the image holds while it is loaded.
    std::vector<void*> Dependencies;  // HMODULEs its imports loaded
    int TlsIndex = -1;
    long ThreadNotifications = 0;  // DLL_THREAD_ATTACH and _DETACH delivered
    bool ThreadCallsDisabled = false;  // by DisableThreadLibraryCalls: none delivered
    size_t TlsTemplateSize = 0, TlsZeroFill = 0;
    const uint8_t* TlsTemplate = nullptr;

    template <class T>
    T* At(uint32_t rva) const {
        return reinterpret_cast<T*>(Base + rva);
    }
    bool Has(uint64_t rva, uint64_t length) const { return rva <= Size && length <= Size - rva; }
    // Unaligned little-endian reads and writes at an RVA the caller checked.
    template <class T>
    T Read(uint64_t rva) const {
        T value;
        std::memcpy(&value, Base + rva, sizeof value);
        return value;
    }
    template <class T>
    void Write(uint64_t rva, T value) {
        std::memcpy(Base + rva, &value, sizeof value);
    }
    bool Contains(const void* address) const {
        auto a = reinterpret_cast<uintptr_t>(address), b = reinterpret_cast<uintptr_t>(Base);
        return a >= b && a - b < Size;
    }
};

// Reads the file and maps it: headers, sections, relocations (also for a
// data-only mapping, which keeps everything read-only), then reads the
// resource directory and, unless data-only, the export, TLS and load
// configuration directories. 0 or the Win32 error: ERROR_BAD_EXE_FORMAT for
// a file that is not a sound PE32+ x86-64 image (a load configuration
// whose directory, Size or addresses run outside the image among them;
// why in `reason` when given), ERROR_NOT_ENOUGH_MEMORY when it cannot be
// mapped.
uint32_t MapImageFile(const std::string& hostPath, bool dataOnly, std::unique_ptr<Image>& image,
                      std::string* reason = nullptr);
// The same for a file's bytes already in memory.
uint32_t MapImageBytes(const uint8_t* data, size_t size, bool dataOnly, std::unique_ptr<Image>& image,
                       std::string* reason = nullptr);

// Gives every section its protection (headers read-only; a data-only image
// read-only throughout). False when the system refuses one.
bool ProtectSections(Image& image);

// An export by name or by ordinal (`name` null), from the table read at
// load. The address, or nullptr; `forwarder` receives "DLL.Name" / "DLL.#7"
// when the export forwards.
void* FindExport(const Image& image, const char* name, uint32_t ordinal, std::string* forwarder);

// The exported function with the highest RVA at or below `rva` ("" if none),
// and its RVA, for fault reports. No allocation: safe in a signal handler.
const char* NearestExport(const Image& image, uint32_t rva, uint32_t& exportRva);

// The TLS callbacks' addresses, as read at load.
const std::vector<uintptr_t>& TlsCallbacks(const Image& image);

}  // namespace qvp::pe
