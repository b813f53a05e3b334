// VarUI4FromStr: the unsigned 32-bit number forms of OLE Automation text.
#include <cstdint>

#include "platform/test_control.h"

namespace {

bool IsBlank(WCHAR c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// Value of a digit in the base, or -1.
int DigitValue(WCHAR c, unsigned base) {
    int v = -1;
    if (c >= u'0' && c <= u'9') v = c - u'0';
    if (c >= u'a' && c <= u'f') v = c - u'a' + 10;
    if (c >= u'A' && c <= u'F') v = c - u'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

}  // namespace

WINOLEAUTAPI VarUI4FromStr(LPOLESTR strIn, LCID lcid, ULONG dwFlags, ULONG* pulOut) {
    (void)lcid;
    (void)dwFlags;
    if (strIn == nullptr || pulOut == nullptr) return E_INVALIDARG;
    const WCHAR* p = strIn;
    while (IsBlank(*p)) ++p;

    unsigned base = 10;
    bool negative = false;
    if (p[0] == u'&' && (p[1] == u'H' || p[1] == u'h')) {
        base = 16;
        p += 2;
    } else if (p[0] == u'&' && (p[1] == u'O' || p[1] == u'o')) {
        base = 8;
        p += 2;
    } else if (*p == u'+' || *p == u'-') {
        negative = *p == u'-';
        ++p;
    }

    // The value saturates just past the range, so any length of digits is
    // safe and still reads as an overflow.
    constexpr uint64_t kPastRange = 0x100000000ull;
    uint64_t value = 0;
    bool anyDigit = false;
    for (int d; (d = DigitValue(*p, base)) >= 0; ++p) {
        anyDigit = true;
        value = value * base + static_cast<unsigned>(d);
        if (value > kPastRange) value = kPastRange;
    }
    while (IsBlank(*p)) ++p;
    if (!anyDigit || *p != 0) return DISP_E_TYPEMISMATCH;
    if (value >= kPastRange || (negative && value != 0)) return DISP_E_OVERFLOW;
    *pulOut = static_cast<ULONG>(value);
    return S_OK;
}
