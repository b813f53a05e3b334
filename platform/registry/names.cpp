#include "platform/registry/names.h"

namespace qvp::registry {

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
