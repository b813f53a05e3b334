// Test-control API of the platform stand-in. Not part of Win32: every name
// carries the QvTest prefix, and system code never includes this header.
#pragma once

#include "win32.h"
#include "testctl/kernel.h"
#include "testctl/loader.h"
#include "testctl/registry.h"
#include "testctl/shell.h"
#include "testctl/text.h"
