// The pixels LoadBitmapW reads from a module's bitmap resources (bitmaps.rc
// in this executable), top row first whatever the stored row order.
#include <gtest/gtest.h>

#include <vector>

#include "../shell/shell_test_support.h"

namespace {

using BitmapPixels = shell_test::ShellTest;

std::vector<DWORD> Pixels(WORD id, LONG width, LONG height) {
    HBITMAP bitmap = LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
    EXPECT_NE(bitmap, nullptr) << id;
    std::vector<DWORD> pixels(static_cast<size_t>(width * height));
    EXPECT_FALSE(QvTestGetBitmapPixels(bitmap, pixels.data(), static_cast<DWORD>(pixels.size() - 1)))
        << "the count must be the bitmap's";
    EXPECT_TRUE(QvTestGetBitmapPixels(bitmap, pixels.data(), static_cast<DWORD>(pixels.size()))) << id;
    DeleteObject(bitmap);
    return pixels;
}

TEST_F(BitmapPixels, AreReadTopRowFirstThroughTheColourTable) {
    // The menu bitmap, 32 bits stored bottom-up: a green funnel on white.
    const std::vector<DWORD> menu = Pixels(201, 13, 13);
    EXPECT_EQ(menu[0], 0xFFFFFFu);
    EXPECT_EQ(menu[1 * 13 + 1], 0x5A9C60u) << "the funnel's wide end is at the top";
    EXPECT_EQ(menu[11 * 13 + 6], 0x87B78Bu);
    EXPECT_EQ(menu[11 * 13 + 1], 0xFFFFFFu);

    // 1 bit: black and white from the colour table, the first pixel in the
    // byte's high bit.
    const std::vector<DWORD> mono = Pixels(210, 16, 3);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(mono[x], (x < 8) == (x % 2 == 0) ? 0xFFFFFFu : 0u) << x;

    EXPECT_EQ(Pixels(214, 2, 2), std::vector<DWORD>(4, 0x7F7F7Fu)) << "32 bits stored top-down";
    EXPECT_EQ(Pixels(213, 2, 2), std::vector<DWORD>(4, 0u)) << "the core header";
}

TEST_F(BitmapPixels, AreKeptOnlyForLoadedBitmaps) {
    HBITMAP made = CreateBitmap(2, 2, 1, 32, nullptr);
    DWORD pixels[4];
    EXPECT_FALSE(QvTestGetBitmapPixels(made, pixels, 4));
    DeleteObject(made);
    EXPECT_FALSE(QvTestGetBitmapPixels(made, pixels, 4)) << "a dead handle";
}

}  // namespace
