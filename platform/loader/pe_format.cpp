// PE32+ header checks and the resource directory, from the PE/COFF format.
#include "platform/loader/pe_format.h"

#include <cstring>

#include "platform/internal/case_fold.h"
#include "platform/internal/strings.h"
#include "platform/win32/base.h"

namespace qvp::pe {
namespace {

// Turns the bytes of an image file into a checked Headers value, and the resource tree of a mapped
// image into a flat list of leaves. ParseHeaders finds the file header through the same
// SignatureOffset that LooksLikePe uses, then checks fields in an order where later checks lean on
// earlier ones: the image size is bounded before directories and sections are held against it.
// ParseResourceDirectory works on the mapped image instead, because the tree gives its data as
// RVAs, and lets a ResourceWalk recurse through three levels.
constexpr size_t kPageSize = 4096;
constexpr uint32_t kMaxImageSize = 1u << 30;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kOptionalFixedSize = 112;  // PE32+ up to the data directories

uint16_t U16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t U64(const uint8_t* p) {
    return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32;
}

// The offset of the PE signature, or 0 when the bytes carry none.
size_t SignatureOffset(const uint8_t* data, size_t size) {
    // The size test comes first: the DOS header is 0x40 bytes long and the four bytes at 0x3C are
    // read from it next.
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return 0;
    size_t at = U32(data + 0x3C);
    // An offset below 0x40 would lie inside the DOS header, and refusing it keeps 0 free to mean
    // "none". The room asked for covers signature and file header, so ParseHeaders reads the 20
    // header bytes without a further check.
    if (at < 0x40 || at > size || size - at < 4 + kFileHeaderSize) return 0;
    if (std::memcmp(data + at, "PE\0\0", 4) != 0) return 0;
    return at;
}

// Comparing the length with what is left after the offset avoids the sum offset + length, which
// could wrap. The first test keeps the subtraction from going below 0; a zero length at offset ==
// limit passes.
bool Within(uint64_t offset, uint64_t length, uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

}  // namespace

bool LooksLikePe(const uint8_t* data, size_t size) {
    return SignatureOffset(data, size) != 0;
}

uint32_t ParseHeaders(const uint8_t* data, size_t size, Headers& headers, std::string* reason) {
    headers = Headers{};
    auto refuse = [reason](const char* why) -> uint32_t {
        if (reason != nullptr) *reason = why;
        return ERROR_BAD_EXE_FORMAT;
    };
    size_t signature = SignatureOffset(data, size);
    if (signature == 0) return refuse("no PE signature");
    const uint8_t* file = data + signature + 4;
    uint16_t machine = U16(file);
    uint16_t sectionCount = U16(file + 2);
    uint16_t optionalSize = U16(file + 16);
    headers.Characteristics = U16(file + 18);
    size_t optionalAt = signature + 4 + kFileHeaderSize;
    uint16_t magic = optionalSize >= 2 && Within(optionalAt, 2, size) ? U16(data + optionalAt) : 0;
    // A 32-bit image's code cannot run in a 64-bit process, and Windows
    // has no 64-bit process load one for execution either.
    if (machine == kMachineI386 || (machine == kMachineAmd64 && magic == kMagicPe32))
        return refuse("a 32-bit image (PE32, x86): its code cannot run in a 64-bit process");
    if (machine != kMachineAmd64) return refuse("an image for another machine than x86-64");
    if (optionalSize < kOptionalFixedSize || !Within(optionalAt, optionalSize, size))
        return refuse("its optional header is too short or lies outside the file");
    const uint8_t* optional = data + optionalAt;
    if (magic != kMagicPe32Plus) return refuse("its optional header is not PE32+");
    headers.EntryPoint = U32(optional + 16);
    headers.ImageBase = U64(optional + 24);
    headers.SectionAlignment = U32(optional + 32);
    uint32_t fileAlignment = U32(optional + 36);
    headers.SizeOfImage = U32(optional + 56);
    headers.SizeOfHeaders = U32(optional + 60);
    headers.DllCharacteristics = U16(optional + 70);
    uint32_t directoryCount = U32(optional + 108);
    if (headers.SectionAlignment < kPageSize || (headers.SectionAlignment & (headers.SectionAlignment - 1)) != 0 ||
        fileAlignment == 0 || (fileAlignment & (fileAlignment - 1)) != 0)
        return refuse("its section or file alignment is not a power of two of at least a page");
    if (headers.ImageBase % 0x10000 != 0) return refuse("its preferred base is not a multiple of 64 KiB");
    if (headers.SizeOfImage == 0 || headers.SizeOfImage > kMaxImageSize)
        return refuse("its image size is 0 or above 1 GiB");
    if (headers.SizeOfHeaders == 0 || headers.SizeOfHeaders > headers.SizeOfImage || headers.SizeOfHeaders > size)
        return refuse("its headers are larger than the image or the file");
    if (directoryCount > kDirectoryCount) directoryCount = kDirectoryCount;
    if (kOptionalFixedSize + size_t(directoryCount) * 8 > optionalSize)
        return refuse("its data directories lie outside the optional header");
    for (uint32_t i = 0; i < directoryCount; ++i) {
        DataDirectory& d = headers.Directories[i];
        d.Rva = U32(optional + kOptionalFixedSize + i * 8);
        d.Size = U32(optional + kOptionalFixedSize + i * 8 + 4);
        // The security directory holds a file offset, not an RVA.
        if (i != 4 && d.Size != 0 && !Within(d.Rva, d.Size, headers.SizeOfImage))
            return refuse(i == kLoadConfig ? "its load configuration directory lies outside the image"
                                           : "a data directory lies outside the image");
    }
    if (headers.EntryPoint >= headers.SizeOfImage) return refuse("its entry point lies outside the image");

    size_t tableAt = optionalAt + optionalSize;
    if (sectionCount == 0 || !Within(tableAt, size_t(sectionCount) * kSectionHeaderSize, size) ||
        tableAt + size_t(sectionCount) * kSectionHeaderSize > headers.SizeOfHeaders)
        return refuse("its section table is empty or lies outside the headers");
    uint64_t previousEnd = headers.SizeOfHeaders;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint8_t* s = data + tableAt + size_t(i) * kSectionHeaderSize;
        Section section;
        section.Name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
        section.VirtualSize = U32(s + 8);
        section.VirtualAddress = U32(s + 12);
        section.RawSize = U32(s + 16);
        section.RawOffset = U32(s + 20);
        section.Characteristics = U32(s + 36);
        if (section.VirtualSize == 0) section.VirtualSize = section.RawSize;
        if (section.RawSize > section.VirtualSize) section.RawSize = section.VirtualSize;
        if (section.Characteristics & kSectionUninitialized && section.RawOffset == 0) section.RawSize = 0;
        // Sections lie in ascending, non-overlapping order inside the image,
        // each starting on the alignment, and their data inside the file.
        if (section.VirtualAddress % headers.SectionAlignment != 0 || section.VirtualAddress < previousEnd ||
            !Within(section.VirtualAddress, section.VirtualSize, headers.SizeOfImage))
            return refuse("its sections overlap, are out of order, off the alignment or outside the image");
        if (section.RawSize != 0 && !Within(section.RawOffset, section.RawSize, size))
            return refuse("a section's data lies outside the file");
        previousEnd = uint64_t(section.VirtualAddress) + section.VirtualSize;
        headers.Sections.push_back(std::move(section));
    }
    return 0;
}

namespace {

// State of one walk over the tree. Offsets in the tree count from root and are checked against
// size, while the data of a leaf is an RVA checked against imageSize.
struct ResourceWalk {
    const uint8_t* image;
    size_t imageSize;
    uint32_t root;  // RVA of the directory
    uint32_t size;  // of the directory section
    std::vector<ResourceEntry>* entries;
    // Entries may share one subdirectory, so depth alone does not bound the
    // walk: every entry visited counts.
    uint32_t visits = 0;

    bool Has(uint32_t offset, uint32_t length) const { return Within(offset, length, size); }
    const uint8_t* At(uint32_t offset) const { return image + root + offset; }

    // The high bit of the field picks the form: set, the rest is the offset of a 16-bit length and
    // that many UTF-16 units; clear, the low 16 bits are the number. IsName tells which one this
    // entry set, since the key is reused from entry to entry.
    bool Key(uint32_t field, ResourceKey& key) const {
        if (field & 0x80000000u) {
            uint32_t offset = field & 0x7FFFFFFFu;
            if (!Has(offset, 2)) return false;
            uint16_t length = U16(At(offset));
            if (!Has(offset + 2, uint32_t(length) * 2)) return false;
            key.IsName = true;
            key.Name.clear();
            for (uint16_t i = 0; i < length; ++i) key.Name += UpperUnit(char16_t(U16(At(offset + 2 + i * 2))));
            return true;
        }
        key.IsName = false;
        key.Id = WORD(field & 0xFFFF);
        return true;
    }

    // Level 0 types, 1 names, 2 languages; `seen` guards against loops.
    bool Directory(uint32_t offset, int level, ResourceEntry& path) {
        if (!Has(offset, 16)) return false;
        // Named and numbered entries follow each other in one array, so both counts are added. The
        // sum is at most 131,070, and times 8 it still fits 32 bits.
        uint32_t count = uint32_t(U16(At(offset + 12))) + U16(At(offset + 14));
        if (!Has(offset + 16, count * 8)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            if (++visits > (1u << 20)) return false;
            const uint8_t* entry = At(offset + 16 + i * 8);
            uint32_t name = U32(entry);
            uint32_t target = U32(entry + 4);
            bool subdirectory = (target & 0x80000000u) != 0;
            target &= 0x7FFFFFFFu;
            if (level == 0 && !Key(name, path.Type)) return false;
            if (level == 1 && !Key(name, path.Name)) return false;
            if (level == 2) {
                if (name & 0x80000000u) return false;  // languages are numbers
                path.Language = WORD(name & 0xFFFF);
            }
            if (level < 2) {
                // Each level goes strictly deeper into the section: no loops.
                if (!subdirectory || target <= offset || !Directory(target, level + 1, path)) return false;
                continue;
            }
            if (subdirectory || !Has(target, 16)) return false;
            uint32_t dataRva = U32(At(target));
            uint32_t dataSize = U32(At(target + 4));
            if (!Within(dataRva, dataSize, imageSize)) return false;
            // The path is copied, not moved, because the following siblings still need its type
            // and name.
            ResourceEntry leaf = path;
            leaf.DataOffset = dataRva;
            leaf.DataSize = dataSize;
            entries->push_back(std::move(leaf));
            if (entries->size() > 65536) return false;
        }
        return true;
    }
};

}  // namespace

bool ParseResourceDirectory(const uint8_t* image, size_t imageSize, DataDirectory directory,
                            std::vector<ResourceEntry>& entries) {
    entries.clear();
    // An image without resources is valid and gives an empty list.
    if (directory.Size == 0) return true;
    if (!Within(directory.Rva, directory.Size, imageSize)) return false;
    ResourceWalk walk{image, imageSize, directory.Rva, directory.Size, &entries};
    ResourceEntry path;
    return walk.Directory(0, 0, path);
}

}  // namespace qvp::pe
