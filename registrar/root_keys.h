// The root-key names a script may start a block with, short and long forms.
#pragma once

#include "platform/win32.h"

struct RootKeyRow {
    LPCWSTR Name;
    HKEY RootKey;
};

// Searched in this order; names match as whole tokens, in any case.
extern const RootKeyRow RootKeyTable[14];

// The predefined key of the first row whose name equals the whole token, or
// null.
HKEY FindRootKey(LPCWSTR token);
