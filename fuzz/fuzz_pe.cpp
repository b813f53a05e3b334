// The PE loader's reading of untrusted files: headers, section table, base
// relocations, resource directory, export directory and TLS directory, over
// arbitrary bytes. Mapped read-only as a data file: no import is bound and no
// code runs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/loader/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvp::pe::Headers headers;
    if (qvp::pe::ParseHeaders(data, size, headers) != 0) return 0;
    // Large images are sound but only slow the search down.
    if (headers.SizeOfImage > (64u << 20)) return 0;
    std::unique_ptr<qvp::pe::Image> image;
    if (qvp::pe::MapImageBytes(data, size, true, image) != 0) return 0;
    for (const char* name : {"DllGetClassObject", "FixtureTableMatches", ""}) {
        std::string forwarder;
        (void)qvp::pe::FindExport(*image, name, 0, &forwarder);
    }
    for (uint32_t ordinal : {0u, 1u, 2u, 9u, 0xFFFFu}) {
        std::string forwarder;
        (void)qvp::pe::FindExport(*image, nullptr, ordinal, &forwarder);
    }
    uint32_t exportRva = 0;
    (void)qvp::pe::NearestExport(*image, uint32_t(image->Size / 2), exportRva);
    (void)qvp::pe::TlsCallbacks(*image);
    qvp::pe::ProtectSections(*image);
    return 0;
}
