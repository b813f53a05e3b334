#include "extension/bounded_text.h"

#include <cstring>

namespace {

inline HRESULT TextCut() {
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

bool CapacityAllowed(SIZE_T capacity) {
    return capacity != 0 && capacity <= BoundedTextMaxCapacity;
}

// Copies source to out while room lasts, the terminator's place included.
// Answers false when the room ran out first: then out holds room - 1 units of
// source and the terminator, as if the last unit copied had been overwritten.
bool CopyWhileRoom(WCHAR*& out, SIZE_T& room, const WCHAR* source) {
    const SIZE_T most = room - 1;
    SIZE_T length = 0;
    // Four units a step while they all are text; && stops at the first
    // terminator, so nothing past it is read.
    while (most - length >= 4 && source[length] != 0 && source[length + 1] != 0 && source[length + 2] != 0 &&
           source[length + 3] != 0) {
        length += 4;
    }
    while (length < most && source[length] != 0) {
        ++length;
    }
    std::memcpy(out, source, length * sizeof(WCHAR));
    out += length;
    room -= length;
    *out = 0;
    return source[length] == 0;
}

}  // namespace

HRESULT AppendBounded(WCHAR* destination, SIZE_T capacity, const WCHAR* source) {
    if (destination == nullptr || source == nullptr || !CapacityAllowed(capacity)) {
        return E_INVALIDARG;
    }
    SIZE_T length = 0;
    while (length < capacity && destination[length] != 0) {
        ++length;
    }
    if (length == capacity) {
        return E_INVALIDARG;
    }
    WCHAR* out = destination + length;
    SIZE_T room = capacity - length;  // the terminator's place included
    return CopyWhileRoom(out, room, source) ? S_OK : TextCut();
}

HRESULT FormatBoundedList(WCHAR* destination, SIZE_T capacity, const WCHAR* format, const WCHAR* const* arguments,
                          SIZE_T argumentCount) {
    if (destination == nullptr || format == nullptr || !CapacityAllowed(capacity) ||
        (argumentCount != 0 && arguments == nullptr)) {
        return E_INVALIDARG;
    }
    // Check the whole format first, so a bad one leaves the destination as it was.
    SIZE_T directives = 0;
    for (const WCHAR* f = format; *f != 0; ++f) {
        if (*f != '%') {
            continue;
        }
        ++f;
        if (*f == 's') {
            if (directives == argumentCount || arguments[directives] == nullptr) {
                return E_INVALIDARG;
            }
            ++directives;
        } else if (*f != '%') {
            return E_INVALIDARG;
        }
    }
    if (directives != argumentCount) {
        return E_INVALIDARG;
    }

    WCHAR* out = destination;
    SIZE_T room = capacity;
    SIZE_T next = 0;
    for (const WCHAR* f = format; *f != 0; ++f) {
        WCHAR single[2] = {*f, 0};
        const WCHAR* piece = single;
        if (*f == '%') {
            ++f;
            if (*f == 's') {
                piece = arguments[next++];
            } else {
                single[0] = '%';
            }
        }
        if (!CopyWhileRoom(out, room, piece)) {
            return TextCut();
        }
    }
    *out = 0;
    return S_OK;
}

BOOL StripTrailingBackslash(WCHAR* path) {
    if (path == nullptr) {
        return FALSE;
    }
    SIZE_T length = 0;
    while (length < MAX_PATH && path[length] != 0) {
        ++length;
    }
    if (length == 0 || length == MAX_PATH || path[length - 1] != '\\') {
        return FALSE;
    }
    path[length - 1] = 0;
    return TRUE;
}
