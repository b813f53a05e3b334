// The control-flow guard of PE images and their fast fails: the check and
// dispatch the loader writes into a guarded image's load configuration,
// the guarded images they consult, and what the fault handler needs to
// report a fast fail. Inside the loader.
#pragma once

#include <cstdint>

#include "platform/loader/pe_image.h"

namespace qvp::pe {

// The exit status of a process ended by a fast fail (int 0x29): the low
// byte of Windows' STATUS_STACK_BUFFER_OVERRUN (0xC0000409).
constexpr int kFastFailExitStatus = 9;

// The stand-in's check (target in rcx) and dispatch (target in rax, then a
// jump to it), both with the Windows x64 convention, every argument
// register kept. A target inside a guarded image is valid only when it is
// an entry of that image's function table; any other (the host's code, an
// image without the guard) is valid. An invalid one ends the process with
// __fastfail(FAST_FAIL_GUARD_ICALL_CHECK_FAILURE), the target in rax.
void* GuardCheckFunction();
void* GuardDispatchFunction();

// Lists a guarded image for the check, from its table as read at load.
// False when the list is full (64 guarded images at once).
bool AddGuardedImage(const Image& image);
// Takes it off the list (nothing when it is not listed).
void RemoveGuardedImage(const Image& image);

// True when pc is the fast fail of the check or the dispatch: its return
// address, at the stack pointer, is the guarded call. Signal-safe.
bool IsGuardFailure(uintptr_t pc);

}  // namespace qvp::pe
