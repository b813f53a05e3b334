// Registry names: which names a key can have, and the key under which the
// store finds them. Names compare by qvp::UpperName (internal/case_fold.h),
// as Windows compares key and value names.
#pragma once

#include <string>
#include <string_view>

#include "platform/internal/case_fold.h"

namespace qvp::registry {

// A name a key can have, and the .reg text can carry: 1 to 255 units, no
// backslash (it separates a path's names), no line break (it would end the
// section line).
bool IsKeyName(std::u16string_view name);

// The name as older stand-ins compared it: ASCII, Latin-1 and the basic
// Greek and Cyrillic letters uppercased, every other unit as it is. Meant to
// differ from UpperName: importing a registry.reg such a version wrote
// reports the names this comparison told apart and UpperName merges.
std::u16string LegacyUpperName(std::u16string_view name);

// The uppercased name as big-endian bytes: compared as bytes, these order
// names by code unit, which is the order enumeration answers.
std::string FoldedKey(std::u16string_view name);

}  // namespace qvp::registry
