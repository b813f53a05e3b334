// Menus (items by position and by command, texts, check-mark images) and
// bitmaps loaded from module resources.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../shell/shell_test_support.h"

namespace {

using shell_test::Text;

using MenuTest = shell_test::ShellTest;

// The menu's items as "id:text" by position.
std::vector<std::string> Items(HMENU menu) {
    std::vector<std::string> items;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        // GetMenuStringW cuts to the buffer, so a text of more than 63 units would come back
        // shortened.
        WCHAR text[64];
        GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
        // An item that opens a submenu has no identifier and would show as 4294967295.
        std::string item = std::to_string(GetMenuItemID(menu, i)) + ":";
        // The cast keeps only the low byte, which is enough for the ASCII texts used here.
        for (const WCHAR* p = text; *p != 0; ++p) item += static_cast<char>(*p);
        items.push_back(item);
    }
    return items;
}

// The steps build on one another: each inserts into the menu the previous one left, so changing or
// moving a row changes what all later rows must expect.
TEST_F(MenuTest, InsertByPositionPlacesBeforeTheItemOrAppends) {
    HMENU menu = CreatePopupMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetMenuItemCount(menu), 0);
    struct Step {
        UINT position;
        UINT id;
        const char16_t* text;
        // The whole menu after the step, not just the new item, so a displaced neighbour is
        // noticed too.
        std::vector<std::string> after;
    } steps[] = {
        {0, 10, u"A", {"10:A"}},
        {5, 11, u"B", {"10:A", "11:B"}},  // past the end appends
        {0, 12, u"C", {"12:C", "10:A", "11:B"}},
        {1, 13, u"D", {"12:C", "13:D", "10:A", "11:B"}},
        {4, 14, u"E", {"12:C", "13:D", "10:A", "11:B", "14:E"}},  // at the end
        {0xFFFFFFFF, 15, u"Scan With Quvaro", {"12:C", "13:D", "10:A", "11:B", "14:E", "15:Scan With Quvaro"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        EXPECT_TRUE(InsertMenuW(menu, s.position, MF_BYPOSITION | MF_STRING, s.id, s.text));
        EXPECT_EQ(Items(menu), s.after);
    }
    // Six items stand at positions 0 to 5, so 6 is the first position past the end.
    EXPECT_EQ(GetMenuItemID(menu, 6), 0xFFFFFFFFu);
    EXPECT_EQ(GetMenuItemID(menu, -1), 0xFFFFFFFFu);

    // MF_BYCOMMAND inserts before the item with that identifier.
    EXPECT_TRUE(InsertMenuW(menu, 10, MF_BYCOMMAND | MF_STRING, 16, W("F")));
    // Item 10 stood at position 2, behind 12 and 13, so the new item takes that place and pushes
    // it to 3.
    EXPECT_EQ(GetMenuItemID(menu, 2), 16u);
    SetLastError(0);
    // An unknown identifier is an error, whereas a position past the end appends.
    EXPECT_FALSE(InsertMenuW(menu, 99, MF_BYCOMMAND | MF_STRING, 17, W("G")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MENU_ITEM_NOT_FOUND));
    EXPECT_TRUE(DestroyMenu(menu));
}

// The answer counts the units copied without the terminator. The text has 16 units, so a buffer of
// 17 holds it all, 16 leaves room for 15, and 1 holds only the terminator and answers 0. A null
// buffer or a size of 0 gets the full length instead.
TEST_F(MenuTest, GetMenuStringAnswersLengthsAndCutsToTheBuffer) {
    HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 100, W("Scan With Quvaro")));
    ASSERT_TRUE(InsertMenuW(menu, 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr));
    struct Case {
        // A position or an identifier, depending on flags: 0 and 100 name the same item.
        UINT item;
        UINT flags;
        bool nullBuffer;
        int cch;
        int answer;
        const char16_t* written;  // nullptr: untouched
    } cases[] = {
        {0, MF_BYPOSITION, false, 64, 16, u"Scan With Quvaro"},
        {100, MF_BYCOMMAND, false, 64, 16, u"Scan With Quvaro"},
        {0, MF_BYPOSITION, true, 0, 16, nullptr},
        {0, MF_BYPOSITION, false, 0, 16, nullptr},  // cchMax 0 asks for the length
        {0, MF_BYPOSITION, false, 17, 16, u"Scan With Quvaro"},
        {0, MF_BYPOSITION, false, 16, 15, u"Scan With Quvar"},
        {0, MF_BYPOSITION, false, 5, 4, u"Scan"},
        {0, MF_BYPOSITION, false, 1, 0, u""},
        {1, MF_BYPOSITION, false, 64, 0, u""},  // a separator has no text
        {2, MF_BYPOSITION, false, 64, 0, nullptr},
        {101, MF_BYCOMMAND, false, 64, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.item) + " cch " + std::to_string(c.cch));
        WCHAR buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(GetMenuStringW(menu, c.item, c.nullBuffer ? nullptr : buffer, c.cch, c.flags), c.answer);
        // Without a buffer there is only the answer to check.
        if (c.nullBuffer) continue;
        if (c.written == nullptr) {
            // The first unit is enough, since even an empty text would have put its terminator
            // there.
            EXPECT_EQ(buffer[0], u'#');
        } else {
            EXPECT_EQ(Text(buffer), c.written);
        }
    }
    EXPECT_TRUE(DestroyMenu(menu));
}

TEST_F(MenuTest, ItemBitmapsAreKeptButNotOwned) {
    // Taken before the two bitmaps are made, so that the count after DestroyMenu should be exactly
    // two higher.
    const LONG gdi = QvTestLiveGdiObjects();
    HBITMAP unchecked = CreateBitmap(13, 13, 1, 32, nullptr);
    HBITMAP checked = CreateBitmap(13, 13, 1, 32, nullptr);
    HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 7, W("a")));
    ASSERT_TRUE(InsertMenuW(menu, 1, MF_BYPOSITION | MF_STRING, 8, W("b")));

    // Both start with a real handle, so the null checks below pass only if the query writes null
    // itself.
    HBITMAP seenUnchecked = checked, seenChecked = checked;
    ASSERT_TRUE(QvTestGetMenuItemBitmaps(menu, 0, &seenUnchecked, &seenChecked));
    EXPECT_EQ(seenUnchecked, nullptr) << "an item starts without images";
    EXPECT_EQ(seenChecked, nullptr);

    EXPECT_TRUE(SetMenuItemBitmaps(menu, 0, MF_BYPOSITION, unchecked, nullptr));
    // Identifier 8 is the item at position 1. The same unchecked image now serves both items,
    // which works because neither owns it.
    EXPECT_TRUE(SetMenuItemBitmaps(menu, 8, MF_BYCOMMAND, unchecked, checked));
    ASSERT_TRUE(QvTestGetMenuItemBitmaps(menu, 0, &seenUnchecked, &seenChecked));
    EXPECT_EQ(seenUnchecked, unchecked);
    // The null passed for the checked image leaves that side empty.
    EXPECT_EQ(seenChecked, nullptr);
    ASSERT_TRUE(QvTestGetMenuItemBitmaps(menu, 1, &seenUnchecked, &seenChecked));
    EXPECT_EQ(seenUnchecked, unchecked);
    EXPECT_EQ(seenChecked, checked);
    EXPECT_FALSE(QvTestGetMenuItemBitmaps(menu, 2, &seenUnchecked, &seenChecked));

    SetLastError(0);
    EXPECT_FALSE(SetMenuItemBitmaps(menu, 2, MF_BYPOSITION, unchecked, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MENU_ITEM_NOT_FOUND));

    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_EQ(QvTestLiveGdiObjects(), gdi + 2) << "the menu does not delete its images";
    // Both deletions succeed only if the handles outlived the menu, and they leave the fixture no
    // stray objects.
    EXPECT_TRUE(DeleteObject(unchecked));
    EXPECT_TRUE(DeleteObject(checked));
}

TEST_F(MenuTest, DestroyMenuTakesSubmenusAndRefusesDeadHandles) {
    const LONG live = QvTestLiveMenus();
    HMENU menu = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    EXPECT_EQ(QvTestLiveMenus(), live + 2);
    // With MF_POPUP the identifier argument carries the submenu's handle, and from then on the
    // parent destroys it. Destroying sub separately afterwards would be a second deletion.
    ASSERT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), W("More")));
    EXPECT_EQ(GetMenuItemID(menu, 0), 0xFFFFFFFFu) << "an item that opens a submenu";
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_EQ(QvTestLiveMenus(), live) << "the submenu goes with its parent";

    SetLastError(0);
    EXPECT_FALSE(DestroyMenu(menu));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
    // -1 sets a dead handle apart from a live menu without items, which answers 0.
    EXPECT_EQ(GetMenuItemCount(menu), -1);
    EXPECT_FALSE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 1, W("x")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
    EXPECT_FALSE(SetMenuItemBitmaps(menu, 0, MF_BYPOSITION, nullptr, nullptr));
    EXPECT_EQ(GetMenuItemID(menu, 0), 0xFFFFFFFFu);
}

// ---- Bitmaps -------------------------------------------------------------------

using BitmapTest = shell_test::ShellTest;

// The resources of bitmaps.rc in this executable.
TEST_F(BitmapTest, LoadBitmapReadsTheModulesBitmapResources) {
    HMODULE module = GetModuleHandleW(nullptr);
    ASSERT_NE(module, nullptr);
    // Rows with a size must load and rows with width 0 must fail with the given error. The
    // identifiers refer to the executable's own resources, so this table and the resource script
    // have to change together.
    struct Case {
        const char* label;
        WORD id;
        LONG width, height;  // 0: the load fails
        DWORD error;
    } cases[] = {
        {"the menu bitmap, 13 x 13 at 32 bits", 201, 13, 13, 0},
        {"1 bit with its colour table", 210, 16, 3, 0},
        {"the 12-byte core header", 213, 2, 2, 0},
        {"stored top-down", 214, 2, 2, 0},
        {"pixels cut short", 211, 0, 0, ERROR_INVALID_DATA},
        {"compressed", 212, 0, 0, ERROR_INVALID_DATA},
        {"zero width", 215, 0, 0, ERROR_INVALID_DATA},
        {"too many colours", 216, 0, 0, ERROR_INVALID_DATA},
        {"shorter than a header", 217, 0, 0, ERROR_INVALID_DATA},
        {"missing", 299, 0, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    // Every row must come back to this count, whether it loads and deletes a bitmap or fails to
    // load one.
    const LONG live = QvTestLiveGdiObjects();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        HBITMAP bitmap = LoadBitmapW(module, MAKEINTRESOURCEW(c.id));
        if (c.width == 0) {
            EXPECT_EQ(bitmap, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            // A failed load may not leave a half-made bitmap behind.
            EXPECT_EQ(QvTestLiveGdiObjects(), live);
            continue;
        }
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(QvTestLiveGdiObjects(), live + 1);
        BITMAP info{};
        // With a null buffer the call answers the size it needs.
        EXPECT_EQ(GetObjectW(bitmap, 0, nullptr), static_cast<int>(sizeof(BITMAP)));
        EXPECT_EQ(GetObjectW(bitmap, sizeof(BITMAP) - 1, &info), 0) << "a short buffer gets nothing";
        ASSERT_EQ(GetObjectW(bitmap, sizeof(BITMAP), &info), static_cast<int>(sizeof(BITMAP)));
        EXPECT_EQ(info.bmType, 0);
        EXPECT_EQ(info.bmWidth, c.width);
        EXPECT_EQ(info.bmHeight, c.height);
        EXPECT_EQ(info.bmPlanes, 1);
        EXPECT_EQ(info.bmBitsPixel, 32) << "compatible with the 32-bit display";
        // Four bytes for each pixel, whatever depth the resource was stored at: the 13-pixel row
        // takes 52 bytes, and the 1-bit bitmap of 16 pixels takes 64.
        EXPECT_EQ(info.bmWidthBytes, c.width * 4);
        EXPECT_TRUE(DeleteObject(bitmap));
        EXPECT_EQ(QvTestLiveGdiObjects(), live);
        EXPECT_FALSE(DeleteObject(bitmap)) << "deleted once";
        // The dead handle is refused here as well, so info keeps its earlier contents.
        EXPECT_EQ(GetObjectW(bitmap, sizeof(BITMAP), &info), 0);
    }
    EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(201)), nullptr) << "no predefined system bitmaps";
    EXPECT_FALSE(DeleteObject(nullptr));
}

TEST_F(BitmapTest, AFailedLoadMakesNothingAndTheNextOneSucceeds) {
    HMODULE module = GetModuleHandleW(nullptr);
    const LONG live = QvTestLiveGdiObjects();
    // The counter is compared as a difference, since earlier loads may have been counted already.
    const ULONG calls = QvTestLoadBitmapCalls();
    // Arms a failure for one load: the next call fails and the one after it works.
    QvTestFailLoadBitmap(1);
    SetLastError(0);
    EXPECT_EQ(LoadBitmapW(module, MAKEINTRESOURCEW(201)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(QvTestLiveGdiObjects(), live);
    HBITMAP bitmap = LoadBitmapW(module, MAKEINTRESOURCEW(201));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_TRUE(DeleteObject(bitmap));
    // The failed attempt counts as a call too, hence two and not one.
    EXPECT_EQ(QvTestLoadBitmapCalls(), calls + 2);

    // Armed again but not used up, so the load after the reset would fail if the reset left the
    // fault in place.
    QvTestFailLoadBitmap(1);
    QvTestResetShellState();
    bitmap = LoadBitmapW(module, MAKEINTRESOURCEW(201));
    EXPECT_NE(bitmap, nullptr) << "the reset cancels a pending fault";
    EXPECT_TRUE(DeleteObject(bitmap));
}

// The one window: the desktop's, the same handle on every thread, and no
// other handle (a menu's, a bitmap's, a made-up one) is a window.
TEST_F(MenuTest, TheDesktopIsTheOneWindow) {
    const HWND desktop = GetDesktopWindow();
    ASSERT_NE(desktop, nullptr);
    EXPECT_TRUE(IsWindow(desktop));
    HWND fromAnotherThread = nullptr;
    // The join comes before the comparison, so the other thread has stored its handle by then.
    std::thread([&] { fromAnotherThread = GetDesktopWindow(); }).join();
    EXPECT_EQ(fromAnotherThread, desktop);
    HMENU menu = CreatePopupMenu();
    ASSERT_NE(menu, nullptr);
    // A live menu handle is used, so the refusal is about the kind of handle and not about a dead
    // one.
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(menu)));
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(IsWindow(nullptr));
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234))));
}

}  // namespace
