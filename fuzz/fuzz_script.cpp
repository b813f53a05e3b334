// Runs arbitrary input as a registration script: registered, then
// unregistered, against a freshly reset stand-in registry, with the
// replacement variables the module's own registration sets. Input that
// starts with a UTF-16LE byte-order mark is UTF-16 text, anything else 8-bit
// text in code page 1252. Every run must give back every registry handle and
// task allocation it took.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/test_control.h"
#include "registrar/registrar.h"
#include "registrar/script_parser.h"

namespace {

std::vector<WCHAR> ScriptText(const uint8_t* data, size_t size) {
    std::vector<WCHAR> text;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        for (size_t i = 2; i + 1 < size; i += 2) text.push_back(static_cast<WCHAR>(data[i] | data[i + 1] << 8));
    } else if (size > 0) {
        text.resize(size);
        int units = MultiByteToWideChar(1252, 0, reinterpret_cast<const char*>(data), static_cast<int>(size),
                                        text.data(), static_cast<int>(size));
        text.resize(units > 0 ? static_cast<size_t>(units) : 0);
    }
    text.push_back(0);
    return text;
}

void Check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_script: %s\n", what);
    std::abort();
}

void RunPass(CRegistrar& registrar, const WCHAR* script, BOOL registering) {
    // The parser holds the walk's buffers; it lives on the heap as in a
    // registration call's frame it would be the largest object.
    auto parser = std::make_unique<CScriptParser>(&registrar);
    parser->RunScript(script, registering);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QvTestResetRegistry();
    const LONG handles = QvTestOpenRegistryHandles();
    const LONG blocks = QvTestLiveTaskAllocations();
    {
        std::vector<WCHAR> script = ScriptText(data, size);
        CRegistrar registrar;
        registrar.AddReplacement(W("APPID"), W("{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}"));
        registrar.AddReplacement(W("Module"), W("C:\\Program Files\\Quvaro\\QuvaroExt.dll"));
        registrar.AddReplacement(W("Module_Raw"), W("C:\\Program Files\\Quvaro\\QuvaroExt.dll"));
        registrar.AddReplacement(W("Pct"), W("50%%"));
        RunPass(registrar, script.data(), TRUE);
        RunPass(registrar, script.data(), FALSE);
    }
    Check(QvTestOpenRegistryHandles() == handles, "registry handle left open");
    Check(QvTestLiveTaskAllocations() == blocks, "task allocation left open");
    return 0;
}
