// The selection's paths read straight out of a locked CF_HDROP block, in one
// pass from its start: a DROPFILES header, then at pFiles the paths, each
// NUL-terminated, and one more NUL that ends the list.
#pragma once

#include <cstring>

#include "extension/unique_handle.h"
#include "platform/win32.h"

// Reads a UTF-16 unit that may stand at any byte offset: the list starts at
// pFiles, which nothing keeps even.
inline WCHAR DropUnitAt(const BYTE* units, SIZE_T index) {
    WCHAR unit;
    std::memcpy(&unit, units + index * sizeof(WCHAR), sizeof(unit));
    return unit;
}

// The index of the first unit equal to `unit` among `count`, or `count`.
SIZE_T FindDropUnit(const BYTE* units, SIZE_T count, WCHAR unit);

// Every read stays inside the `size` bytes given, so a list that a provider
// built short, or a header that points past the block, is refused instead of
// read beyond the block.
class CDropList {
public:
    // block and size as GlobalLock and GlobalSize give them (the size may be
    // larger than the list needs).
    CDropList(const void* block, SIZE_T size);
    CDropList(const CDropList&) = delete;
    CDropList& operator=(const CDropList&) = delete;

    // S_OK with the next path in Units and Length (Length 0 for an ANSI
    // path that does not convert); S_FALSE at the list's end; E_INVALIDARG
    // when the header does not fit the block or the list's final terminator
    // does not lie inside it; E_OUTOFMEMORY when an ANSI path cannot be
    // converted for want of memory. After a failure every call fails alike.
    HRESULT Next();

    // The most UTF-16 units the paths still to be read can take, their
    // terminators included: a CP_ACP conversion gives at most one unit a
    // byte, so an ANSI list counts its bytes.
    SIZE_T UnitsLeft() const { return Wide ? Left / sizeof(WCHAR) : Left; }
    // The units of the path Next read: Length UTF-16 units, read with
    // DropUnitAt or copied as bytes (they need not be aligned).
    const BYTE* Units = nullptr;
    SIZE_T Length = 0;

private:
    HRESULT Convert(const BYTE* bytes, SIZE_T count);

    const BYTE* Position = nullptr;  // the next path's first byte
    SIZE_T Left = 0;                 // bytes from Position to the block's end
    bool Wide = true;
    HRESULT Failure = S_OK;
    WCHAR ShortText[MAX_PATH];  // a converted ANSI path that fits
    CTaskMemory<WCHAR> LongText;
    SIZE_T LongCapacity = 0;
};
