// Mapping a PE32+ image: sections, base relocations, exports, TLS directory.
#include "platform/loader/pe_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/base.h"

namespace qvp::pe {
namespace {

constexpr size_t kPageSize = 4096;
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocDir64 = 10;

size_t PageRound(size_t n) {
    return (n + kPageSize - 1) & ~(kPageSize - 1);
}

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

bool Relocate(Image& image, int64_t delta) {
    const DataDirectory& d = image.Header.Directories[kBaseReloc];
    if (d.Size == 0) return delta == 0 || !(image.Header.Characteristics & kFileRelocsStripped);
    uint32_t at = d.Rva, end = d.Rva + d.Size;
    while (at < end) {
        if (end - at < 8) return false;
        uint32_t page = image.Read<uint32_t>(at);
        uint32_t blockSize = image.Read<uint32_t>(at + 4);
        if (blockSize < 8 || blockSize > end - at || blockSize % 2 != 0) return false;
        for (uint32_t i = 8; i < blockSize; i += 2) {
            uint16_t entry = image.Read<uint16_t>(at + i);
            uint16_t type = entry >> 12;
            uint64_t target = uint64_t(page) + (entry & 0x0FFF);
            if (type == kRelocAbsolute) continue;
            if (type != kRelocDir64 || !image.Has(target, 8)) return false;
            image.Write<uint64_t>(target, image.Read<uint64_t>(target) + uint64_t(delta));
        }
        at += blockSize;
    }
    return true;
}

int ProtectionOf(uint32_t characteristics) {
    int protection = PROT_NONE;
    if (characteristics & kSectionRead) protection |= PROT_READ;
    if (characteristics & kSectionWrite) protection |= PROT_READ | PROT_WRITE;
    if (characteristics & kSectionExecute) protection |= PROT_READ | PROT_EXEC;
    return protection;
}

}  // namespace

Image::~Image() {
    if (Base != nullptr) munmap(Base, Size);
}

uint32_t MapImageFile(const std::string& hostPath, bool dataOnly, std::unique_ptr<Image>& out) {
    out.reset();
    std::vector<uint8_t> file;
    if (!ReadFile(hostPath, file)) return ERROR_BAD_FORMAT;
    uint32_t error = MapImageBytes(file.data(), file.size(), dataOnly, out);
    if (out) out->HostPath = hostPath;
    return error;
}

uint32_t MapImageBytes(const uint8_t* data, size_t size, bool dataOnly, std::unique_ptr<Image>& out) {
    out.reset();
    auto image = std::make_unique<Image>();
    image->DataOnly = dataOnly;
    if (uint32_t error = ParseHeaders(data, size, image->Header)) return error;
    const Headers& h = image->Header;
    image->Size = PageRound(h.SizeOfImage);
    // The preferred base when it is free, anywhere else otherwise.
    void* base = mmap(reinterpret_cast<void*>(h.ImageBase), image->Size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (base != MAP_FAILED && base != reinterpret_cast<void*>(h.ImageBase)) {
        munmap(base, image->Size);  // an older kernel took the address as a hint only
        base = MAP_FAILED;
    }
    if (base == MAP_FAILED)
        base = mmap(nullptr, image->Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    image->Base = static_cast<uint8_t*>(base);
    std::memcpy(image->Base, data, h.SizeOfHeaders);
    for (const Section& s : h.Sections)
        if (s.RawSize != 0) std::memcpy(image->Base + s.VirtualAddress, data + s.RawOffset, s.RawSize);
    int64_t delta = int64_t(reinterpret_cast<uintptr_t>(base) - h.ImageBase);
    if (!Relocate(*image, delta)) return ERROR_BAD_EXE_FORMAT;
    image->ResourcesValid =
        ParseResourceDirectory(image->Base, image->Size, h.Directories[kResource], image->Resources);
    out = std::move(image);
    return 0;
}

bool ProtectSections(Image& image) {
    if (image.DataOnly) return mprotect(image.Base, image.Size, PROT_READ) == 0;
    if (mprotect(image.Base, PageRound(image.Header.SizeOfHeaders), PROT_READ) != 0) return false;
    for (const Section& s : image.Header.Sections) {
        if (mprotect(image.Base + s.VirtualAddress, PageRound(s.VirtualSize), ProtectionOf(s.Characteristics)) != 0)
            return false;
    }
    return true;
}

void* FindExport(const Image& image, const char* name, uint32_t ordinal, std::string* forwarder) {
    const DataDirectory& d = image.Header.Directories[kExport];
    if (d.Size < 40 || !image.Has(d.Rva, 40)) return nullptr;
    const uint8_t* dir = image.Base + d.Rva;
    uint32_t base, functions, names, functionTable, nameTable, ordinalTable;
    std::memcpy(&base, dir + 16, 4);
    std::memcpy(&functions, dir + 20, 4);
    std::memcpy(&names, dir + 24, 4);
    std::memcpy(&functionTable, dir + 28, 4);
    std::memcpy(&nameTable, dir + 32, 4);
    std::memcpy(&ordinalTable, dir + 36, 4);
    if (!image.Has(functionTable, uint64_t(functions) * 4) || !image.Has(nameTable, uint64_t(names) * 4) ||
        !image.Has(ordinalTable, uint64_t(names) * 2))
        return nullptr;
    uint32_t index = UINT32_MAX;
    if (name != nullptr) {
        for (uint32_t i = 0; i < names && index == UINT32_MAX; ++i) {
            uint32_t nameRva = image.Read<uint32_t>(nameTable + uint64_t(i) * 4);
            size_t length = std::strlen(name) + 1;
            if (image.Has(nameRva, length) && std::memcmp(image.Base + nameRva, name, length) == 0)
                index = image.Read<uint16_t>(ordinalTable + uint64_t(i) * 2);
        }
    } else if (ordinal >= base) {
        index = ordinal - base;
    }
    if (index >= functions) return nullptr;
    uint32_t rva = image.Read<uint32_t>(functionTable + uint64_t(index) * 4);
    if (rva == 0 || rva >= image.Size) return nullptr;
    if (rva >= d.Rva && rva < d.Rva + d.Size) {
        // A forwarder: "DLL.Name" inside the export directory.
        if (forwarder == nullptr) return nullptr;
        const char* text = image.At<const char>(rva);
        size_t length = strnlen(text, d.Rva + d.Size - rva);
        if (length == d.Rva + d.Size - rva) return nullptr;
        forwarder->assign(text, length);
        return nullptr;
    }
    return image.Base + rva;
}

const char* NearestExport(const Image& image, uint32_t rva, uint32_t& exportRva) {
    exportRva = 0;
    const DataDirectory& d = image.Header.Directories[kExport];
    if (d.Size < 40 || !image.Has(d.Rva, 40)) return "";
    const uint8_t* dir = image.Base + d.Rva;
    uint32_t functions, names, functionTable, nameTable, ordinalTable;
    std::memcpy(&functions, dir + 20, 4);
    std::memcpy(&names, dir + 24, 4);
    std::memcpy(&functionTable, dir + 28, 4);
    std::memcpy(&nameTable, dir + 32, 4);
    std::memcpy(&ordinalTable, dir + 36, 4);
    if (!image.Has(functionTable, uint64_t(functions) * 4) || !image.Has(nameTable, uint64_t(names) * 4) ||
        !image.Has(ordinalTable, uint64_t(names) * 2))
        return "";
    const char* best = "";
    for (uint32_t i = 0; i < names; ++i) {
        uint16_t index = image.Read<uint16_t>(ordinalTable + uint64_t(i) * 2);
        if (index >= functions) continue;
        uint32_t candidate = image.Read<uint32_t>(functionTable + uint64_t(index) * 4);
        uint32_t nameRva = image.Read<uint32_t>(nameTable + uint64_t(i) * 4);
        if (candidate <= rva && candidate >= exportRva && nameRva < image.Size &&
            strnlen(image.At<const char>(nameRva), image.Size - nameRva) < image.Size - nameRva) {
            exportRva = candidate;
            best = image.At<const char>(nameRva);
        }
    }
    return best;
}

std::vector<uintptr_t> TlsCallbacks(const Image& image) {
    std::vector<uintptr_t> callbacks;
    const DataDirectory& d = image.Header.Directories[kTls];
    if (d.Size < 40 || !image.Has(d.Rva, 40)) return callbacks;
    uint64_t list;
    std::memcpy(&list, image.Base + d.Rva + 24, 8);
    auto base = reinterpret_cast<uintptr_t>(image.Base);
    while (list != 0 && list >= base && list - base + 8 <= image.Size) {
        uint64_t callback;
        std::memcpy(&callback, reinterpret_cast<const void*>(list), 8);
        if (callback == 0) break;
        if (callback < base || callback - base >= image.Size) break;  // not code of this image
        callbacks.push_back(uintptr_t(callback));
        list += 8;
        if (callbacks.size() > 1024) break;
    }
    return callbacks;
}

}  // namespace qvp::pe
