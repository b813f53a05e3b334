// Started by the loader tests with or without QUVARO_PLATFORM_ROOT: prints
// the attached root, the host folder of C: and whether the process is
// elevated (1 or 0), one per line. With the argument "idle" it prints
// "idle" and uses nothing of the platform; with "attach DIR" it first
// attaches DIR itself and prints each wait the platform reports; with
// "registry" it prints each wait and the code of one registry call
// ("registry <code>"), twice, and nothing else.
#include <cstdio>
#include <cstring>

#include "platform/test_control.h"

namespace {

void PrintWait(const char* what, unsigned seconds, void*) {
    std::printf("waiting %u %s\n", seconds, what);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "idle") == 0) {
        std::printf("idle\n");
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "registry") == 0) {
        QvTestSetWaitCallback(PrintWait, nullptr);
        for (int i = 0; i < 2; ++i) {
            HKEY key = nullptr;
            const LONG code = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key);
            if (key != nullptr) RegCloseKey(key);
            std::printf("registry %ld\n", static_cast<long>(code));
            std::fflush(stdout);
        }
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "attach") == 0) {
        QvTestSetWaitCallback(PrintWait, nullptr);
        if (!QvPlatformAttachRoot(argv[2])) {
            std::printf("failed %u\n", static_cast<unsigned>(GetLastError()));
            return 3;
        }
    }
    char driveC[4096];
    if (QvTestHostPathFromWindows(u"C:\\", driveC, sizeof driveC) == 0 || driveC[0] == 0) return 2;
    std::printf("%s\n%s\n%d\n", QvPlatformRootDirectory(), driveC, QvTestIsElevated() ? 1 : 0);
    return 0;
}
