#include "registrar/root_keys.h"

// The module's own table, apart from the stand-in's: system code cannot include the stand-in, and a
// script also names HKPD and HKDD, which reg.exe does not.
const RootKeyRow RootKeyTable[14] = {
    {W("HKCR"), HKEY_CLASSES_ROOT},
    {W("HKCU"), HKEY_CURRENT_USER},
    {W("HKLM"), HKEY_LOCAL_MACHINE},
    {W("HKU"), HKEY_USERS},
    {W("HKPD"), HKEY_PERFORMANCE_DATA},
    {W("HKDD"), HKEY_DYN_DATA},
    {W("HKCC"), HKEY_CURRENT_CONFIG},
    {W("HKEY_CLASSES_ROOT"), HKEY_CLASSES_ROOT},
    {W("HKEY_CURRENT_USER"), HKEY_CURRENT_USER},
    {W("HKEY_LOCAL_MACHINE"), HKEY_LOCAL_MACHINE},
    {W("HKEY_USERS"), HKEY_USERS},
    {W("HKEY_PERFORMANCE_DATA"), HKEY_PERFORMANCE_DATA},
    {W("HKEY_DYN_DATA"), HKEY_DYN_DATA},
    {W("HKEY_CURRENT_CONFIG"), HKEY_CURRENT_CONFIG},
};

HKEY FindRootKey(LPCWSTR token) {
    for (const RootKeyRow& row : RootKeyTable) {
        if (lstrcmpiW(token, row.Name) == 0) return row.RootKey;
    }
    return nullptr;
}
