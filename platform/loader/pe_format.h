// The PE32+ file format as the loader reads it: header checks, section
// table, and the resource directory of a mapped image. Everything here works
// on bytes given by the caller and checks every offset against their size,
// so a hostile file is refused, never read past. Inside the platform library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/loader/resource_image.h"

namespace qvp::pe {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;

// Data directory indexes.
enum Directory : uint32_t {
    kExport = 0,
    kImport = 1,
    kResource = 2,
    kException = 3,
    kBaseReloc = 5,
    kTls = 9,
    kLoadConfig = 10,
    kDirectoryCount = 16,
};

// Section characteristics.
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr uint32_t kSectionUninitialized = 0x00000080;

constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kDllGuardCf = 0x4000;  // IMAGE_DLLCHARACTERISTICS_GUARD_CF

struct DataDirectory {
    uint32_t Rva = 0;
    uint32_t Size = 0;
};

struct Section {
    std::string Name;
    uint32_t VirtualAddress = 0;
    uint32_t VirtualSize = 0;  // never 0: the raw size stands in when the file gives 0
    uint32_t RawOffset = 0;
    uint32_t RawSize = 0;      // clipped to VirtualSize
    uint32_t Characteristics = 0;
};

// What the loader needs from the headers, every field checked for sense.
struct Headers {
    uint16_t Characteristics = 0;
    uint16_t DllCharacteristics = 0;
    uint64_t ImageBase = 0;
    uint32_t SizeOfImage = 0;
    uint32_t SizeOfHeaders = 0;
    uint32_t SectionAlignment = 0;
    uint32_t EntryPoint = 0;  // RVA, 0 for none
    DataDirectory Directories[kDirectoryCount];
    std::vector<Section> Sections;
};

// True when the bytes start like a PE file ("MZ" and a PE signature where
// the DOS header points), whatever its machine: the loader then answers for
// it with the errors of a PE load instead of trying it as another format.
bool LooksLikePe(const uint8_t* data, size_t size);

// Reads and checks the headers of a PE32+ x86-64 image file of `size`
// bytes. 0, or ERROR_BAD_EXE_FORMAT for anything that is not such an image
// (another machine, PE32, a section or header outside the file or the
// image, an image larger than 1 GiB, section alignment below the page size),
// with the reason in `reason` when it is given.
uint32_t ParseHeaders(const uint8_t* data, size_t size, Headers& headers, std::string* reason = nullptr);

// The resource directory of a mapped image of `imageSize` bytes at `image`:
// one entry per type/name/language leaf, DataOffset being the data's RVA.
// False when the tree is malformed (a loop, an offset outside the section,
// data outside the image); entries are then not usable.
bool ParseResourceDirectory(const uint8_t* image, size_t imageSize, DataDirectory directory,
                            std::vector<ResourceEntry>& entries);

}  // namespace qvp::pe
