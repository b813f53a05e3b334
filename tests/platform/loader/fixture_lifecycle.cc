// A fixture module that writes what happens to it, in order, to the file
// named by QV_LOADER_TRACE: static construction, DllMain calls (with the
// handle each saw) and static destruction. QV_LOADER_ATTACH_RESULT=0 makes
// the process attach answer FALSE.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32.h"

namespace {

HMODULE OwnHandle() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnHandle), &self);
    return self;
}

void Trace(const char* event, const void* handle) {
    const char* path = std::getenv("QV_LOADER_TRACE");
    if (path == nullptr) return;
    if (FILE* out = std::fopen(path, "a")) {
        std::fprintf(out, "%s %p\n", event, handle);
        std::fclose(out);
    }
}

struct StaticRecord {
    StaticRecord() { Trace("construct", OwnHandle()); }
    ~StaticRecord() { Trace("destruct", OwnHandle()); }
} record;

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        Trace("attach", instance);
        const char* answer = std::getenv("QV_LOADER_ATTACH_RESULT");
        return answer != nullptr && std::strcmp(answer, "0") == 0 ? FALSE : TRUE;
    }
    Trace(reason == DLL_PROCESS_DETACH ? "detach" : "thread", instance);
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) HMODULE LoaderFixtureSelf() {
    return OwnHandle();
}
