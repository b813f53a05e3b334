// The one exception type of the registration engine: a failed allocation
// inside the engine, caught by the operation that allocated.
#pragma once

#include "platform/win32.h"

class CEngineException {
public:
    explicit CEngineException(HRESULT result) : Result(result) {}
    HRESULT Result;
};
