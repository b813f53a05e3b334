#include "platform/registry/names.h"

#include <unicode/uchar.h>

namespace qvp::registry {

char16_t UpperUnit(char16_t unit) {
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

bool IsKeyName(std::u16string_view name) {
    return !name.empty() && name.size() <= 255 && name.find_first_of(u"\\\r\n") == std::u16string_view::npos;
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
