/*
 * Holds the value-letter table and a linear, case-blind check of a name against the protected
 * keys.
 */
#include "registrar/value_types.h"

// M's combined tag only selects WriteList in WriteValue; no by-reference string is passed.
const ValueTypeRow ValueTypeTable[4] = {
    {W("S"), VT_BSTR},
    {W("M"), VT_BYREF | VT_BSTR},
    {W("D"), VT_UI4},
    {W("B"), VT_UI1},
};

const LPCWSTR NeverDeleteKeys[12] = {
    W("AppID"),    W("CLSID"),     W("Component Categories"),
    W("FileType"), W("Interface"), W("Hardware"),
    W("Mime"),     W("SAM"),       W("SECURITY"),
    W("SYSTEM"),   W("Software"),  W("TypeLib"),
};

BOOL IsNeverDeleteKey(LPCWSTR name) {
    for (LPCWSTR entry : NeverDeleteKeys) {
        if (lstrcmpiW(name, entry) == 0) return TRUE;
    }
    return FALSE;
}
