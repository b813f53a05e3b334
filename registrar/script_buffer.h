// A growable, always terminated UTF-16 text from the COM task allocator: the
// expanded script while it is built.
#pragma once

#include "extension/unique_handle.h"
#include "platform/win32.h"

class CScriptBuffer {
public:
    // Allocates requestedCapacity units, or 1000 when fewer than 100 are
    // asked for; Allocated() tells whether that succeeded.
    explicit CScriptBuffer(int requestedCapacity);
    CScriptBuffer(const CScriptBuffer&) = delete;
    CScriptBuffer& operator=(const CScriptBuffer&) = delete;

    BOOL Allocated() const { return Text ? TRUE : FALSE; }
    // Appends count units; FALSE when the text cannot grow that far (the
    // buffer is then only to be discarded).
    BOOL AppendText(LPCWSTR units, int count);
    // Hands the text, with its ownership, to the caller (free it with
    // CoTaskMemFree); the buffer is empty afterwards.
    LPWSTR TakeText();

    int Length() const { return TextLength; }
    int Capacity() const { return TextCapacity; }

private:
    int TextLength = 0;
    int TextCapacity = 0;
    CTaskMemory<WCHAR> Text;
};
