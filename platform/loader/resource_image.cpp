// Reading the .res image embedded in a module's ELF file.
#include "platform/loader/resource_image.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/internal/case_fold.h"
#include "platform/internal/root.h"
#include "platform/internal/strings.h"

namespace qvp {
namespace {

// Assembles the value byte by byte, low byte first, so `at` needs no alignment. There is no range
// check here: the caller makes sure that four bytes remain. The bytes 20 00 00 00 (hex) read as
// 32.
uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint16_t ReadU16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
size_t AlignUp4(size_t n) {
    return (n + 3) & ~size_t(3);
}

// A type or name field: 0xFFFF and a WORD identifier, or a NUL-terminated
// UTF-16 text. `at` moves past it; false when it runs past `end`.
bool ReadKey(const std::vector<uint8_t>& b, size_t& at, size_t end, ResourceKey& key) {
    if (at + 2 > end) return false;
    if (ReadU16(b, at) == 0xFFFF) {
        if (at + 4 > end) return false;
        key.IsName = false;
        key.Id = ReadU16(b, at + 2);
        at += 4;
        return true;
    }
    key.IsName = true;
    key.Name.clear();
    for (;;) {
        // Checked for each unit, so a text without a terminator fails at the header's end instead
        // of running on into the data.
        if (at + 2 > end) return false;
        char16_t c = ReadU16(b, at);
        at += 2;
        if (c == 0) break;
        key.Name += UpperUnit(c);
    }
    return true;
}

// pread may deliver less than asked, so this loops until `size` bytes are in. End of file counts
// as failure; a size of 0 succeeds without reading.
bool ReadExact(int fd, void* buffer, size_t size, off_t offset) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

}  // namespace

bool ParseResourceImage(const std::vector<uint8_t>& image, std::vector<ResourceEntry>& entries) {
    entries.clear();
    size_t at = 0;
    while (at < image.size()) {
        if (image.size() - at < 8) return false;
        size_t dataSize = ReadU32(image, at);
        size_t headerSize = ReadU32(image, at + 4);
        // Data size, header size, two keys of at least 4 bytes and the five
        // fixed fields (16 bytes).
        if (headerSize < 32 || headerSize > image.size() - at) return false;
        size_t headerEnd = at + headerSize;
        // headerEnd is at most image.size() after the check above, so this subtraction cannot
        // wrap.
        if (dataSize > image.size() - headerEnd) return false;
        ResourceEntry entry;
        size_t p = at + 8;
        if (!ReadKey(image, p, headerEnd, entry.Type) || !ReadKey(image, p, headerEnd, entry.Name)) return false;
        // With the entry at 0, a numeric type and the name "AB", the keys end at 8 + 4 + 6 = 18
        // and the fixed fields start at 20.
        p = AlignUp4(p);
        // A long name can push the fixed fields past a header that met the 32-byte minimum.
        if (p + 16 > headerEnd) return false;
        entry.Language = ReadU16(image, p + 6);  // after DataVersion and MemoryFlags
        entry.DataOffset = headerEnd;
        entry.DataSize = DWORD(dataSize);
        // The leading empty entry (type 0) marks the file as 32-bit .res.
        if (entry.Type.IsName || entry.Type.Id != 0) entries.push_back(std::move(entry));
        // The last entry may lack its padding: a 32-byte header with 5 data bytes ends at 37, `at`
        // becomes 40, and the loop simply ends.
        at = AlignUp4(headerEnd + dataSize);
    }
    return true;
}

// `bytes` is meaningful only with Found; a failed read of the section can leave it partly filled.
SectionRead ReadElfSection(const std::string& hostPath, const char* name, std::vector<uint8_t>& bytes) {
    bytes.clear();
    CUniqueFile file = OpenHostFile(hostPath, O_RDONLY);
    if (!file) return SectionRead::ReadError;
    const int fd = file.get();
    Elf64_Ehdr header;
    if (!ReadExact(fd, &header, sizeof header, 0)) return SectionRead::NotElf;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        return SectionRead::NotElf;
    if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx >= header.e_shnum)
        return SectionRead::NoSection;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadExact(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), off_t(header.e_shoff)))
        return SectionRead::ReadError;
    const Elf64_Shdr& strings = sections[header.e_shstrndx];
    // The size comes from the file, so it is capped at 16 MiB before anything is allocated for it.
    if (strings.sh_size > (1u << 24)) return SectionRead::ReadError;
    std::string names(strings.sh_size, '\0');
    if (!ReadExact(fd, names.data(), names.size(), off_t(strings.sh_offset))) return SectionRead::ReadError;
    for (const Elf64_Shdr& s : sections) {
        // The string's own terminator follows the table, so strcmp stops even if the last name has
        // none. The first section with a matching name decides the result.
        if (s.sh_name >= names.size() || std::strcmp(names.c_str() + s.sh_name, name) != 0) continue;
        // A SHT_NOBITS section occupies no bytes in the file, so there is nothing to read.
        if (s.sh_type == SHT_NOBITS || s.sh_size > (1u << 30)) return SectionRead::ReadError;
        bytes.resize(s.sh_size);
        if (!ReadExact(fd, bytes.data(), bytes.size(), off_t(s.sh_offset))) return SectionRead::ReadError;
        return SectionRead::Found;
    }
    return SectionRead::NoSection;
}

ResourceKey ResourceKeyFromArgument(const WCHAR* argument) {
    ResourceKey key;
    // Must come before any dereference: such an argument is a small number in a pointer's place,
    // and null yields identifier 0.
    if (IS_INTRESOURCE(argument)) {
        key.Id = WORD(reinterpret_cast<ULONG_PTR>(argument));
        return key;
    }
    if (argument[0] == u'#' && argument[1] != 0) {
        uint32_t value = 0;
        size_t i = 1;
        // Stops once the value passes 0xFFFF, so it cannot overflow. "#10" gives identifier 10,
        // while "#65536" and "#12a" fall through and become names.
        for (; argument[i] >= u'0' && argument[i] <= u'9' && value <= 0xFFFF; ++i)
            value = value * 10 + (argument[i] - u'0');
        if (argument[i] == 0 && value <= 0xFFFF) {
            key.Id = WORD(value);
            return key;
        }
    }
    key.IsName = true;
    key.Name = UpperName(std::u16string_view(argument, Utf16Length(argument)));
    return key;
}

}  // namespace qvp
