// Reads arbitrary bytes as the stand-in registry's registry.reg text. Text
// that is read must be written back in a form that reads again to the very
// same tree: what a save writes, the next attach must load whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/test_control.h"

namespace {

void Check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_reg: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ULONG calls = QvTestRegistryCalls();
    std::string written;
    if (!QvTestParseRegTextBytes(data, size, written)) return 0;
    Check(written.compare(0, 2, "\xFF\xFE") == 0, "written text has no byte-order mark");
    std::string again;
    Check(QvTestParseRegTextBytes(written.data(), written.size(), again), "written text does not read back");
    Check(again == written, "written text reads back to another tree");
    Check(QvTestRegistryCalls() == calls, "reading the text touched the registry");
    return 0;
}
