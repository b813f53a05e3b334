// The threads' side of PE images: thread environment blocks through gs, the
// images' native TLS blocks, and the notifications their TLS callbacks and
// entry points get. Inside the loader; every call expects the loader lock.
#pragma once

#include "platform/loader/pe_image.h"
#include "platform/win32.h"

namespace qvp::pe {

// The image's TLS callbacks and entry point for one notification; detaches
// run the entry point before the callbacks. The entry point's answer.
BOOL Notify(Image& image, HMODULE handle, DWORD reason);

// Takes a TLS index for an image with a TLS directory and writes it where
// the directory says. False for an unsound directory or no free index.
bool SetUpTls(Image& image);

// The image is running as module `handle`: every thread gets its TLS
// block, and threads that start from now on DLL_THREAD_ATTACH. 0, or
// ERROR_NOT_ENOUGH_MEMORY (then not running; ReleaseTls frees what was made).
uint32_t StartThreads(Image& image, HMODULE handle);

// A running image gets DLL_PROCESS_DETACH, then no more thread
// notifications. True when it was running.
bool StopThreads(Image& image, HMODULE handle);

// Frees the image's TLS blocks and its index.
void ReleaseTls(Image& image);

}  // namespace qvp::pe
