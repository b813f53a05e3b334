/*
 * Checks key names and builds the keys by which names are compared; the functions share no state,
 * and both conversions work unit by unit.
 */
#include "platform/registry/names.h"

namespace qvp::registry {

bool IsKeyName(std::u16string_view name) {
    return !name.empty() && name.size() <= 255 && name.find_first_of(u"\\\r\n") == std::u16string_view::npos;
}

std::u16string LegacyUpperName(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out) {
        // Each range lies 32 above its capitals; 0xF7 and 0x3C2 are left out because 0xD7 and
        // 0x3A2 are not theirs.
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) ||
            (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
            c = static_cast<char16_t>(c - 32);
    }
    return out;
}

std::string FoldedKey(std::u16string_view name) {
    std::string out;
    out.reserve(name.size() * 2);
    for (char16_t unit : name) {
        const char16_t upper = UpperUnit(unit);
        out += static_cast<char>(upper >> 8);
        out += static_cast<char>(upper & 0xFF);
    }
    return out;
}

}  // namespace qvp::registry
