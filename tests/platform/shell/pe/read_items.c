/* A PE module that reads a selection as the extension does, through the
   interfaces' vtables and the task allocator's free, for the stand-in's
   shell items under its PE loader. No C runtime: built -nostdlib. */
#define COBJMACROS
#include <windows.h>
#include <shobjidl.h>

static UINT Append(WCHAR* out, UINT at, UINT cch, const WCHAR* text) {
    for (; *text != 0 && at + 1 < cch; ++text) out[at++] = *text;
    out[at] = 0;
    return at;
}

/* The file-system paths of the items, each followed by '|' ("-|" for an
   item without one), into out. The first failure of GetCount or GetItemAt
   is answered; S_OK otherwise. */
__declspec(dllexport) HRESULT ReadItems(IShellItemArray* items, WCHAR* out, UINT cch) {
    static const WCHAR bar[] = {'|', 0}, none[] = {'-', '|', 0};
    DWORD count = 0;
    UINT at = 0;
    out[0] = 0;
    HRESULT hr = IShellItemArray_GetCount(items, &count);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < count; ++i) {
        IShellItem* item = NULL;
        hr = IShellItemArray_GetItemAt(items, i, &item);
        if (FAILED(hr)) return hr;
        LPWSTR path = NULL;
        if (SUCCEEDED(IShellItem_GetDisplayName(item, SIGDN_FILESYSPATH, &path))) {
            at = Append(out, at, cch, path);
            at = Append(out, at, cch, bar);
            CoTaskMemFree(path);
        } else {
            at = Append(out, at, cch, none);
        }
        IShellItem_Release(item);
    }
    return S_OK;
}

BOOL WINAPI FixtureEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance, (void)reason, (void)reserved;
    return TRUE;
}
