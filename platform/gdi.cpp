// GDI objects: bitmaps made from module resources or by size, described by
// GetObjectW and freed by DeleteObject.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/internal/call_fault.h"
#include "platform/test_control.h"

namespace {

// Keeps bitmaps as bare descriptions (size, planes and depth) in a locked table keyed by handle.
// LoadBitmapW finds a resource, checks that its packed bitmap is well formed and complete, and
// records its dimensions; CreateBitmap records the ones it is given. The pixels themselves are not
// kept. GetObjectW reports from the table, and DeleteObject removes the entry, after which the
// handle is unknown.
struct Bitmap {
    LONG width = 0;
    LONG height = 0;
    WORD planes = 1;
    WORD bitsPerPixel = 32;
};

// Owns every bitmap. A handle is the address of its Bitmap, used as a key, so unknown handles are
// refused without being read through.
struct GdiTable {
    std::mutex lock;
    std::unordered_map<HGDIOBJ, std::unique_ptr<Bitmap>> objects;
};

GdiTable& Table() {
    static GdiTable* table = new GdiTable;  // objects may be deleted from static destructors
    return *table;
}

HBITMAP Add(const Bitmap& description) {
    try {
        auto bitmap = std::make_unique<Bitmap>(description);
        // Taken before the move below, which leaves `bitmap` empty.
        HGDIOBJ handle = bitmap.get();
        auto& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        table.objects.emplace(handle, std::move(bitmap));
        return static_cast<HBITMAP>(handle);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Rows in a device-independent bitmap are padded to 32 bits: 10 pixels at 24 bits are 240 bits,
// which round up to 8 units of 32, or 32 bytes.
uint64_t RowBytes(uint64_t width, WORD bits) {
    return ((width * bits + 31) / 32) * 4;
}

// The 12-byte header of the older format: 16-bit sizes, three-byte colours.
bool ReadCoreBitmap(const BYTE* data, DWORD size, Bitmap& out) {
    constexpr DWORD kCoreHeader = 12;
    if (size < kCoreHeader) return false;
    WORD fields[4];  // width, height, planes, bits per pixel
    // Copied out rather than read in place, as the resource bytes need not be aligned. The four
    // fields follow the 4-byte header size and fill the rest of the 12 bytes.
    std::memcpy(fields, data + 4, sizeof(fields));
    const WORD bits = fields[3];
    if (fields[0] == 0 || fields[1] == 0 || fields[2] != 1) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return false;
    // Depths up to 8 bits always carry a full colour table here, 256 entries or 768 bytes at 8
    // bits. 24-bit pixels hold their colour directly.
    const uint64_t colours = bits <= 8 ? uint64_t{1} << bits : 0;
    // A 2 by 2 bitmap at 24 bits has rows of 8 bytes, so it needs 12 + 0 + 16 = 28 bytes.
    if (kCoreHeader + colours * 3 + RowBytes(fields[0], bits) * fields[1] > size) return false;
    out.width = fields[0];
    out.height = fields[1];
    out.planes = 1;
    out.bitsPerPixel = 32;
    return true;
}

// A packed device-independent bitmap (header, colour table, pixels) of
// `size` bytes: FALSE unless it is well formed and holds all its pixels.
bool ReadPackedBitmap(const BYTE* data, DWORD size, Bitmap& out) {
    if (data == nullptr || size < sizeof(DWORD)) return false;
    DWORD headerSize;
    std::memcpy(&headerSize, data, sizeof(headerSize));
    // Must come before the size check below, which a small bitmap with the 12-byte header could
    // fail.
    if (headerSize == 12) return ReadCoreBitmap(data, size, out);
    if (size < sizeof(BITMAPINFOHEADER)) return false;
    BITMAPINFOHEADER header;
    std::memcpy(&header, data, sizeof(header));
    // 40 bytes, or the longer V4 (108) and V5 (124) headers.
    if (header.biSize != 40 && header.biSize != 108 && header.biSize != 124) return false;
    if (header.biSize > size) return false;
    // A negative height marks rows stored top to bottom. INT32_MIN is refused because its positive
    // counterpart does not fit a LONG.
    if (header.biWidth <= 0 || header.biHeight == 0 || header.biHeight == INT32_MIN || header.biPlanes != 1)
        return false;
    const WORD bits = header.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    uint64_t masks = 0;
    if (header.biCompression == BI_BITFIELDS) {
        if (bits != 16 && bits != 32) return false;
        // The longer headers have the masks inside them, so nothing is added for those.
        if (header.biSize == 40) masks = 12;  // the masks follow a short header
    } else if (header.biCompression != BI_RGB) {
        return false;
    }
    uint64_t colours = header.biClrUsed;
    if (bits <= 8) {
        const uint64_t most = uint64_t{1} << bits;
        // A zero colour count stands for the full table at these depths: 16 entries at 4 bits.
        // Above 8 bits the stated count is taken as it is.
        if (colours == 0) colours = most;
        if (colours > most) return false;
    }
    const uint64_t rows = header.biHeight < 0 ? uint64_t(-int64_t{header.biHeight}) : uint64_t(header.biHeight);
    const uint64_t stride = RowBytes(uint64_t(header.biWidth), bits);
    // For width 10, height -5, 24 bits and a 40-byte header, the stride is 32 and there are 5
    // rows, so 40 + 160 = 200 bytes must be present.
    const uint64_t needed = uint64_t{header.biSize} + masks + colours * 4 + stride * rows;
    if (needed > size) return false;
    out.width = header.biWidth;
    // The height is reported as positive whichever way the rows are stored.
    out.height = static_cast<LONG>(rows);
    // Device-compatible with the 32-bit display, as LoadBitmapW makes it.
    out.planes = 1;
    out.bitsPerPixel = 32;
    return true;
}

// One shared instance, so the test controls below arm and count the same calls LoadBitmapW makes.
qvp::CCallFault& LoadBitmapFault() {
    static qvp::CCallFault fault;
    return fault;
}

}  // namespace

WINUSERAPI HBITMAP WINAPI LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName) {
    if (LoadBitmapFault().NextCallFails()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (hInstance == nullptr) {
        // The predefined system bitmaps do not exist here.
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    HRSRC resource = FindResourceW(hInstance, lpBitmapName, MAKEINTRESOURCEW(2));  // RT_BITMAP
    if (resource == nullptr) return nullptr;                                       // the lookup's error stands
    HGLOBAL loaded = LoadResource(hInstance, resource);
    if (loaded == nullptr) return nullptr;
    const DWORD size = SizeofResource(hInstance, resource);
    const auto* data = static_cast<const BYTE*>(LockResource(loaded));
    Bitmap bitmap;
    if (!ReadPackedBitmap(data, size, bitmap)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return Add(bitmap);
}

// The initial pixel data is ignored. Unlike a loaded bitmap, which is always reported at 32 bits,
// this one keeps the depth it was asked for.
WINGDIAPI HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const VOID*) {
    if (nWidth <= 0 || nHeight <= 0 || nPlanes != 1 ||
        (nBitCount != 1 && nBitCount != 4 && nBitCount != 8 && nBitCount != 16 && nBitCount != 24 && nBitCount != 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Bitmap bitmap;
    bitmap.width = nWidth;
    bitmap.height = nHeight;
    bitmap.planes = 1;
    bitmap.bitsPerPixel = static_cast<WORD>(nBitCount);
    return Add(bitmap);
}

WINGDIAPI int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv) {
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(h);
    if (h == nullptr || it == table.objects.end()) return 0;
    // A null buffer asks for the size needed. Only handles in the table get this answer; others
    // have already returned 0.
    if (pv == nullptr) return static_cast<int>(sizeof(BITMAP));
    if (c < static_cast<int>(sizeof(BITMAP))) return 0;
    const Bitmap& b = *it->second;
    BITMAP out{};
    out.bmType = 0;
    out.bmWidth = b.width;
    out.bmHeight = b.height;
    // Device-dependent rows are padded to a whole number of 16-bit words.
    out.bmWidthBytes = static_cast<LONG>(((int64_t{b.width} * b.bitsPerPixel + 15) / 16) * 2);
    out.bmPlanes = b.planes;
    out.bmBitsPixel = b.bitsPerPixel;
    out.bmBits = nullptr;
    std::memcpy(pv, &out, sizeof(out));
    return static_cast<int>(sizeof(BITMAP));
}

WINGDIAPI BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    // Declared before the guard so that it is destroyed after it: the bitmap is freed once the
    // lock has been dropped.
    std::unique_ptr<Bitmap> doomed;
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(ho);
    if (ho == nullptr || it == table.objects.end()) return FALSE;
    doomed = std::move(it->second);
    // With the entry gone, deleting the same handle again returns FALSE, unless a later bitmap was
    // given the same address.
    table.objects.erase(it);
    return TRUE;
}

// Counts bitmaps made by either call and not yet deleted, so a caller that frees everything
// returns it to its earlier value.
QV_PLATFORM_EXPORT LONG QvTestLiveGdiObjects(void) {
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return static_cast<LONG>(table.objects.size());
}

QV_PLATFORM_EXPORT void QvTestFailLoadBitmap(ULONG n) {
    LoadBitmapFault().Arm(n);
}

QV_PLATFORM_EXPORT ULONG QvTestLoadBitmapCalls(void) {
    return LoadBitmapFault().CallCount();
}
