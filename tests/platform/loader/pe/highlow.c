/* 32-bit absolute addresses, which base relocations of type HIGHLOW fix:
 * linked below 4 GiB, where such an address holds the whole pointer. */
#include <windows.h>

static char target[16];
extern const DWORD lowAddresses[2];
__asm__(".section .rdata\n"
        ".globl lowAddresses\n"
        "lowAddresses:\n"
        ".long target\n"
        ".long target+8\n"
        ".text\n");

/* How many of the two 32-bit addresses match the low half of the real ones. */
__declspec(dllexport) int WINAPI HighLowMatches(void) {
    return (lowAddresses[0] == (DWORD)(ULONG_PTR)&target[0]) + (lowAddresses[1] == (DWORD)(ULONG_PTR)&target[8]);
}
