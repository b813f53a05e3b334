// Test control for the text services: the ANSI code pages.
#pragma once
#include "../win32.h"

// The system's ANSI code page, which CP_ACP names and GetACP answers: one
// the stand-in serves (1250, 1251, 1252, 1254, 932, 936, 949, 950, 65001),
// as a system locale would choose it. 0 restores the default, the setting
// QUVARO_ANSI_CODE_PAGE read when the process first converts, else 1252. A
// code page the stand-in does not serve makes CP_ACP conversions fail with
// ERROR_INVALID_PARAMETER. It is no UI language: the display language is set
// apart from it.
QV_PLATFORM_EXPORT void QvTestSetAnsiCodePage(UINT codePage);

// The calling thread's ANSI code page (CP_THREAD_ACP), as its locale would
// choose it; 0 makes it follow the system's again. A code page the stand-in
// does not serve makes CP_THREAD_ACP conversions fail with
// ERROR_INVALID_PARAMETER.
QV_PLATFORM_EXPORT void QvTestSetThreadAnsiCodePage(UINT codePage);
