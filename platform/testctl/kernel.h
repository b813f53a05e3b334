// Test control for kernel, memory, COM and text services.
#pragma once
#include "../win32.h"

// Elevation of this process (elevated by default).
QV_PLATFORM_EXPORT void QvTestSetElevated(BOOL elevated);
QV_PLATFORM_EXPORT BOOL QvTestIsElevated(void);
