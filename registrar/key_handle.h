// The owning wrapper of one open registry key (held by the shared owner
// template), with the key operations the registration engine needs. Results
// are Win32 codes (0 for success); the callers turn them into HRESULTs where
// they give up.
#pragma once

#include "extension/unique_handle.h"
#include "platform/win32.h"

class CKeyHandle {
public:
    CKeyHandle() = default;
    ~CKeyHandle() { CloseKey(); }
    CKeyHandle(const CKeyHandle&) = delete;
    CKeyHandle& operator=(const CKeyHandle&) = delete;

    // The key this handle refers to, or null.
    HKEY Get() const { return Key.get(); }

    // Opens parent\subKey. On failure answers the open's code and the handle
    // still refers to what it did; on success the old key is released first
    // and the answer is that release's code (0 when there was none).
    LONG OpenKey(HKEY parent, LPCWSTR subKey, REGSAM access);
    // Opens or creates parent\subKey; failure and success as for OpenKey. A
    // given disposition output receives the disposition on success only.
    LONG CreateKey(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                   LPSECURITY_ATTRIBUTES security, LPDWORD disposition);
    // Releases the key, if any; answers the close's code, or 0.
    LONG CloseKey();

    // Lends a key that the handle must not release: the user calls Forget
    // before the handle is destroyed or reused.
    void Borrow(HKEY key);
    void Forget() { Key.release(); }

    // Writes a REG_MULTI_SZ value from a list of strings that ends at its
    // first empty string. ERROR_INVALID_DATA for a null list.
    LONG WriteMultiString(LPCWSTR valueName, LPCWSTR list);
    // Deletes this key's subkey with everything beneath it, deepest first.
    // Stops at the first failure and leaves what is not yet deleted in place.
    LONG DeleteSubtree(LPCWSTR subKey);

private:
    LONG Replace(HKEY key);

    CUniqueRegistryKey Key;
};

// Access masks the engine opens keys with.
constexpr REGSAM kKeyReadWrite = KEY_READ | KEY_WRITE;  // 0x2001F
