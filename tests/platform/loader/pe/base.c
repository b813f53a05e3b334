/* A dependency of the PE fixture: exports only by ordinal. */
#include <windows.h>

__declspec(dllexport) int WINAPI BaseValue(void) { return 7007; }
