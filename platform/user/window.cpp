// Windows: the desktop window, the one window the stand-in has.
#include "platform/win32.h"

namespace {

// Its handle is this object's address: unique, and never a menu's or a GDI
// object's, whose handles are their own objects' addresses.
struct DesktopWindow {
    int unused;
} g_desktop;

HWND DesktopHandle() {
    return reinterpret_cast<HWND>(&g_desktop);
}

}  // namespace

WINUSERAPI HWND WINAPI GetDesktopWindow(VOID) {
    return DesktopHandle();
}

WINUSERAPI BOOL WINAPI IsWindow(HWND hWnd) {
    return hWnd != nullptr && hWnd == DesktopHandle() ? TRUE : FALSE;
}
