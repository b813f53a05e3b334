// The entry points of a C++ runtime that the DLL's code names: the
// deleting destructor of a class with a virtual destructor calls the global
// operator delete. The DLL carries no C++ runtime, and no global operator
// new (a use of it fails the link): every object on the heap comes from the
// task allocator through its own class's operator new and delete, so this
// is only ever reached with a task-allocator block, if at all. On the host
// the C++ runtime of the toolchain serves it.
#ifdef _WIN32
#include <cstddef>

#include "platform/win32.h"

void operator delete(void* block) noexcept {
    CoTaskMemFree(block);
}
void operator delete(void* block, std::size_t) noexcept {
    CoTaskMemFree(block);
}
#endif
