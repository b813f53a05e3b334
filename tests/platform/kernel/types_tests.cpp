// Shared types and helpers: the Win32-to-HRESULT mapping, GUID comparison,
// the base interface identifiers and integer resource names.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/test_control.h"

namespace {

// Usable where the SDK's macro is: in constant expressions.
static_assert(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) == HRESULT(0x8007007A));

// Zero and values already negative as an HRESULT come back as they are; any other code keeps its
// low 16 bits and gains the failure bit and the Win32 facility. ERROR_INSUFFICIENT_BUFFER is 122,
// or 0x7A, so it becomes 0x80070000 | 0x7A = 0x8007007A.
TEST(HresultFromWin32, MapsAsTheConventionsSay) {
    struct {
        unsigned long code;
        HRESULT expected;
    } const cases[] = {
        {ERROR_SUCCESS, S_OK},
        {ERROR_ACCESS_DENIED, E_ACCESSDENIED},
        {ERROR_OUTOFMEMORY, E_OUTOFMEMORY},
        {ERROR_INVALID_PARAMETER, E_INVALIDARG},
        {ERROR_INSUFFICIENT_BUFFER, HRESULT(0x8007007A)},
        {0x0001007Aul, HRESULT(0x8007007A)},  // only the low 16 bits are kept
        {DWORD(E_FAIL), E_FAIL},              // an HRESULT already passes unchanged
        {DWORD(DISP_E_EXCEPTION), DISP_E_EXCEPTION},
    };
    for (const auto& c : cases) EXPECT_EQ(HRESULT_FROM_WIN32(c.code), c.expected) << c.code;
    // The table's code column is unsigned, so a signed argument needs a check of its own.
    EXPECT_EQ(HRESULT_FROM_WIN32(LSTATUS(-5)), -5) << "a negative value passes unchanged";
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
}

std::string Text(const GUID& g) {
    char text[40];
    // The text is 32 hex digits and 4 hyphens, 36 characters, so it fits the 40-character buffer
    // with its terminator. Data4 is printed byte by byte, in memory order.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

TEST(Guids, BaseIdentifiersHaveTheirPublishedValues) {
    EXPECT_EQ(Text(IID_IUnknown), "00000000-0000-0000-C000-000000000046");
    EXPECT_EQ(Text(IID_IClassFactory), "00000001-0000-0000-C000-000000000046");
    EXPECT_EQ(Text(IID_IGlobalInterfaceTable), "00000146-0000-0000-C000-000000000046");
    EXPECT_EQ(Text(CLSID_StdGlobalInterfaceTable), "00000323-0000-0000-C000-000000000046");
}

TEST(Guids, EqualityLooksAtAll128Bits) {
    const GUID base = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};
    GUID same = base;
    EXPECT_TRUE(IsEqualGUID(base, same));
    EXPECT_TRUE(base == same);
    for (size_t byte = 0; byte < sizeof(GUID); ++byte) {
        GUID other = base;
        // Flipping one bit makes the copy differ in exactly this byte, whatever its value. A
        // comparison that skipped part of the structure would fail here, and the message gives the
        // byte's index.
        reinterpret_cast<unsigned char*>(&other)[byte] ^= 0x01;
        EXPECT_FALSE(IsEqualGUID(base, other)) << "byte " << byte;
        EXPECT_TRUE(base != other) << "byte " << byte;
    }
}

TEST(IntegerResources, IdentifiersAreTheLowWordAndNamesAreNot) {
    EXPECT_TRUE(IS_INTRESOURCE(MAKEINTRESOURCEW(1)));
    // 0xFFFF is the largest identifier: the next value would need a bit above the low word, which
    // is what marks a pointer to a name.
    EXPECT_TRUE(IS_INTRESOURCE(MAKEINTRESOURCEW(0xFFFF)));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(MAKEINTRESOURCEW(0x10065)), 0x65u) << "only the low word is kept";
    static const WCHAR name[] = u"REGISTRY";
    EXPECT_FALSE(IS_INTRESOURCE(name));
}

}  // namespace
