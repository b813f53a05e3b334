// The selection's paths read from an IShellItemArray, one item at a time in
// one pass, as the parameter builder takes them (see parameter_string.h).
#pragma once

#include "extension/unique_handle.h"
#include "platform/win32.h"

// Each item's file-system path (SIGDN_FILESYSPATH), held only until the
// next item is read. An item without one (a library, a printer, a phone:
// GetDisplayName refuses it) reads as an empty path, which the builder
// leaves out as it does a path it cannot pass.
class CShellItemReader {
public:
    // The array is only borrowed: the caller keeps its reference.
    explicit CShellItemReader(IShellItemArray* items) : Items(items) {}
    CShellItemReader(const CShellItemReader&) = delete;
    CShellItemReader& operator=(const CShellItemReader&) = delete;

    // The array's count, asked once: S_OK with *count, or the array's
    // failure (and then every call fails alike). *count is set only on
    // success.
    HRESULT Count(DWORD* count);

    // S_OK with the next path in Units and Length (Length 0 for an item
    // without a file-system path); S_FALSE after the last item; the array's
    // failure when it cannot be counted or an item cannot be had, and
    // E_OUTOFMEMORY when a path cannot be had for want of memory, since
    // leaving that item out would scan less than was chosen. After a
    // failure every call fails alike.
    HRESULT Next();

    const BYTE* Units = nullptr;
    SIZE_T Length = 0;

private:
    IShellItemArray* Items;
    DWORD ItemCount = 0;
    DWORD Index = 0;
    bool Counted = false;
    HRESULT Failure = S_OK;
    CTaskMemory<WCHAR> Name;
};
