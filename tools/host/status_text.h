// Names and meanings of the status codes the tool reports.
#pragma once

#include <string>

#include "platform/win32.h"

namespace host {

// "0x80070005 E_ACCESSDENIED: access denied; run elevated"; a code of the
// Win32 facility that has no name of its own takes its Win32 error's.
std::string DescribeHResult(HRESULT hr);

// "error 193 ERROR_BAD_EXE_FORMAT: not a module this system can load".
std::string DescribeWin32Error(DWORD error);

}  // namespace host
