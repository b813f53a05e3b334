/* Imports a KERNEL32 function the stand-in does not serve. */
#include <windows.h>

__declspec(dllexport) BOOL WINAPI MissingBeep(void) { return Beep(440, 10); }
