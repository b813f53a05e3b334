#include "registrar/script_buffer.h"

#include <climits>
#include <cstring>

namespace {
constexpr int kSmallestRequest = 100;
constexpr int kDefaultCapacity = 1000;
// Doubling above this would leave the 32-bit signed capacity.
constexpr int kLargestDoubling = 0x3FFFFFFF;
}  // namespace

CScriptBuffer::CScriptBuffer(int requestedCapacity) {
    int capacity = requestedCapacity < kSmallestRequest ? kDefaultCapacity : requestedCapacity;
    Text.reset(static_cast<LPWSTR>(CoTaskMemAlloc(static_cast<SIZE_T>(capacity) * sizeof(WCHAR))));
    if (!Text) return;
    TextCapacity = capacity;
    Text.get()[0] = 0;
}

BOOL CScriptBuffer::AppendText(LPCWSTR units, int count) {
    if (!Text || count < 0) return FALSE;
    // The same limits as 32-bit signed arithmetic, without overflowing.
    long long need = static_cast<long long>(TextLength) + count + 1;
    if (need > INT_MAX) return FALSE;
    int capacity = TextCapacity;
    while (capacity <= need) {
        if (capacity > kLargestDoubling) return FALSE;
        capacity *= 2;
    }
    if (capacity != TextCapacity) {
        auto* grown = static_cast<LPWSTR>(CoTaskMemRealloc(Text.get(), static_cast<SIZE_T>(capacity) * sizeof(WCHAR)));
        if (grown == nullptr) return FALSE;
        // The old block is the new one's now: given up, never freed.
        Text.release();
        Text.reset(grown);
        TextCapacity = capacity;
    }
    if (count > 0) std::memcpy(Text.get() + TextLength, units, static_cast<size_t>(count) * sizeof(WCHAR));
    TextLength += count;
    Text.get()[TextLength] = 0;
    return TRUE;
}

LPWSTR CScriptBuffer::TakeText() {
    TextLength = 0;
    TextCapacity = 0;
    return Text.release();
}
