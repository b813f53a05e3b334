// What the loader answers other subsystems about the PE images it maps (not
// exported): the kernel's VirtualQuery tells image pages from others.
#pragma once

namespace qvp::pe {

// True when the address lies in a mapped PE image. Takes no lock, as
// VirtualQuery takes none on Windows: any thread may ask at any time.
bool IsImageAddress(const void* address);

}  // namespace qvp::pe
