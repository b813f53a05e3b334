/* Native TLS as clang compiles it for Windows: every access of a
 * _Thread_local reads the thread's TLS pointer array at gs:[0x58] and takes
 * the block at this image's _tls_index. No C runtime: the image supplies its
 * own TLS directory, so the only imports are the KERNEL32 calls below.
 * Built twice: pe_tls.dll with a small block, pe_tls_big.dll (QV_TLS_BIG)
 * with a large one whose counter starts elsewhere. */
#include <windows.h>

#ifdef QV_TLS_BIG
#define TAIL_SIZE 65536
#define COUNTER_START 0xB16
#else
#define TAIL_SIZE 16
#define COUNTER_START 0x7A11
#endif
#define TAIL_MARK 0x5A

/* The template runs from _tls_start (section .tls, sorted first) to
 * _tls_end (.tls$ZZZ, last); the compiler puts the variables in .tls$. */
ULONG _tls_index = 0;
__attribute__((section(".tls"))) char _tls_start = 0;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;
static PIMAGE_TLS_CALLBACK noCallbacks[1] = {0};
/* The linker points the image's TLS directory at this symbol. */
const IMAGE_TLS_DIRECTORY64 _tls_used = {(ULONGLONG)&_tls_start, (ULONGLONG)&_tls_end, (ULONGLONG)&_tls_index,
                                         (ULONGLONG)noCallbacks, 0, 0};

/* Not static, so that the compiler keeps the whole block. */
_Thread_local LONG counter = COUNTER_START;
_Thread_local unsigned char tail[TAIL_SIZE] = {[TAIL_SIZE - 1] = TAIL_MARK};

static DWORD slot = TLS_OUT_OF_INDEXES;
static LONG attaches, detaches;
static LONG counterAtAttach = -1;
static LONG_PTR slotAtDetach = -1;

BOOL WINAPI FixtureEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            slot = TlsAlloc();
            return slot != TLS_OUT_OF_INDEXES;
        case DLL_THREAD_ATTACH:
            InterlockedIncrement(&attaches);
            counterAtAttach = counter;
            break;
        case DLL_THREAD_DETACH:
            InterlockedIncrement(&detaches);
            slotAtDetach = (LONG_PTR)TlsGetValue(slot);
            break;
        case DLL_PROCESS_DETACH:
            TlsFree(slot);
            break;
    }
    return TRUE;
}

__declspec(dllexport) LONG WINAPI TlsFixtureCounter(void) { return counter; }
__declspec(dllexport) void WINAPI TlsFixtureSetCounter(LONG value) { counter = value; }
__declspec(dllexport) void* WINAPI TlsFixtureCounterAddress(void) { return (void*)&counter; }
/* The last byte of the block: the template's mark, and written back, which
 * a block smaller than this image's would overrun. */
__declspec(dllexport) int WINAPI TlsFixtureTail(void) {
    int mark = tail[TAIL_SIZE - 1];
    tail[TAIL_SIZE - 1] = (unsigned char)(mark + 1);
    return mark;
}
__declspec(dllexport) void* WINAPI TlsFixtureTeb(void) { return NtCurrentTeb(); }
__declspec(dllexport) ULONG WINAPI TlsFixtureIndex(void) { return _tls_index; }
__declspec(dllexport) void WINAPI TlsFixtureSetSlot(LONG_PTR value) { TlsSetValue(slot, (void*)value); }
__declspec(dllexport) LONG WINAPI TlsFixtureAttaches(void) { return attaches; }
__declspec(dllexport) LONG WINAPI TlsFixtureDetaches(void) { return detaches; }
__declspec(dllexport) LONG WINAPI TlsFixtureCounterAtAttach(void) { return counterAtAttach; }
__declspec(dllexport) LONG_PTR WINAPI TlsFixtureSlotAtDetach(void) { return slotAtDetach; }
