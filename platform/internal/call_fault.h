// A test-control fault on one platform call: every call is counted, and the
// n-th one from the moment the fault is set fails (not exported).
#pragma once

#include <atomic>

#include "../win32/base.h"

namespace qvp {

class CCallFault {
public:
    // Counts one call and answers whether it is to fail.
    bool NextCallFails() {
        const ULONG call = Calls.fetch_add(1) + 1;
        return FailAt.load() == call;
    }
    // n = 1: the next call; 0 cancels.
    void Arm(ULONG n) { FailAt.store(n == 0 ? 0 : Calls.load() + n); }
    ULONG CallCount() const { return Calls.load(); }

private:
    std::atomic<ULONG> Calls{0};
    std::atomic<ULONG> FailAt{0};  // absolute call number; 0 = none
};

}  // namespace qvp
