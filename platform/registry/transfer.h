// Export and import of the registry as .reg text, for the test control and
// the host tool.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/reg_text.h"
#include "platform/win32.h"

namespace qvp::registry {

// The subtree of a predefined root's subKey (NULL or empty: the root) as
// .reg text; the file form starts with the header.
LONG ExportText(HKEY root, LPCWSTR subKey, TextForm form, std::u16string& text);

// Applies a .reg file in one transaction, or nothing: a file with errors is
// refused (ERROR_BADDB) with "file:line: reason" in message.
LONG ImportText(std::string_view bytes, const std::string& fileName, std::string& message);

}  // namespace qvp::registry
