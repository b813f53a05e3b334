// The compiled resource image (.res, as windres writes it) and the ELF
// section that carries it in a host module's file. Inside the platform
// library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../win32/base.h"

namespace qvp {

// A resource type or name: an integer identifier or a text, kept uppercased
// by qvp::UpperName (internal/case_fold.h), so lookups need no case rule of
// their own: names compare as Windows compares registry names.
struct ResourceKey {
    bool IsName = false;
    WORD Id = 0;
    std::u16string Name;
};

struct ResourceEntry {
    ResourceKey Type;
    ResourceKey Name;
    WORD Language = 0;
    size_t DataOffset = 0;  // into the image
    DWORD DataSize = 0;
};

// The entries of a .res image, in file order (the empty leading entry left
// out). False when the image is malformed; entries are then not usable.
bool ParseResourceImage(const std::vector<uint8_t>& image, std::vector<ResourceEntry>& entries);

enum class SectionRead { Found, NoSection, NotElf, ReadError };

// Reads section `name` of the ELF file at hostPath into `bytes`.
SectionRead ReadElfSection(const std::string& hostPath, const char* name, std::vector<uint8_t>& bytes);

// The key an lpName/lpType argument stands for: an integer resource, "#n"
// (decimal) as the identifier n, or a name.
ResourceKey ResourceKeyFromArgument(const WCHAR* argument);

inline bool operator==(const ResourceKey& a, const ResourceKey& b) {
    return a.IsName == b.IsName && (a.IsName ? a.Name == b.Name : a.Id == b.Id);
}

}  // namespace qvp
