/* Imports from a DLL that nothing serves. */
int __declspec(dllimport) NoSuchFunction(void);

__declspec(dllexport) int NoDll(void) { return NoSuchFunction(); }
