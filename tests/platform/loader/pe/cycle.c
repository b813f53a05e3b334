/* Two DLLs that import each other: pe_cycle_a.dll (CYCLE_A defined) and
 * pe_cycle_b.dll. Loading either binds the other's imports to it. */
#include <windows.h>

#ifdef CYCLE_A
int WINAPI CycleB(void);
__declspec(dllexport) int WINAPI CycleA(void) { return 1; }
/* 1 + 2 + 1: through pe_cycle_b.dll and back. */
__declspec(dllexport) int WINAPI CycleAThroughB(void) { return CycleA() + CycleB(); }
#else
int WINAPI CycleA(void);
__declspec(dllexport) int WINAPI CycleB(void) { return 2 + CycleA(); }
#endif
