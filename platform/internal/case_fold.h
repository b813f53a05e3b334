// How the stand-in compares names case-insensitively, the one rule for
// registry names, resource names, module paths, drive letters and shell
// verbs: by the simple uppercase of each UTF-16 unit over the whole Basic
// Multilingual Plane (ICU's u_toupper), as Windows compares key and value
// names and NTFS file names. Not full case mapping (which changes lengths,
// as ß to SS) and not case folding.
#pragma once

#include <string>
#include <string_view>

namespace qvp {

// The simple uppercase of one UTF-16 unit; a surrogate, and a unit whose
// uppercase lies outside the plane, stays as it is.
char16_t UpperUnit(char16_t unit);

// The text with every unit uppercased.
std::u16string UpperName(std::u16string_view name);

// True when the two texts are equal unit for unit after UpperUnit.
bool SameName(std::u16string_view a, std::u16string_view b);

}  // namespace qvp
