// What registration tests read of the registry: the approved-extensions key
// and the part of HKEY_CLASSES_ROOT the extension's script touches.
#pragma once

#include <string>

#include "tests/registrar/registry_fixture.h"

namespace qvtest {

inline constexpr const WCHAR* kApprovedKey =
    W("Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");
inline constexpr const WCHAR* kApprovedName = W("{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}");

// HKEY_CLASSES_ROOT under the keys the registration touches.
inline std::string ClassesTree() {
    std::string out;
    for (const WCHAR* key : {W("AllFilesystemObjects"), W("CLSID"), W("Folder")})
        out += DumpTree(HKEY_CLASSES_ROOT, key);
    return out;
}

inline bool KeyExists(HKEY root, const WCHAR* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

}  // namespace qvtest
