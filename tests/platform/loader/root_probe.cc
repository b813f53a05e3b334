// Started by the loader tests with or without QUVARO_PLATFORM_ROOT: prints
// the attached root, the host folder of C: and whether the process is
// elevated (1 or 0), one per line.
#include <cstdio>

#include "platform/test_control.h"

int main() {
    char driveC[4096];
    if (QvTestHostPathFromWindows(u"C:\\", driveC, sizeof driveC) == 0 || driveC[0] == 0) return 2;
    std::printf("%s\n%s\n%d\n", QvPlatformRootDirectory(), driveC, QvTestIsElevated() ? 1 : 0);
    return 0;
}
