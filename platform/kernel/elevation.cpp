// Elevation of the current process: elevated by default, as a registration
// run from an administrator prompt is.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/internal/root.h"
#include "platform/test_control.h"

namespace {

bool ElevatedFromEnvironment() {
    const char* value = std::getenv("QUVARO_NOT_ELEVATED");
    return !(value != nullptr && std::strcmp(value, "1") == 0);
}

std::atomic<bool>& Elevated() {
    static std::atomic<bool> elevated{ElevatedFromEnvironment()};
    return elevated;
}

}  // namespace

namespace qvp {
bool IsElevated() { return Elevated().load(); }
}  // namespace qvp

QV_PLATFORM_EXPORT void QvTestSetElevated(BOOL elevated) { Elevated().store(elevated != FALSE); }
QV_PLATFORM_EXPORT BOOL QvTestIsElevated(void) { return Elevated().load() ? TRUE : FALSE; }
