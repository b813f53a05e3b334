#include "registrar/key_handle.h"

namespace {
// Registry key names are at most 255 characters.
constexpr DWORD kSubKeyNameSize = 256;
}  // namespace

LONG CKeyHandle::Replace(HKEY key) {
    LONG closed = CloseKey();
    Key.reset(key);
    return closed;
}

LONG CKeyHandle::OpenKey(HKEY parent, LPCWSTR subKey, REGSAM access) {
    HKEY opened = nullptr;
    LONG result = RegOpenKeyExW(parent, subKey, 0, access, &opened);
    if (result != ERROR_SUCCESS) return result;
    return Replace(opened);
}

LONG CKeyHandle::CreateKey(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                           LPSECURITY_ATTRIBUTES security, LPDWORD disposition) {
    HKEY created = nullptr;
    DWORD how = 0;
    LONG result = RegCreateKeyExW(parent, subKey, 0, keyClass, options, access, security, &created, &how);
    if (result != ERROR_SUCCESS) return result;
    if (disposition != nullptr) *disposition = how;
    return Replace(created);
}

// The close's own code is the answer, so the key is taken from the owner
// and closed here.
LONG CKeyHandle::CloseKey() {
    HKEY key = Key.release();
    if (key == nullptr) return ERROR_SUCCESS;
    return RegCloseKey(key);
}

void CKeyHandle::Borrow(HKEY key) {
    // A handle that still owned a key would leak it here.
    CloseKey();
    Key.reset(key);
}

LONG CKeyHandle::WriteMultiString(LPCWSTR valueName, LPCWSTR list) {
    if (list == nullptr) return ERROR_INVALID_DATA;
    // One walk over the list: past each string and its terminator, up to and
    // including the first empty string.
    LPCWSTR end = list;
    for (;;) {
        bool empty = *end == 0;
        while (*end != 0) ++end;
        ++end;
        if (empty) break;
    }
    size_t bytes = static_cast<size_t>(end - list) * sizeof(WCHAR);
    if (bytes > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
    return RegSetValueExW(Key.get(), valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list),
                          static_cast<DWORD>(bytes));
}

LONG CKeyHandle::DeleteSubtree(LPCWSTR subKey) {
    CKeyHandle subtree;
    LONG result = subtree.OpenKey(Key.get(), subKey, kKeyReadWrite);
    if (result != ERROR_SUCCESS) return result;
    // Always index 0: each subkey found is gone before the next enumeration.
    WCHAR name[kSubKeyNameSize];
    for (;;) {
        DWORD size = kSubKeyNameSize;
        FILETIME written;
        if (RegEnumKeyExW(subtree.Get(), 0, name, &size, nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS) break;
        result = subtree.DeleteSubtree(name);
        if (result != ERROR_SUCCESS) return result;
    }
    subtree.CloseKey();
    return RegDeleteKeyW(Key.get(), subKey);
}
