/* Imports FOREIGN, a name that the DLL it is imported from does not export. */
void __declspec(dllimport) FOREIGN(void);

__declspec(dllexport) void Foreign(void) { FOREIGN(); }
