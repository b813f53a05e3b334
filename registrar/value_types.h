// Constant tables of the key-tree walk and the value writer.
#pragma once

#include "platform/win32.h"

// One value-type letter of a script and the variant type that selects its
// conversion.
struct ValueTypeRow {
    LPCWSTR Letter;
    WORD ValueTypeTag;
};

// Searched in this order; letters match as whole tokens, in any case.
extern const ValueTypeRow ValueTypeTable[4];

// Key names that "ForceRemove" and "Delete" never clear in the register
// pass, at any depth: deleting one of these would wipe shared system state.
extern const LPCWSTR NeverDeleteKeys[12];

// Whether the whole name equals an entry of NeverDeleteKeys, in any case.
BOOL IsNeverDeleteKey(LPCWSTR name);
