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

// From now on the calls work on an in-memory copy of the registry (nothing
// reaches the root; flush answers ERROR_SUCCESS), for trying a change out.
// Open handles stay on their keys.
QV_PLATFORM_EXPORT void QvTestUseRegistryCopy(void);

// Closes the attached root's registry database, replaces registry.db with
// these bytes (removing its log and shared-memory files) and attaches it
// again as a new process would: ERROR_SUCCESS, or the code every registry
// call answers from now on (the database refused, or busy).
// ERROR_INVALID_FUNCTION without a root. For reading damaged files.
QV_PLATFORM_EXPORT LONG QvTestReplaceRegistryFile(const void* bytes, size_t size);

// Checks the whole registry database now (SQLite's integrity_check), as an
// explicit check asks for: ERROR_SUCCESS, or ERROR_REGISTRY_CORRUPT with the
// reason in message (UTF-8, cut to size bytes with its terminator; message
// may be NULL), after which every registry call answers it; the store's code
// when it cannot be checked (ERROR_BUSY, ...). ERROR_SUCCESS without a root.
QV_PLATFORM_EXPORT LONG QvTestCheckRegistry(char* message, DWORD size);

// Imports a .reg file as the registry editor does: the bytes as read from
// disk (UTF-16LE with a BOM, or UTF-8 with or without one), header "Windows
// Registry Editor Version 5.00" or "REGEDIT4"; "[KEY]" creates, "[-KEY]"
// removes a subtree, "name"=- removes a value. Every line ends in a line
// ending, the last one too; the text must be valid in its encoding; key
// paths go at most 512 levels deep. All or nothing, in one transaction: a
// file with a fault changes nothing and answers ERROR_INVALID_DATA, or
// ERROR_ACCESS_DENIED for machine-wide keys in a process that is not
// elevated, with "line N: reason" (or the reason alone, for the file as a
// whole) in error (UTF-8, cut to errorSize bytes with its terminator; error
// may be NULL); a failure of the store answers its code. Not counted as a
// registry call.
QV_PLATFORM_EXPORT LONG QvTestImportRegistry(const void* bytes, size_t size, char* error, DWORD errorSize);

// What changed from the registry that a .reg file (bytes as for the import;
// for example a header and the export of every root) describes to the
// registry now, as .reg sections without the header line, importable as they
// stand: a new key with its values, new and changed values, "name"=- for a
// removed value, "[-KEY]" for a removed key; keys of the classes view named
// HKEY_CLASSES_ROOT\...; lines end in "\n". Buffer sizes as for the export;
// ERROR_INVALID_DATA when the file does not parse.
QV_PLATFORM_EXPORT LONG QvTestRegistryChanges(const void* before, size_t size, WCHAR* buffer, DWORD* chars);

// Reads size bytes as .reg text (as the import reads it) into a scratch tree
// that the registry never sees, and writes that whole tree back in the file
// form (UTF-16LE with its byte-order mark, header included, CR LF line
// ends, every root), as an export to a file writes it.
// *outSize is the buffer's size in bytes; on success it becomes the text's
// size; when the buffer is short (or NULL) the answer is ERROR_MORE_DATA and
// *outSize the size needed. ERROR_BADDB when the text does not parse. Not
// counted as a registry call.
QV_PLATFORM_EXPORT LONG QvTestParseRegText(const BYTE* bytes, DWORD size, BYTE* out, DWORD* outSize);

// The predefined key that the first part of a key path names, as reg.exe
// reads it: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
// HKEY_USERS or HKEY_CURRENT_CONFIG, or its abbreviation HKCR, HKCU, HKLM,
// HKU or HKCC, in any case (ASCII letters). NULL for any other name, and for
// NULL.
QV_PLATFORM_EXPORT HKEY QvTestRootKeyByName(LPCWSTR name);

// The full name of a predefined key ("HKEY_CLASSES_ROOT", ...), as the export
// writes it; a string that lives as long as the process. NULL for any other
// handle.
QV_PLATFORM_EXPORT LPCWSTR QvTestRootKeyName(HKEY key);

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
