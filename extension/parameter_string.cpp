/*
 * Turns paths into quoted arguments, keeping Used equal to the string's length with or without a
 * buffer. Allocate must precede the first AppendPath, because it writes only the leading space and
 * leaves Used alone.
 */
#include "extension/parameter_string.h"

#include <cstring>

#include "extension/drop_list.h"

namespace {

constexpr SIZE_T MaxCommandLine = 32767;

}  // namespace

SIZE_T LongestParameterString(const WCHAR* scannerPath) {
    // The 3 is two quotes and a space: a 40-character scanner path leaves 32766 - 43 = 32723.
    return MaxCommandLine - 1 - (static_cast<SIZE_T>(lstrlenW(scannerPath)) + 3);
}

HRESULT CParameterBuilder::Allocate(SIZE_T capacity) {
    Text.reset(static_cast<WCHAR*>(CoTaskMemAlloc(capacity * sizeof(WCHAR))));
    if (!Text) {
        return E_OUTOFMEMORY;
    }
    Capacity = capacity;
    Text.get()[0] = ' ';
    Text.get()[1] = 0;
    return S_OK;
}

HRESULT CParameterBuilder::AppendPath(const BYTE* units, SIZE_T length) {
    if (length == 0 || FindDropUnit(units, length, '"') != length) {
        return S_OK;
    }
    SIZE_T backslashes = 0;
    while (backslashes < length && DropUnitAt(units, length - 1 - backslashes) == '\\') {
        ++backslashes;
    }
    const SIZE_T footprint = length + backslashes + 3;
    if (footprint > Longest - Used) {
        return E_INVALIDARG;
    }
    if (Text) {
        // The 1 reserves the terminator's place, which Used does not count.
        if (footprint > Capacity - 1 - Used) {
            return E_UNEXPECTED;
        }
        WCHAR* tail = Text.get() + Used;
        *tail++ = '"';
        std::memcpy(tail, units, length * sizeof(WCHAR));
        tail += length;
        for (SIZE_T k = 0; k < backslashes; ++k) {
            *tail++ = '\\';
        }
        *tail++ = '"';
        *tail++ = ' ';
        *tail = 0;
    }
    Used += footprint;
    ++Passed;
    return S_OK;
}
