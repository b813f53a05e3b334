// Whole PE images through the loader, as LoadLibraryW loads a DLL: each
// input is written to a file, then mapped, relocated, bound to the
// stand-in's system DLLs and its manifest checked, with none of its code run
// (its code is as arbitrary as the rest); its exports and resources are
// looked up, it is unloaded, and read once more as a data file. Every input
// ends in a refusal or a load, never in a signal inside the loader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/test_control.h"
#include "platform/win32.h"

namespace {

std::u16string ImagePath() {
    static const std::u16string path = [] {
        char host[] = "/tmp/qv-fuzz-image-XXXXXX.dll";
        int fd = mkstemps(host, 4);
        if (fd >= 0) close(fd);
        static std::string made = host;
        std::atexit([] { std::remove(made.c_str()); });
        WCHAR windows[1024] = {};
        DWORD n = QvTestWindowsPathFromHost(host, windows, 1024);
        return std::u16string(windows, n < 1024 ? n : 0);
    }();
    return path;
}

bool WriteInput(const uint8_t* data, size_t size) {
    char host[1024];
    DWORD n = QvTestHostPathFromWindows(ImagePath().c_str(), host, sizeof host);
    if (n == 0 || n >= sizeof host) return false;
    FILE* file = std::fopen(host, "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

void LookUp(HMODULE module) {
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "FixtureLastError", "HighLowMatches"})
        (void)GetProcAddress(module, name);
    for (uintptr_t ordinal : {1, 2, 9})
        (void)GetProcAddress(module, reinterpret_cast<LPCSTR>(ordinal));
    for (uintptr_t type : {16, 24, 2}) {
        HRSRC found = FindResourceW(module, reinterpret_cast<LPCWSTR>(uintptr_t(1)), reinterpret_cast<LPCWSTR>(type));
        if (found != nullptr) (void)SizeofResource(module, found);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    QvTestRunNoImageCode(TRUE);
    // A refusal says why on stderr, and thousands of them say nothing new:
    // -close_fd_mask=2 silences the target's stderr, while libFuzzer's own
    // output and the sanitizers' reports go to a copy it keeps.
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    args.insert(args.begin() + 1, quiet);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20) || !WriteInput(data, size)) return 0;
    const std::u16string path = ImagePath();
    if (HMODULE module = LoadLibraryW(path.c_str())) {
        LookUp(module);
        FreeLibrary(module);
    }
    if (HMODULE data = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
        LookUp(data);
        FreeLibrary(data);
    }
    return 0;
}
