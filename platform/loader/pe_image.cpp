// Mapping a PE32+ image: sections, base relocations, exports, TLS and load
// configuration directories.
#include "platform/loader/pe_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/win32/base.h"

namespace qvp::pe {
namespace {

// Builds an Image in memory from a file's bytes and answers lookups on it. MapImageBytes parses
// the headers, maps writable memory, copies the sections in and relocates them; only then does it
// read resources, exports and TLS data, because TLS fields are absolute addresses that relocation
// corrects. The mapping stays writable and not executable until the separate call of
// ProtectSections, which therefore has to come before any code of the image runs. FindExport and
// NearestExport use the tables collected while mapping, not the export directory itself.
constexpr size_t kPageSize = 4096;
constexpr uint16_t kRelocAbsolute = 0, kRelocHigh = 1, kRelocLow = 2, kRelocHighLow = 3, kRelocHighAdj = 4,
                   kRelocDir64 = 10;

// Rounds up to whole pages: 0x1234 becomes 0x2000, and 0x1000 stays.
size_t PageRound(size_t n) {
    return (n + kPageSize - 1) & ~(kPageSize - 1);
}

// Anywhere, on the 64 KiB allocation granularity of Windows: an image's
// base is always a multiple of it, which HIGH and HIGHADJ relocations rely on.
void* MapAligned(size_t size) {
    constexpr size_t kGranularity = 0x10000;
    // The extra 64 KiB guarantee an aligned start with size bytes behind it; what is left on both
    // sides is given back. If the area starts 0x3000 past a boundary, 0xD000 bytes go in front and
    // 0x3000 behind. The size must be a multiple of the page, or the tail would not start on one.
    void* area = mmap(nullptr, size + kGranularity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return MAP_FAILED;
    auto start = reinterpret_cast<uintptr_t>(area);
    uintptr_t aligned = (start + kGranularity - 1) & ~uintptr_t(kGranularity - 1);
    if (aligned > start) munmap(area, aligned - start);
    size_t tail = start + size + kGranularity - (aligned + size);
    if (tail != 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    return reinterpret_cast<void*>(aligned);
}

// Reads the whole file, up to 1 GiB, or fails. An interrupted read is tried again, but an end of
// file before the size fstat gave is a failure, so bytes never pass as complete when the file
// shrank meanwhile. An empty file succeeds here and is refused by ParseHeaders.
bool ReadFile(const std::string& hostPath, std::vector<uint8_t>& bytes) {
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && info.st_size >= 0 && uint64_t(info.st_size) <= (1u << 30);
    if (ok) {
        bytes.resize(size_t(info.st_size));
        size_t done = 0;
        while (ok && done < bytes.size()) {
            ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += size_t(n);
        }
    }
    close(fd);
    return ok;
}

// Windows applies these base relocation types to an x86-64 image; every
// other type is refused, wherever the image lands, so that a load does not
// depend on the address it gets. The table is walked also at the preferred
// base, where nothing changes.
bool Relocate(Image& image, int64_t delta, std::string* reason) {
    auto refuse = [reason](std::string why) {
        if (reason != nullptr) *reason = std::move(why);
        return false;
    };
    const DataDirectory& d = image.Header.Directories[kBaseReloc];
    if (d.Size == 0) {
        // An image with no table that does not say its relocations were stripped is taken to need
        // none, and may move.
        if (delta == 0 || !(image.Header.Characteristics & kFileRelocsStripped)) return true;
        return refuse("its relocations are stripped and its preferred base is taken");
    }
    // Both bases are multiples of 64 KiB, so the low 16 bits of the delta are 0. HIGH can
    // therefore add the upper half alone, as no carry can come from below.
    const uint32_t low = uint32_t(uint64_t(delta));
    // The sum cannot wrap: ParseHeaders kept the directory inside an image of at most 1 GiB.
    uint32_t at = d.Rva, end = d.Rva + d.Size;
    while (at < end) {
        if (end - at < 8) return refuse("its base relocation table ends inside a block header");
        uint32_t page = image.Read<uint32_t>(at);
        uint32_t blockSize = image.Read<uint32_t>(at + 4);
        // A size of at least 8 also makes the outer loop advance; a size of 0 would keep it on the
        // same block for ever. An even size leaves no half entry at the end.
        if (blockSize < 8 || blockSize > end - at || blockSize % 2 != 0)
            return refuse("a base relocation block has an unsound size");
        for (uint32_t i = 8; i < blockSize; i += 2) {
            uint16_t entry = image.Read<uint16_t>(at + i);
            // The top 4 bits are the type, the low 12 the offset in the page: 0xA123 on page
            // 0x2000 is type 10 at 0x2123.
            uint16_t type = entry >> 12;
            uint64_t target = uint64_t(page) + (entry & 0x0FFF);
            auto where = [&](const char* what) {
                char line[160];
                std::snprintf(line, sizeof line, "a base relocation of type %u at RVA 0x%llx, %s", unsigned(type),
                              static_cast<unsigned long long>(target), what);
                return std::string(line);
            };
            // Entries of this type only pad a block, so their target is not checked.
            if (type == kRelocAbsolute) continue;
            if (type > kRelocHighAdj && type != kRelocDir64) return refuse(where("a type the loader does not apply"));
            size_t width = type == kRelocDir64 ? 8 : type == kRelocHighLow ? 4 : 2;
            if (!image.Has(target, width)) return refuse(where("outside the image"));
            switch (type) {
                case kRelocHigh:
                    image.Write<uint16_t>(target, uint16_t(image.Read<uint16_t>(target) + (low >> 16)));
                    break;
                case kRelocLow:
                    image.Write<uint16_t>(target, uint16_t(image.Read<uint16_t>(target) + (low & 0xFFFF)));
                    break;
                case kRelocHighLow:
                    image.Write<uint32_t>(target, image.Read<uint32_t>(target) + low);
                    break;
                case kRelocHighAdj: {
                    // The next slot holds the low half of the 32-bit value
                    // whose high half is at the target.
                    if (i + 2 >= blockSize) return refuse(where("without the slot that follows it"));
                    // Consumes the following slot, so that the loop does not take it for an entry
                    // of its own.
                    i += 2;
                    uint32_t value = uint32_t(image.Read<uint16_t>(target)) << 16;
                    value += uint32_t(int32_t(int16_t(image.Read<uint16_t>(at + i))));
                    // The low half is signed, and adding 0x8000 rounds the high half to match.
                    // With 0x1235 at the target, 0xF000 in the slot and a delta of 0x10000000, the
                    // value goes from 0x1234F000 to 0x22357000, and 0x2235 is stored; 0x22350000 -
                    // 0x1000 is the moved address 0x2234F000.
                    value += low + 0x8000;
                    image.Write<uint16_t>(target, uint16_t(value >> 16));
                    break;
                }
                // Only DIR64 gets here, the other types having been handled or refused above.
                default:
                    image.Write<uint64_t>(target, image.Read<uint64_t>(target) + uint64_t(delta));
            }
        }
        at += blockSize;
    }
    return true;
}

// Exports, TLS callbacks and the TLS template, read while the mapping is
// writable. False when the export directory is not sound.
constexpr uint32_t kMaxExports = 65536;  // ordinals and the name-ordinal table are 16-bit

bool ReadExports(Image& image, std::string* reason) {
    ExportTable& table = image.Exports;
    const DataDirectory& d = image.Header.Directories[kExport];
    // No export directory, or one too short for its 40 fixed bytes, leaves the tables empty and is
    // no error.
    if (d.Size < 40 || !image.Has(d.Rva, 40)) return true;
    const uint8_t* dir = image.Base + d.Rva;
    uint32_t base, functions, names, functionTable, nameTable, ordinalTable;
    std::memcpy(&base, dir + 16, 4);
    std::memcpy(&functions, dir + 20, 4);
    std::memcpy(&names, dir + 24, 4);
    std::memcpy(&functionTable, dir + 28, 4);
    std::memcpy(&nameTable, dir + 32, 4);
    std::memcpy(&ordinalTable, dir + 36, 4);
    // The products are taken in 64 bits, since a count near 2^32 times 4 would wrap and pass as
    // small.
    if (!image.Has(functionTable, uint64_t(functions) * 4) || !image.Has(nameTable, uint64_t(names) * 4) ||
        !image.Has(ordinalTable, uint64_t(names) * 2)) {
        if (reason != nullptr) *reason = "its export directory's tables lie outside the image";
        return false;
    }
    if (functions > kMaxExports || names > kMaxExports) {
        if (reason != nullptr) *reason = "its export directory lists more than 65,536 functions or names";
        return false;
    }
    table.OrdinalBase = base;
    table.Functions.resize(functions);
    for (uint32_t i = 0; i < functions; ++i) {
        uint32_t rva = image.Read<uint32_t>(functionTable + uint64_t(i) * 4);
        // An address outside the image becomes 0, the mark for a slot without an address.
        if (rva >= image.Size) rva = 0;
        table.Functions[i] = rva;
        if (rva != 0 && rva >= d.Rva && rva - d.Rva < d.Size) {
            // A forwarder: "DLL.Name" inside the export directory.
            const char* text = image.At<const char>(rva);
            size_t length = strnlen(text, d.Rva + d.Size - rva);
            if (length < d.Rva + d.Size - rva) table.Forwarders.emplace_back(i, std::string(text, length));
            // With 0 here, FindExport does not hand out the address of the text as if it were
            // code, and looks among the forwarders instead. A text that does not end inside the
            // directory is dropped, and the slot stays empty.
            table.Functions[i] = 0;
        }
    }
    table.Names.reserve(names);
    for (uint32_t i = 0; i < names; ++i) {
        uint32_t nameRva = image.Read<uint32_t>(nameTable + uint64_t(i) * 4);
        uint16_t index = image.Read<uint16_t>(ordinalTable + uint64_t(i) * 2);
        // Unsound names are skipped one by one without failing the load. The test of the index is
        // also what lets NearestExport index Functions with it unchecked.
        if (nameRva == 0 || nameRva >= image.Size || index >= functions) continue;
        const char* text = image.At<const char>(nameRva);
        size_t length = strnlen(text, image.Size - nameRva);
        if (length == image.Size - nameRva) continue;
        table.Names.push_back({std::string(text, length), index});
    }
    // Stable: of two equal names, the first in the image's table is found.
    std::stable_sort(table.Names.begin(), table.Names.end(),
                     [](const ExportTable::Name& a, const ExportTable::Name& b) { return a.Text < b.Text; });
    return true;
}

// The directory holds addresses, not RVAs, so this must run after Relocate and compares them with
// the real base. Anything that does not lie in the image is left out without an error.
void ReadTls(Image& image) {
    const DataDirectory& d = image.Header.Directories[kTls];
    if (d.Size < 40 || !image.Has(d.Rva, 40)) return;
    uint64_t start, end, list;
    std::memcpy(&start, image.Base + d.Rva, 8);
    std::memcpy(&end, image.Base + d.Rva + 8, 8);
    std::memcpy(&list, image.Base + d.Rva + 24, 8);
    auto base = reinterpret_cast<uintptr_t>(image.Base);
    if (start >= base && end >= start && end - base <= image.Size)
        image.TlsTemplateCopy.assign(reinterpret_cast<const uint8_t*>(start), reinterpret_cast<const uint8_t*>(end));
    auto& callbacks = image.TlsCallbackList;
    // The list ends at a null entry, at one pointing outside the image, or where the next 8 bytes
    // would leave the mapping. The limit below stops a list without an end after 1025 callbacks.
    while (list != 0 && list >= base && list - base + 8 <= image.Size) {
        uint64_t callback;
        std::memcpy(&callback, reinterpret_cast<const void*>(list), 8);
        if (callback == 0) break;
        if (callback < base || callback - base >= image.Size) break;  // not code of this image
        callbacks.push_back(uintptr_t(callback));
        list += 8;
        if (callbacks.size() > 1024) break;
    }
}

// The load configuration, IMAGE_LOAD_CONFIG_DIRECTORY64 as the PE format
// gives it for x64, read after the relocations (its addresses are VAs).
// Older, shorter structures are sound: a field beyond the structure's own
// Size is not read. The directory, the structure and every address it
// gives must lie inside the image (the loader writes through them), else
// the image is refused.
constexpr uint32_t kConfigSecurityCookie = 88, kConfigCheckPointer = 112, kConfigDispatchPointer = 120,
                   kConfigFunctionTable = 128, kConfigFunctionCount = 136, kConfigGuardFlags = 144;
constexpr uint32_t kGuardTableStrideShift = 28;  // IMAGE_GUARD_CF_FUNCTION_TABLE_SIZE_MASK: flag bytes per entry
constexpr uint8_t kGuardFidSuppressed = 0x01;    // IMAGE_GUARD_FLAG_FID_SUPPRESSED: not a valid target

bool ReadLoadConfig(Image& image, std::string* reason) {
    auto refuse = [reason](const char* why) {
        if (reason != nullptr) *reason = why;
        return false;
    };
    const DataDirectory& d = image.Header.Directories[kLoadConfig];
    if (d.Size == 0) return true;
    // ParseHeaders checked the directory against the image.
    if (d.Size < 4) return refuse("its load configuration directory is too small to hold its Size");
    const uint64_t limit = image.Header.SizeOfImage;
    const uint32_t size = image.Read<uint32_t>(d.Rva);
    if (uint64_t(d.Rva) + size > limit) return refuse("its load configuration's Size runs past the image");
    auto field = [&](uint32_t offset, uint32_t width) -> uint64_t {
        if (uint64_t(offset) + width > size) return 0;
        return width == 8 ? image.Read<uint64_t>(d.Rva + offset) : image.Read<uint32_t>(d.Rva + offset);
    };
    const auto base = reinterpret_cast<uintptr_t>(image.Base);
    // The RVA of an address with `length` bytes inside the image, or false.
    auto inside = [&](uint64_t address, uint64_t length, uint32_t& rva) {
        if (address < base || address - base > limit || length > limit - (address - base)) return false;
        rva = uint32_t(address - base);
        return true;
    };
    LoadConfigInfo& config = image.LoadConfig;
    if (uint64_t cookie = field(kConfigSecurityCookie, 8)) {
        if (!inside(cookie, 8, config.CookieRva))
            return refuse("its load configuration's SecurityCookie lies outside the image");
        config.HasCookie = true;
    }
    if (uint64_t check = field(kConfigCheckPointer, 8)) {
        if (!inside(check, 8, config.CheckPointerRva))
            return refuse("its load configuration's GuardCFCheckFunctionPointer lies outside the image");
        config.HasCheckPointer = true;
    }
    if (uint64_t dispatch = field(kConfigDispatchPointer, 8)) {
        if (!inside(dispatch, 8, config.DispatchPointerRva))
            return refuse("its load configuration's GuardCFDispatchFunctionPointer lies outside the image");
        config.HasDispatchPointer = true;
    }
    const uint64_t table = field(kConfigFunctionTable, 8), count = field(kConfigFunctionCount, 8);
    const uint32_t flags = uint32_t(field(kConfigGuardFlags, 4));
    const uint32_t stride = 4 + (flags >> kGuardTableStrideShift);
    uint32_t tableRva = 0;
    if ((table != 0 || count != 0) && (count > limit / stride || !inside(table, count * stride, tableRva)))
        return refuse("its load configuration's GuardCFFunctionTable lies outside the image");
    config.Guarded = (image.Header.DllCharacteristics & kDllGuardCf) != 0 && table != 0;
    if (!config.Guarded) return true;
    // Windows marks each entry valid in its bitmap, whatever their order:
    // the copy is sorted for the lookups.
    config.GuardTargets.reserve(size_t(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = tableRva + i * stride;
        if (stride > 4 && image.Read<uint8_t>(entry + 4) & kGuardFidSuppressed) continue;
        config.GuardTargets.push_back(image.Read<uint32_t>(entry));
    }
    std::sort(config.GuardTargets.begin(), config.GuardTargets.end());
    return true;
}

// Write and execute each bring read with them, so a section marked only executable is mapped
// readable too. One with none of the three flags gets no access at all.
int ProtectionOf(uint32_t characteristics) {
    int protection = PROT_NONE;
    if (characteristics & kSectionRead) protection |= PROT_READ;
    if (characteristics & kSectionWrite) protection |= PROT_READ | PROT_WRITE;
    if (characteristics & kSectionExecute) protection |= PROT_READ | PROT_EXEC;
    return protection;
}

}  // namespace

// Image owns its mapping, so the early returns of MapImageBytes release it too. Base is still null
// when nothing was mapped.
Image::~Image() {
    if (Base != nullptr) munmap(Base, Size);
}

uint32_t MapImageFile(const std::string& hostPath, bool dataOnly, std::unique_ptr<Image>& out, std::string* reason) {
    out.reset();
    std::vector<uint8_t> file;
    if (!ReadFile(hostPath, file)) {
        if (reason != nullptr) *reason = "the file cannot be read";
        return ERROR_BAD_FORMAT;
    }
    // MapImageBytes copies what it needs into the mapping, so the file buffer may go when this
    // returns.
    uint32_t error = MapImageBytes(file.data(), file.size(), dataOnly, out, reason);
    if (out) out->HostPath = hostPath;
    return error;
}

uint32_t MapImageBytes(const uint8_t* data, size_t size, bool dataOnly, std::unique_ptr<Image>& out,
                       std::string* reason) {
    out.reset();
    auto image = std::make_unique<Image>();
    image->DataOnly = dataOnly;
    if (uint32_t error = ParseHeaders(data, size, image->Header, reason)) return error;
    const Headers& h = image->Header;
    image->Size = PageRound(h.SizeOfImage);
    // The preferred base when it is free, anywhere else otherwise.
    void* base = mmap(reinterpret_cast<void*>(h.ImageBase), image->Size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (base != MAP_FAILED && base != reinterpret_cast<void*>(h.ImageBase)) {
        munmap(base, image->Size);  // an older kernel took the address as a hint only
        base = MAP_FAILED;
    }
    if (base == MAP_FAILED) base = MapAligned(image->Size);
    if (base == MAP_FAILED) {
        if (reason != nullptr) *reason = "no room to map it";
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    image->Base = static_cast<uint8_t*>(base);
    // The pages that receive the file's bytes are made a run at a time
    // rather than one fault each; runs join across gaps of up to 64 KiB.
    size_t runStart = 0, runEnd = PageRound(h.SizeOfHeaders);
    for (const Section& s : h.Sections) {
        if (s.RawSize == 0) continue;
        if (s.VirtualAddress > runEnd + 0x10000) {
            madvise(image->Base + runStart, runEnd - runStart, MADV_POPULATE_WRITE);
            runStart = s.VirtualAddress;
        }
        runEnd = s.VirtualAddress + PageRound(s.RawSize);
    }
    madvise(image->Base + runStart, runEnd - runStart, MADV_POPULATE_WRITE);
    std::memcpy(image->Base, data, h.SizeOfHeaders);
    for (const Section& s : h.Sections)
        if (s.RawSize != 0) std::memcpy(image->Base + s.VirtualAddress, data + s.RawOffset, s.RawSize);
    int64_t delta = int64_t(reinterpret_cast<uintptr_t>(base) - h.ImageBase);
    if (!Relocate(*image, delta, reason)) return ERROR_BAD_EXE_FORMAT;
    image->ResourcesValid =
        ParseResourceDirectory(image->Base, image->Size, h.Directories[kResource], image->Resources);
    if (!dataOnly) {
        if (!ReadExports(*image, reason) || !ReadLoadConfig(*image, reason)) return ERROR_BAD_EXE_FORMAT;
        ReadTls(*image);
    }
    out = std::move(image);
    return 0;
}

namespace {
// The image is mapped readable and writable: a run that stays so needs no call.
bool Protect(Image& image, size_t start, size_t end, int protection) {
    if (protection == (PROT_READ | PROT_WRITE)) return true;
    return mprotect(image.Base + start, end - start, protection) == 0;
}
}  // namespace

// Sets the final protections and must come after everything that writes to the image. After a
// false return some runs may already have changed.
bool ProtectSections(Image& image) {
    if (image.DataOnly) return mprotect(image.Base, image.Size, PROT_READ) == 0;
    // Neighbours of one protection share one call: each call splits the
    // mapping, which costs at the call and again at the unmapping.
    size_t runStart = 0, runEnd = PageRound(image.Header.SizeOfHeaders);
    int runProtection = PROT_READ;
    for (const Section& s : image.Header.Sections) {
        int protection = ProtectionOf(s.Characteristics);
        // Sections start on multiples of at least a page and do not overlap, so rounding the end
        // up never reaches into the next one.
        size_t start = s.VirtualAddress, end = start + PageRound(s.VirtualSize);
        if (start == runEnd && protection == runProtection) {
            runEnd = end;
            continue;
        }
        if (!Protect(image, runStart, runEnd, runProtection)) return false;
        runStart = start, runEnd = end, runProtection = protection;
    }
    // The loop applies a run only when the next one begins, so the last is still pending.
    return Protect(image, runStart, runEnd, runProtection);
}

// Looks up by name when one is given, otherwise by ordinal: with a base of 5, ordinal 7 is index
// 2. For a forwarded export it returns null and puts the target text in forwarder, which is left
// alone in all other cases, so a caller must clear it first to tell the two apart.
void* FindExport(const Image& image, const char* name, uint32_t ordinal, std::string* forwarder) {
    const ExportTable& table = image.Exports;
    // Stands for "not found": Functions has at most 65,536 slots, so the size test below turns it
    // into null.
    uint32_t index = UINT32_MAX;
    if (name != nullptr) {
        // The binary search relies on the order ReadExports sorted the names into.
        auto found = std::lower_bound(table.Names.begin(), table.Names.end(), name,
                                      [](const ExportTable::Name& n, const char* text) { return n.Text < text; });
        if (found != table.Names.end() && found->Text == name) index = found->Index;
    } else if (ordinal >= table.OrdinalBase) {
        index = ordinal - table.OrdinalBase;
    }
    if (index >= table.Functions.size()) return nullptr;
    if (uint32_t rva = table.Functions[index]; rva != 0) return image.Base + rva;
    for (const auto& [at, text] : table.Forwarders)
        if (at == index && forwarder != nullptr) forwarder->assign(text);
    return nullptr;
}

// Finds the named export with the highest address not above rva: with exports at 0x1000 and
// 0x1400, 0x1450 gives the second. Of several names for one address the last in sorted order wins.
// Without a match the name is empty and exportRva 0. The returned text may belong to the image's
// own table and must not outlive it.
const char* NearestExport(const Image& image, uint32_t rva, uint32_t& exportRva) {
    exportRva = 0;
    const char* best = "";
    for (const ExportTable::Name& n : image.Exports.Names) {
        uint32_t candidate = image.Exports.Functions[n.Index];
        if (candidate != 0 && candidate <= rva && candidate >= exportRva) {
            exportRva = candidate;
            best = n.Text.c_str();
        }
    }
    return best;
}

const std::vector<uintptr_t>& TlsCallbacks(const Image& image) {
    return image.TlsCallbackList;
}

}  // namespace qvp::pe
