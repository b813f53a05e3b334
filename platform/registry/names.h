// How registry names compare: case-insensitively by the simple uppercase
// of each UTF-16 unit over the whole Basic Multilingual Plane (ICU's
// u_toupper), as Windows compares key and value names. Not full case
// mapping (which changes lengths, as ß to SS) and not case folding.
#pragma once

#include <string>
#include <string_view>

namespace qvp::registry {

// The simple uppercase of one UTF-16 unit; a surrogate, and a unit whose
// uppercase lies outside the plane, stays as it is.
char16_t UpperUnit(char16_t unit);

// The name with every unit uppercased.
std::u16string UpperName(std::u16string_view name);

// A name a key can have, and the .reg text can carry: 1 to 255 units, no
// backslash (it separates a path's names), no line break (it would end the
// section line).
bool IsKeyName(std::u16string_view name);

// The uppercased name as big-endian bytes: compared as bytes, these order
// names by code unit, which is the order enumeration answers.
std::string FoldedKey(std::u16string_view name);

}  // namespace qvp::registry
