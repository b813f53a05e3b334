/* The PE loader's fixture: an ordinal-only export, a forwarded export, an
 * import by ordinal (from pe_base.dll), TLS callbacks, and a data table
 * made only of addresses, which the image's base relocations must fix. */
#include <windows.h>

int WINAPI BaseValue(void); /* imported by ordinal */

static LONG tlsCalls[4]; /* by reason */
static LONG entryCalls[4];

static void NTAPI OnTls(PVOID module, DWORD reason, PVOID reserved) {
    (void)module;
    (void)reserved;
    if (reason < 4) InterlockedIncrement(&tlsCalls[reason]);
}
/* The linker gathers .CRT$XL* pointers into the TLS callback list. */
__attribute__((section(".CRT$XLQ"), used)) PIMAGE_TLS_CALLBACK fixtureTlsCallback = OnTls;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason < 4) InterlockedIncrement(&entryCalls[reason]);
    return TRUE;
}

#define ROW(n) &names[n][0], &names[n + 1][0], &names[n + 2][0], &names[n + 3][0]
#define ROWS16(n) ROW(n), ROW(n + 4), ROW(n + 8), ROW(n + 12)
#define ROWS64(n) ROWS16(n), ROWS16(n + 16), ROWS16(n + 32), ROWS16(n + 48)
static char names[256][4];
static const char* const table[256] = {ROWS64(0), ROWS64(64), ROWS64(128), ROWS64(192)};
static int (WINAPI* const functions[])(void) = {BaseValue, BaseValue, BaseValue};

/* How many of the table's 256 addresses point where they should. */
__declspec(dllexport) int WINAPI FixtureTableMatches(void) {
    int matches = 0;
    for (int i = 0; i < 256; ++i) matches += table[i] == &names[i][0];
    return matches;
}

__declspec(dllexport) int WINAPI FixtureBaseValue(void) {
    return functions[0]() + functions[2]() - BaseValue();
}

__declspec(dllexport) LONG WINAPI FixtureTlsCalls(DWORD reason) { return reason < 4 ? tlsCalls[reason] : -1; }
__declspec(dllexport) LONG WINAPI FixtureEntryCalls(DWORD reason) { return reason < 4 ? entryCalls[reason] : -1; }

/* Exported by ordinal only. */
__declspec(dllexport) int WINAPI FixtureSecret(void) { return 4242; }

/* Faults on purpose, for the crash report. */
__declspec(dllexport) int WINAPI FixtureCrash(volatile int* where) { return *where; }

/* The address of a function of this image, for GetModuleHandleExW. */
__declspec(dllexport) void* WINAPI FixtureCodeAddress(void) { return (void*)&FixtureTableMatches; }

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

static int Print(const char* format, ...) {
    va_list list;
    va_start(list, format);
    int n = vfprintf(stderr, format, list);
    va_end(list);
    return n;
}

/* The C runtime as the image sees it: printf rules of msvcrt (32-bit long,
 * I64, wide texts) through a Windows va_list, its stderr, and its errno. */
__declspec(dllexport) int WINAPI FixturePrint(void) {
    errno = 0;
    int n = Print("[%d|%ld|%lu|%I64d|%llx|%s|%ls|%5.2f|%c|%-4s|%%]\n", -7, (long)-8, 0xFFFFFFFFul,
                  (__int64)-9000000000LL, 0x123456789abcULL, "narrow", L"wide", 3.14159, 'q', "ab");
    fputs("[fputs]\n", stderr);
    fwrite("[fwrite]\n", 1, 9, stderr);
    errno = ERANGE;
    return errno == ERANGE ? n : -1;
}

/* The thread environment block as the image reads it through gs: its self
 * pointer, and whether the current stack lies between its limit and base. */
__declspec(dllexport) int WINAPI FixtureTebLooksRight(void) {
    NT_TIB* tib = (NT_TIB*)NtCurrentTeb();
    char here;
    return tib != 0 && tib->Self == tib && (char*)tib->StackLimit < &here && &here < (char*)tib->StackBase;
}

/* Raises a structured exception, which the stand-in cannot dispatch. */
__declspec(dllexport) void WINAPI FixtureRaise(void) { RaiseException(0xE0000001, 0, 0, NULL); }
