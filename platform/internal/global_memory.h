// Global memory facts shared inside the platform library (not exported).
#pragma once

#include <cstdint>

#include "../win32/base.h"

namespace qvp {

// A number unique to the allocation behind a live handle (handle values are
// reused once freed); 0 for a handle that is not live.
uint64_t GlobalBlockSerial(HGLOBAL handle);

}  // namespace qvp
