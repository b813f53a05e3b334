// Window-manager and GDI services of the stand-in: the desktop window, show
// commands, menus, bitmaps loaded from module resources, and GDI object
// queries.
//
// Limits of the stand-in: its one window is the desktop's (no window is
// created, drawn or sent messages); menus are data only (nothing is drawn or tracked);
// a bitmap is its description (size and depth), its pixels are not kept. A
// loaded bitmap is device-compatible with a 32-bit display, as LoadBitmapW
// makes it on a true-colour screen: GetObjectW reports 32 bits per pixel.
#pragma once
#include "base.h"

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;
static_assert(sizeof(POINT) == 8, "POINT is two 32-bit coordinates");

// ---- Windows -------------------------------------------------------------------
// The desktop window's handle: the same for the whole process, never NULL.
WINUSERAPI HWND WINAPI GetDesktopWindow(VOID);
// TRUE for a handle of a window that exists (the desktop's), FALSE for any
// other, NULL included.
WINUSERAPI BOOL WINAPI IsWindow(HWND hWnd);

// ---- Show commands -----------------------------------------------------------
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#define SW_FORCEMINIMIZE 11
#define SW_MAX 11

// ---- Menus -------------------------------------------------------------------
#define MF_INSERT 0x00000000L
#define MF_CHANGE 0x00000080L
#define MF_APPEND 0x00000100L
#define MF_DELETE 0x00000200L
#define MF_REMOVE 0x00001000L
#define MF_BYCOMMAND 0x00000000L
#define MF_BYPOSITION 0x00000400L
#define MF_SEPARATOR 0x00000800L
#define MF_ENABLED 0x00000000L
#define MF_GRAYED 0x00000001L
#define MF_DISABLED 0x00000002L
#define MF_UNCHECKED 0x00000000L
#define MF_CHECKED 0x00000008L
#define MF_USECHECKBITMAPS 0x00000200L
#define MF_STRING 0x00000000L
#define MF_BITMAP 0x00000004L
#define MF_OWNERDRAW 0x00000100L
#define MF_POPUP 0x00000010L
#define MF_MENUBARBREAK 0x00000020L
#define MF_MENUBREAK 0x00000040L
#define MF_UNHILITE 0x00000000L
#define MF_HILITE 0x00000080L
#define MF_DEFAULT 0x00001000L

#define ERROR_INVALID_MENU_HANDLE 1401L
#define ERROR_MENU_ITEM_NOT_FOUND 1456L

// NULL and ERROR_NOT_ENOUGH_MEMORY when no menu can be made.
WINUSERAPI HMENU WINAPI CreateMenu(VOID);
WINUSERAPI HMENU WINAPI CreatePopupMenu(VOID);
// Destroys the menu and, recursively, the submenus its items open.
// FALSE and ERROR_INVALID_MENU_HANDLE for a handle that is not a live menu.
WINUSERAPI BOOL WINAPI DestroyMenu(HMENU hMenu);
// MF_BYPOSITION: the new item goes before the item at uPosition; a position
// at or past the end (0xFFFFFFFF included) appends. MF_BYCOMMAND: before the
// item whose identifier is uPosition (searched in submenus too), FALSE with
// ERROR_MENU_ITEM_NOT_FOUND when there is none. MF_STRING takes lpNewItem
// as the text (NULL: an empty text); MF_SEPARATOR takes none; MF_POPUP takes
// uIDNewItem as the submenu, which the menu then owns. FALSE and
// ERROR_INVALID_MENU_HANDLE for a handle that is not a live menu.
WINUSERAPI BOOL WINAPI InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
// InsertMenuW at the end.
WINUSERAPI BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
// Sets the images shown beside an item without and with a check mark (NULL:
// none). The menu does not own them: the caller deletes them. FALSE with
// ERROR_MENU_ITEM_NOT_FOUND when the item does not exist.
WINUSERAPI BOOL WINAPI SetMenuItemBitmaps(HMENU hMenu, UINT uPosition, UINT uFlags, HBITMAP hBitmapUnchecked,
                                          HBITMAP hBitmapChecked);
// -1 and ERROR_INVALID_MENU_HANDLE for a handle that is not a live menu.
WINUSERAPI int WINAPI GetMenuItemCount(HMENU hMenu);
// The identifier of the item at nPos; 0xFFFFFFFF for an item that opens a
// submenu, a position out of range or a menu that is not live.
WINUSERAPI UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos);
// The text of an item (flags MF_BYPOSITION or MF_BYCOMMAND). lpString NULL
// or cchMax 0: the text's length without the terminator, nothing written.
// Otherwise at most cchMax - 1 characters and a terminator are written and
// their count answered. 0 for an item without text or that does not exist.
WINUSERAPI int WINAPI GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags);

// ---- Bitmaps and GDI objects -------------------------------------------------
#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *LPBITMAPINFOHEADER, *PBITMAPINFOHEADER;
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == 14, "BITMAPINFOHEADER has the SDK's layout");
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 36, "BITMAPINFOHEADER has the SDK's layout");

typedef struct tagBITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
} BITMAP, *PBITMAP, *LPBITMAP;
static_assert(sizeof(BITMAP) == 32, "BITMAP has the SDK's x64 size");
static_assert(offsetof(BITMAP, bmBits) == 24, "BITMAP has the SDK's x64 layout");

// A bitmap resource (RT_BITMAP) of the module: a BITMAPINFOHEADER (or a
// later, longer header, or the 12-byte core header), the colour table, then
// the pixels, with no file header. hInstance NULL would name the system's predefined bitmaps, which
// the stand-in does not have. NULL on failure, with the resource lookup's
// error, or ERROR_INVALID_DATA for a resource that is not a well-formed
// uncompressed bitmap of 1, 4, 8, 16, 24 or 32 bits per pixel.
WINUSERAPI HBITMAP WINAPI LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);
// A device-dependent bitmap; lpBits (may be NULL) is not kept. NULL with
// ERROR_INVALID_PARAMETER for a negative or zero-area size.
WINGDIAPI HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const VOID* lpBits);
// For a bitmap: pv NULL answers sizeof(BITMAP); otherwise fills a BITMAP
// (c at least sizeof(BITMAP), else 0) and answers the bytes written. 0 for
// a handle that is not a live GDI object.
WINGDIAPI int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv);
// FALSE for a handle that is not a live GDI object.
WINGDIAPI BOOL WINAPI DeleteObject(HGDIOBJ ho);
