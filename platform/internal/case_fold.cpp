/*
 * Names are folded one UTF-16 unit at a time, so a folded copy keeps its length and equals another
 * exactly when the pairwise comparison answers true.
 */
#include "platform/internal/case_fold.h"

#include <unicode/uchar.h>

namespace qvp {

char16_t UpperUnit(char16_t unit) {
    // ASCII skips the ICU lookup: u'a' (0x61) becomes 0x41.
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    const UChar32 upper = u_toupper(static_cast<UChar32>(unit));
    return upper >= 0 && upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

std::u16string UpperName(std::u16string_view name) {
    std::u16string out(name);
    for (auto& unit : out) unit = UpperUnit(unit);
    return out;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    // Folding never changes a length, and the loop indexes b by a's size.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperUnit(a[i]) != UpperUnit(b[i])) return false;
    return true;
}

}  // namespace qvp
