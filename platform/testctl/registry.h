// Test control for the registry stand-in.
#pragma once
#include <string>

#include "../win32.h"

// Back to the clean default contents (the keys a clean system has). Handles
// stay open: one to a key of the old contents answers ERROR_KEY_DELETED
// (closing it still succeeds). Pending faults are cancelled.
QV_PLATFORM_EXPORT void QvTestResetRegistry(void);

// Every registry change is kept when its call returns; this forces what is
// kept to the disk as well (as RegFlushKey). ERROR_SUCCESS, or the store's
// failure; ERROR_SUCCESS without a root.
QV_PLATFORM_EXPORT LONG QvTestFlushRegistry(void);

// The n-th registry call from now whose function name is functionName (NULL:
// any Reg* call) fails with code and changes nothing (1 = the next one);
// n = 0 cancels. One fault is pending at a time; a new one replaces it.
QV_PLATFORM_EXPORT void QvTestFailRegistryCall(ULONG n, const char* functionName, LONG code);

// Reg* calls made so far in the process (failed and faulted ones included).
QV_PLATFORM_EXPORT ULONG QvTestRegistryCalls(void);

// Open handles other than the predefined keys (handles to deleted keys
// included), for leak checks.
QV_PLATFORM_EXPORT LONG QvTestOpenRegistryHandles(void);

// The subtree of root\subKey (subKey NULL or empty: root itself) as text in
// the .reg format, without the header line: for each key, parent before
// child and siblings in case-insensitive name order, a line "[path]" (the
// root's full name, then the names as stored), then one line per value in
// case-insensitive name order, the default value "@" first. Lines end in
// "\n"; long hex data is not wrapped; a line break inside a quoted name is
// written as \n or \r, as in the saved file. *chars is the buffer's size in
// characters; on success it becomes the text's length without the
// terminator; when the buffer is short (or NULL) the answer is
// ERROR_MORE_DATA and *chars the size needed, terminator included. A missing
// key answers ERROR_FILE_NOT_FOUND. Not counted as a registry call.
QV_PLATFORM_EXPORT LONG QvTestExportRegistry(HKEY root, LPCWSTR subKey, WCHAR* buffer, DWORD* chars);

// Applies .reg text (the bytes of a file: UTF-16LE with its byte-order mark,
// or UTF-8) in one transaction. A text with any error changes nothing and
// answers ERROR_BADDB, with "fileName:line: reason" in message (NUL-ended,
// cut to messageSize); a store failure answers its code. message may be
// NULL.
QV_PLATFORM_EXPORT LONG QvTestImportRegistry(const char* bytes, DWORD size, const char* fileName, char* message,
                                             DWORD messageSize);

// The same as a string; empty when the key does not exist.
inline std::u16string QvTestExportRegistryText(HKEY root, const WCHAR* subKey = nullptr) {
    DWORD chars = 0;
    if (QvTestExportRegistry(root, subKey, nullptr, &chars) != ERROR_MORE_DATA) return std::u16string();
    for (;;) {
        std::u16string text(chars, u'\0');
        DWORD size = chars;
        LONG result = QvTestExportRegistry(root, subKey, text.data(), &size);
        if (result == ERROR_SUCCESS) {
            text.resize(size);
            return text;
        }
        if (result != ERROR_MORE_DATA) return std::u16string();
        chars = size;
    }
}
