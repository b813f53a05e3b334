// Export and import of the registry as .reg text, for the test control and
// the host tool.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/reg_text.h"
#include "platform/registry/store.h"
#include "platform/win32.h"

namespace qvp::registry {

// The subtree of a predefined root's subKey (NULL or empty: the root) as
// .reg text; the file form starts with the header.
LONG ExportText(HKEY root, LPCWSTR subKey, TextForm form, std::u16string& text);

// Applies a .reg file in one transaction, or nothing: a file with errors is
// refused (ERROR_INVALID_DATA; ERROR_ACCESS_DENIED for machine-wide keys in
// a process that is not elevated) with "line N: reason" in message.
LONG ImportText(std::string_view bytes, std::string& message);

// ERROR_REGISTRY_CORRUPT (and the key's identifier on standard error) for a
// key that only a damaged file holds and that text would carry as another
// tree: a name no key can have, or a depth past the limit.
LONG CheckExported(const KeyRecord& key);

// What turns the registry that .reg text describes into the registry now,
// as .reg sections without the header (see QvTestRegistryChanges).
// ERROR_INVALID_DATA when the text does not parse.
LONG ChangesSince(std::string_view before, std::u16string& text);

}  // namespace qvp::registry
