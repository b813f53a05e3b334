/* Imports from a DLL that is found but refuses to load: NEEDED names the
 * function (InitFailValue of pe_initfail.dll, or MissingBeep of
 * pe_missing.dll, which lacks an import of its own). */
#include <windows.h>

int WINAPI NEEDED(void);

__declspec(dllexport) int WINAPI Needs(void) { return NEEDED(); }
