// Where the scanner is, and its start: the one launcher behind both menu
// entries, so that each starts the same program, elevated, the same way.
#pragma once

#include "extension/unique_handle.h"
#include "platform/win32.h"

// Fills scannerPath: the 32-bit Program Files folder less one trailing
// backslash, then QUVARO\QVΔRTP.exe. Empty when the folder cannot be
// obtained or the path does not fit.
void LocateScanner(WCHAR (&scannerPath)[MAX_PATH]);

// Starts the scanner elevated ("runas") with the parameter string, its
// consent prompt owned by `owner` (null: none), and releases the string
// once the start was tried. S_OK also when the user
// declines elevation; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the
// scanner's path is not fully qualified (nothing is started and the string
// stays held); otherwise a failed start's error.
HRESULT LaunchScanner(const WCHAR* scannerPath, CTaskMemory<WCHAR>& parameters, HWND owner);

// Whether a path names its volume itself ("X:\..." or a UNC "\\server..."),
// so that it does not resolve against the current drive or directory.
bool IsFullyQualifiedPath(const WCHAR* path);
