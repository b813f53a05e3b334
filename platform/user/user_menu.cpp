// Menus: data-only menus with text items, separators, submenus and the
// check-mark images of each item.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/internal/strings.h"
#include "platform/test_control.h"
#include "platform/user/object_table.h"

namespace {

// Keeps menus as plain data in a process-wide table, where a submenu is a separate entry that its
// parent's item refers to by handle. Each exported call takes the table's lock, turns the handle
// into a Menu, finds the item by position or identifier where it needs one, and works on it before
// the lock is released. The lock is not recursive, so the internal helpers rely on their caller
// holding it and must not call an exported function. Destroying a menu also destroys the submenus
// its items name.
struct MenuItem {
    // The caller's flags without MF_BYPOSITION, which describes the call and not the item.
    // MF_POPUP decides how `id` is read.
    UINT flags = 0;
    UINT_PTR id = 0;  // the submenu for MF_POPUP
    std::u16string text;
    // The images are borrowed handles: destroying the menu does not delete the bitmaps.
    HBITMAP unchecked = nullptr;
    HBITMAP checked = nullptr;
};

struct Menu {
    bool popup = false;
    // An item's index here is its position, so an insertion shifts the positions of those after
    // it.
    std::vector<MenuItem> items;
};

using MenuTable = qvp::CObjectTable<HMENU, Menu>;

// When memory runs out for the table entry, Add sets the last error and the null handle is passed
// on.
HMENU Create(bool popup) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    Menu menu;
    menu.popup = popup;
    return table.Add(std::move(menu));
}

// Callers hold the table's lock.
Menu* Find(HMENU handle) {
    // The pointer is good only while the lock is held, since another thread could then destroy the
    // menu.
    return MenuTable::Process().Find(handle);
}

// Find for the calls that report a bad handle through the last error.
Menu* FindOrFail(HMENU handle) {
    Menu* menu = Find(handle);
    if (menu == nullptr) SetLastError(ERROR_INVALID_MENU_HANDLE);
    return menu;
}

// The item by position or by identifier (searched in submenus too).
struct ItemRef {
    // Null means that no item was found; `index` has a meaning only when this is set.
    Menu* menu = nullptr;
    size_t index = 0;
};

// By position it looks at this menu alone. By identifier it searches depth first, so an item 100
// inside a submenu at index 0 wins over an item 100 at index 1 of the parent. The returned menu
// may therefore be a submenu and not the one passed in.
ItemRef Locate(Menu* menu, UINT position, UINT flags, int depth = 0) {
    if (menu == nullptr) return {};
    if (flags & MF_BYPOSITION) {
        if (position < menu->items.size()) return {menu, position};
        return {};
    }
    for (size_t i = 0; i < menu->items.size(); ++i) {
        const MenuItem& item = menu->items[i];
        if (item.flags & MF_POPUP) {
            // The limit ends the search even if menus have been made to contain each other.
            if (depth < 16) {
                // A submenu that was destroyed separately gives a null Find, which the nested call
                // treats as not found.
                ItemRef inner = Locate(Find(reinterpret_cast<HMENU>(item.id)), position, flags, depth + 1);
                if (inner.menu != nullptr) return inner;
            }
        } else if (static_cast<UINT>(item.id) == position && !(item.flags & MF_SEPARATOR)) {
            // Popup items and separators are never matched by identifier, so they can be reached
            // only by position.
            return {menu, i};
        }
    }
    return {};
}

void DestroyLocked(HMENU handle, int depth) {
    // Taking the menu out before visiting its items means that a submenu leading back to it, or
    // one named by two items, finds the handle gone and stops there.
    std::unique_ptr<Menu> menu = MenuTable::Process().Take(handle);
    if (menu == nullptr || depth >= 16) return;
    for (const MenuItem& item : menu->items)
        if (item.flags & MF_POPUP) DestroyLocked(reinterpret_cast<HMENU>(item.id), depth + 1);
}

}  // namespace

WINUSERAPI HMENU WINAPI CreateMenu(VOID) {
    return Create(false);
}
WINUSERAPI HMENU WINAPI CreatePopupMenu(VOID) {
    return Create(true);
}

WINUSERAPI BOOL WINAPI DestroyMenu(HMENU hMenu) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    // DestroyLocked passes over a dead handle silently, so the error for the caller has to be
    // raised here.
    if (FindOrFail(hMenu) == nullptr) return FALSE;
    DestroyLocked(hMenu, 0);
    return TRUE;
}

WINUSERAPI BOOL WINAPI InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    Menu* menu = FindOrFail(hMenu);
    if (menu == nullptr) return FALSE;
    size_t index;
    Menu* target = menu;
    if (uFlags & MF_BYPOSITION) {
        // A position past the end appends: with three items, position 9 becomes index 3.
        index = uPosition < menu->items.size() ? uPosition : menu->items.size();
    } else {
        ItemRef ref = Locate(menu, uPosition, uFlags);
        if (ref.menu == nullptr) {
            SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
            return FALSE;
        }
        // The new item goes in front of the one found, in whichever menu holds it, which may be a
        // submenu of hMenu.
        target = ref.menu;
        index = ref.index;
    }
    // The submenu must be live when it is attached. The test comes before any change, so a failure
    // leaves the menu as it was.
    if ((uFlags & MF_POPUP) && FindOrFail(reinterpret_cast<HMENU>(uIDNewItem)) == nullptr) {
        return FALSE;
    }
    try {
        MenuItem item;
        item.flags = uFlags & ~MF_BYPOSITION;
        item.id = uIDNewItem;
        // Only a text item's lpNewItem is a text; for bitmaps and owner-drawn
        // items it is a handle or the owner's value.
        const bool textItem = !(uFlags & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW));
        // The text is copied, so the caller's buffer need not outlive the call. Other kinds of
        // item keep an empty text.
        if (textItem && lpNewItem != nullptr) item.text = lpNewItem;
        target->items.insert(target->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

WINUSERAPI BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
    // The largest position is clamped to the end by InsertMenuW, which makes this an append. No
    // lock is taken here, because InsertMenuW takes it and a second lock on the same thread would
    // hang.
    return InsertMenuW(hMenu, 0xFFFFFFFFu, (uFlags & ~MF_BYCOMMAND) | MF_BYPOSITION, uIDNewItem, lpNewItem);
}

WINUSERAPI BOOL WINAPI SetMenuItemBitmaps(HMENU hMenu, UINT uPosition, UINT uFlags, HBITMAP hBitmapUnchecked,
                                          HBITMAP hBitmapChecked) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    Menu* menu = FindOrFail(hMenu);
    if (menu == nullptr) return FALSE;
    ItemRef ref = Locate(menu, uPosition, uFlags);
    if (ref.menu == nullptr) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    MenuItem& item = ref.menu->items[ref.index];
    // Both images are replaced together, so passing null for one clears it.
    item.unchecked = hBitmapUnchecked;
    item.checked = hBitmapChecked;
    return TRUE;
}

WINUSERAPI int WINAPI GetMenuItemCount(HMENU hMenu) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    Menu* menu = FindOrFail(hMenu);
    // -1 keeps a bad handle apart from an empty menu, which gives 0.
    if (menu == nullptr) return -1;
    return static_cast<int>(menu->items.size());
}

WINUSERAPI UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    // Find and not FindOrFail, so a bad handle leaves the last error unchanged.
    Menu* menu = Find(hMenu);
    if (menu == nullptr || nPos < 0 || static_cast<size_t>(nPos) >= menu->items.size()) return 0xFFFFFFFFu;
    const MenuItem& item = menu->items[static_cast<size_t>(nPos)];
    // A popup item's `id` holds a submenu handle, which must not be returned as a command
    // identifier.
    if (item.flags & MF_POPUP) return 0xFFFFFFFFu;
    return static_cast<UINT>(item.id);
}

WINUSERAPI int WINAPI GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    Menu* menu = FindOrFail(hMenu);
    if (menu == nullptr) return 0;
    ItemRef ref = Locate(menu, uIDItem, flags);
    if (ref.menu == nullptr) return 0;
    const std::u16string& text = ref.menu->items[ref.index].text;
    // The length query leaves out the terminator, so a caller needs a buffer one unit larger.
    if (lpString == nullptr || cchMax == 0) return static_cast<int>(text.size());
    if (cchMax < 0) return 0;
    // Zero and negative sizes have already returned, so the subtraction cannot wrap. With cchMax
    // 5, "Options" has 7 units and 4 are copied: "Opti" and a terminator are stored and 4 is
    // returned.
    const size_t copied = text.size() < static_cast<size_t>(cchMax) - 1 ? text.size() : static_cast<size_t>(cchMax) - 1;
    text.copy(lpString, copied);
    lpString[copied] = 0;
    return static_cast<int>(copied);
}

QV_PLATFORM_EXPORT BOOL QvTestGetMenuItemBitmaps(HMENU menu, UINT position, HBITMAP* unchecked, HBITMAP* checked) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    Menu* found = Find(menu);
    if (found == nullptr || position >= found->items.size()) return FALSE;
    const MenuItem& item = found->items[position];
    // Either output may be null when the caller wants just the other image.
    if (unchecked != nullptr) *unchecked = item.unchecked;
    if (checked != nullptr) *checked = item.checked;
    return TRUE;
}

QV_PLATFORM_EXPORT LONG QvTestLiveMenus(void) {
    auto& table = MenuTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    // Submenus count as menus of their own, so destroying a parent with one live submenu lowers
    // this by two.
    return table.Count();
}
