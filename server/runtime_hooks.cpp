// The entry points of a C++ runtime that the DLL's code names: the
// deleting destructor of a class with a virtual destructor calls the global
// operator delete, and the table of a class with a pure virtual function
// names the routine its empty slot calls. The DLL carries no C++ runtime, and no global operator
// new (a use of it fails the link): every object on the heap comes from the
// task allocator through its own class's operator new and delete, so this
// is only ever reached with a task-allocator block, if at all. On the host
// the C++ runtime of the toolchain serves it.
#ifdef _WIN32
#include <cstddef>

#include "platform/win32.h"
#include "server/image_hardening.h"

void operator delete(void* block) noexcept {
    CoTaskMemFree(block);
}
void operator delete(void* block, std::size_t) noexcept {
    CoTaskMemFree(block);
}

// Reached only through an object under construction or destruction: a fault
// of the module that nothing can recover from, so the process ends at once,
// as a fast fail (FAST_FAIL_FATAL_APP_EXIT) ends it.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
    FastFail(FastFailFatalAppExit);
}
#endif
