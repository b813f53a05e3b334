// The one header that system code includes for platform services.
// On Windows it is the real SDK; elsewhere it is the stand-in library's
// declarations, with the same names, signatures, constants and layouts.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winreg.h>
// mingw-w64 10 has no appmodel.h: the stand-in's declarations, with the
// SDK's names and layouts, stand in for it.
#if __has_include(<appmodel.h>)
#include <appmodel.h>
#else
#include "win32/appmodel.h"
#endif
#else
#include "win32/base.h"
#include "win32/kernel.h"
#include "win32/text.h"
#include "win32/com.h"
#include "win32/loader.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/user.h"
#include "win32/appmodel.h"
#endif

// UTF-16 literals: W("text") is a WCHAR string on both targets.
#ifdef _WIN32
#define W(s) L##s
#else
#define W(s) u##s
#endif
