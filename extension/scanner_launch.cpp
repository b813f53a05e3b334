// Locating the scanner and starting it for either entry's command.
#include "extension/scanner_launch.h"

#include "extension/bounded_text.h"

namespace {

// The folder QUVARO and in it QVΔRTP.exe (the third letter is U+0394).
constexpr WCHAR ScannerRelativePath[] = W("QUVARO\\QV\u0394RTP.exe");
constexpr WCHAR LaunchOperation[] = W("runas");

// ShellExecuteW answers a value above 32 on success.
constexpr INT_PTR LaunchSucceededAbove = 32;

bool IsDriveLetter(WCHAR c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool IsFullyQualifiedPath(const WCHAR* path) {
    if (path == nullptr) {
        return false;
    }
    if (IsDriveLetter(path[0]) && path[1] == ':' && path[2] == '\\') {
        return true;
    }
    // "\\server\share\...", "\\?\..." and "\\.\...": the name carries its root.
    return path[0] == '\\' && path[1] == '\\' && path[2] != 0 && path[2] != '\\';
}

void LocateScanner(WCHAR (&scannerPath)[MAX_PATH]) {
    scannerPath[0] = 0;
    WCHAR folder[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILESX86, FALSE)) {
        return;
    }
    StripTrailingBackslash(folder);
    if (FormatBounded(scannerPath, MAX_PATH, W("%s\\%s"), folder, ScannerRelativePath) != S_OK) {
        scannerPath[0] = 0;  // a cut path would name some other program
    }
}

HRESULT LaunchScanner(const WCHAR* scannerPath, CTaskMemory<WCHAR>& parameters, HWND owner) {
    // A rooted relative path would resolve against the host's current drive,
    // where anyone may have planted a program; it is never run elevated.
    if (!IsFullyQualifiedPath(scannerPath)) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    SetLastError(ERROR_SUCCESS);
    const HINSTANCE launched =
        ShellExecuteW(owner, LaunchOperation, scannerPath, parameters.get(), nullptr, SW_SHOWNORMAL);
    const DWORD error = GetLastError();
    parameters.reset();
    if (reinterpret_cast<INT_PTR>(launched) > LaunchSucceededAbove) {
        return S_OK;
    }
    // The user said no to elevation: the command was taken, nothing to report.
    if (error == ERROR_CANCELLED) {
        return S_OK;
    }
    return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}
