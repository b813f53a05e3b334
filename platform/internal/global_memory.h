// Global memory facts shared inside the platform library (not exported).
#pragma once

#include <cstdint>

#include "../win32/base.h"

namespace qvp {

// Grows each time a global block is freed, so that a position remembered
// inside a block (the drag-query cache) is known to be stale once a block
// at the same address may be a different one.
uint64_t GlobalFreeCount();

// A number unique to the allocation behind a live handle (handle values are
// reused once freed); 0 for a handle that is not live.
uint64_t GlobalBlockSerial(HGLOBAL handle);

}  // namespace qvp
