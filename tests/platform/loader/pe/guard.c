/* A DLL hardened as the module is: the control-flow guard, the stack
 * protector against a guard and a failure routine of its own, its own entry
 * point (no C runtime), its load configuration in loadconfig.S, and its
 * import address table in a read-only section. Built three ways:
 * pe_guard.dll (guarded), pe_noguard.dll (no guard: the load configuration's
 * default check and dispatch stay) and pe_guard_wide.dll (guarded, its load
 * configuration naming a function table of its own with a flag byte per
 * entry, QV_WIDE_TABLE). */
#include <windows.h>

#define DEFAULT_COOKIE 0x00002B992DDFA232ull

/* The build-time value; the loader may replace it before the entry point. */
UINT_PTR __stack_chk_guard = DEFAULT_COOKIE;
static UINT_PTR cookieAtEntry;
static LONG threadCalls;

/* __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE), as the platform's own
 * check ends a process whose cookie was overwritten. */
__attribute__((noreturn, no_stack_protector)) void __stack_chk_fail(void) {
    __asm__ volatile("movl $2, %%ecx\n\tint $0x29" ::: "rcx", "memory");
    __builtin_unreachable();
}

/* Built without the protector: it may change the cookie that protected
 * functions compare against. A cookie the loader left at its build-time
 * value is replaced here, before any protected function runs. */
__attribute__((no_stack_protector)) BOOL WINAPI FixtureEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        cookieAtEntry = __stack_chk_guard;
        if (__stack_chk_guard == DEFAULT_COOKIE) {
            UINT_PTR mixed = (UINT_PTR)GetCurrentProcessId() << 24 ^ (UINT_PTR)GetCurrentThreadId() << 4 ^
                             (UINT_PTR)&mixed;
            mixed &= 0x0000FFFFFFFFFFFFull;
            if (mixed == DEFAULT_COOKIE || mixed == 0) mixed ^= 0x4711;
            __stack_chk_guard = mixed;
        }
        DisableThreadLibraryCalls(instance);
    }
    if (reason == DLL_THREAD_ATTACH || reason == DLL_THREAD_DETACH) InterlockedIncrement(&threadCalls);
    return TRUE;
}

/* Targets of indirect calls (loadconfig.S lists them in the wide table). */
__attribute__((noinline)) int GuardTwiceTarget(int x) { return 2 * x; }
__attribute__((noinline)) int GuardThriceTarget(int x) { return 3 * x; }
__attribute__((noinline)) LONGLONG GuardDigitsTarget(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d) {
    return a * 1000 + b * 100 + c * 10 + d;
}
__attribute__((noinline)) double GuardWeightedTarget(double a, double b, double c, double d) {
    return a + 2 * b + 4 * c + 8 * d;
}
static LONGLONG (*volatile digits)(LONGLONG, LONGLONG, LONGLONG, LONGLONG) = GuardDigitsTarget;
static double (*volatile weighted)(double, double, double, double) = GuardWeightedTarget;

__declspec(dllexport) void* WINAPI GuardTwice(void) { return (void*)GuardTwiceTarget; }
__declspec(dllexport) void* WINAPI GuardThrice(void) { return (void*)GuardThriceTarget; }
/* An indirect call as the compiler makes it (through the dispatch pointer
 * when guarded). */
__declspec(dllexport) int WINAPI GuardCall(void* target, int x) {
    int (*volatile function)(int) = (int (*)(int))target;
    int result = function(x);
    __asm__ volatile("" ::: "memory");  // a call from here, not a jump: a failure names this function
    return result;
}
/* Indirect calls whose four integer or four floating-point arguments must
 * reach the target unchanged. */
__declspec(dllexport) LONGLONG WINAPI GuardCallDigits(void) { return digits(1, 2, 3, 4); }
__declspec(dllexport) double WINAPI GuardCallWeighted(void) { return weighted(1.5, 2.5, 3.5, 4.5); }

/* A protected function that writes `count` bytes into a 16-byte array. */
__declspec(dllexport) int WINAPI GuardOverrun(int count) {
    char buffer[16];
    volatile char* p = buffer;
    for (int i = 0; i < count; ++i) p[i] = (char)i;
    return p[0];
}

__declspec(dllexport) UINT_PTR WINAPI GuardCookie(void) { return __stack_chk_guard; }
__declspec(dllexport) UINT_PTR WINAPI GuardCookieAtEntry(void) { return cookieAtEntry; }
/* Through the import address table, bound although it is read-only. */
__declspec(dllexport) DWORD WINAPI GuardProcessId(void) { return GetCurrentProcessId(); }
__declspec(dllexport) LONG WINAPI GuardThreadCalls(void) { return threadCalls; }
