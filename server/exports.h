// The library's entry points. On the host they are the module's exported
// symbols (the objects are otherwise built hidden); on Windows the .def file
// exports them and the SDK already declares the COM ones.
#pragma once

#include "platform/win32.h"

#ifdef _WIN32
#define QV_SERVER_EXPORT
#else
#define QV_SERVER_EXPORT __attribute__((visibility("default")))
#endif

// The library identifier that StartModule records.
extern const GUID ModuleLibraryId;

extern "C" QV_SERVER_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

#ifndef _WIN32
extern "C" QV_SERVER_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
extern "C" QV_SERVER_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow(void);
#endif
// The SDK declares these in a header the umbrella does not include.
extern "C" QV_SERVER_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer(void);
extern "C" QV_SERVER_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer(void);
