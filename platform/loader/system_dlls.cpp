// The stand-in's system DLLs as PE images see them: one table per DLL, from
// system_exports.inc, built once, looked up by name for every import.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/loader/pe_loader.h"
#include "platform/win32.h"

namespace qvp::pe {
namespace {

struct Served {
    const char* Dll;  // lower case, no extension
    const char* Name;
    void* Address;
};

#define QV_DLL_KERNEL32 "kernel32"
#define QV_DLL_ADVAPI32 "advapi32"
#define QV_DLL_USER32 "user32"
#define QV_DLL_GDI32 "gdi32"
#define QV_DLL_SHELL32 "shell32"
#define QV_DLL_OLE32 "ole32"
#define QV_DLL_OLEAUT32 "oleaut32"
#define QV_DLL_VERSION "version"
#define QV_SYSTEM_EXPORT(dll, name) {QV_DLL_##dll, #name, reinterpret_cast<void*>(&::name)},
const Served kExports[] = {
#include "platform/loader/system_exports.inc"
};
#undef QV_SYSTEM_EXPORT

bool Before(const Served& a, const Served& b) {
    int dll = std::strcmp(a.Dll, b.Dll);
    return dll != 0 ? dll < 0 : std::strcmp(a.Name, b.Name) < 0;
}

// Sorted by DLL, then name, once.
const std::vector<Served>& Table() {
    static const std::vector<Served> table = [] {
        std::vector<Served> sorted(std::begin(kExports), std::end(kExports));
        std::sort(sorted.begin(), sorted.end(), Before);
        return sorted;
    }();
    return table;
}

}  // namespace

void* SystemDllFunction(const std::string& dll, const char* name) {
    const auto& table = Table();
    Served key{dll.c_str(), name, nullptr};
    auto found = std::lower_bound(table.begin(), table.end(), key, Before);
    if (found == table.end() || std::strcmp(found->Dll, key.Dll) != 0 || std::strcmp(found->Name, name) != 0)
        return nullptr;
    return found->Address;
}

}  // namespace qvp::pe
