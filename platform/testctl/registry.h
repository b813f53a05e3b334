// Test control for the registry stand-in.
#pragma once
#include <string>

#include "../win32.h"

// Back to the clean default contents (the keys a clean system has). Handles
// stay open: one to a key of the old contents answers ERROR_KEY_DELETED
// (closing it still succeeds). Pending faults are cancelled.
QV_PLATFORM_EXPORT void QvTestResetRegistry(void);

// Saves the registry to registry.reg in the attached root now (atomically,
// through registry.reg.tmp). ERROR_SUCCESS, or ERROR_CANTWRITE when the file
// cannot be written; ERROR_SUCCESS without a root (nothing to save).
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

// From now on nothing is saved to the root (at exit or on flush, which
// answers ERROR_SUCCESS): the calls work on a copy of what was loaded, for
// trying a change out.
QV_PLATFORM_EXPORT void QvTestUseRegistryCopy(void);

// Imports a .reg file as the registry editor does: the bytes as read from
// disk (UTF-16LE with a BOM, or UTF-8 with or without one), header "Windows
// Registry Editor Version 5.00" or "REGEDIT4"; "[KEY]" creates, "[-KEY]"
// removes a subtree, "name"=- removes a value. All or nothing: a file with a
// fault changes nothing and answers ERROR_INVALID_DATA, or ERROR_ACCESS_DENIED
// for machine-wide keys in a process that is not elevated, with "line N:
// reason" in error (UTF-8, cut to errorSize bytes with its terminator; error
// may be NULL). Not counted as a registry call.
QV_PLATFORM_EXPORT LONG QvTestImportRegistry(const void* bytes, size_t size, char* error, DWORD errorSize);

// What changed from the registry that a .reg file (bytes as for the import;
// for example a header and the export of every root) describes to the
// registry now, as .reg sections without the header line, importable as they
// stand: a new key with its values, new and changed values, "name"=- for a
// removed value, "[-KEY]" for a removed key; keys of the classes view named
// HKEY_CLASSES_ROOT\...; lines end in "\n". Buffer sizes as for the export;
// ERROR_INVALID_DATA when the file does not parse.
QV_PLATFORM_EXPORT LONG QvTestRegistryChanges(const void* before, size_t size, WCHAR* buffer, DWORD* chars);

// Reads size bytes as the text of a registry.reg file (UTF-16LE with a
// byte-order mark, or UTF-8 with or without one) into a scratch tree that
// the registry never sees, and writes that tree back in the file's form
// (UTF-16LE with its byte-order mark, header included), as a save would.
// *outSize is the buffer's size in bytes; on success it becomes the text's
// size; when the buffer is short (or NULL) the answer is ERROR_MORE_DATA and
// *outSize the size needed. ERROR_BADDB when the text does not parse (as the
// file would be set aside at attach). Not counted as a registry call.
QV_PLATFORM_EXPORT LONG QvTestParseRegText(const BYTE* bytes, DWORD size, BYTE* out, DWORD* outSize);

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

// QvTestParseRegText's written-back text as bytes; false when the text does
// not parse.
inline bool QvTestParseRegTextBytes(const void* bytes, size_t size, std::string& written) {
    DWORD needed = 0;
    const BYTE* in = static_cast<const BYTE*>(bytes);
    LONG result = QvTestParseRegText(in, static_cast<DWORD>(size), nullptr, &needed);
    if (result != ERROR_MORE_DATA) return false;
    written.assign(needed, '\0');
    result = QvTestParseRegText(in, static_cast<DWORD>(size), reinterpret_cast<BYTE*>(written.data()), &needed);
    if (result != ERROR_SUCCESS) return false;
    written.resize(needed);
    return true;
}
