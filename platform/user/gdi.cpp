// GDI objects: bitmaps made from module resources or by size, described by
// GetObjectW and freed by DeleteObject.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/internal/call_fault.h"
#include "platform/test_control.h"
#include "platform/user/object_table.h"

namespace {

struct Bitmap {
    LONG width = 0;
    LONG height = 0;
    WORD planes = 1;
    WORD bitsPerPixel = 32;
    // What LoadBitmapW read, top row first, 0x00RRGGBB; empty for a
    // bitmap made without pixels.
    std::vector<uint32_t> pixels;
};

using GdiTable = qvp::CObjectTable<HGDIOBJ, Bitmap>;

HBITMAP Add(Bitmap description) {
    auto& table = GdiTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    return static_cast<HBITMAP>(table.Add(std::move(description)));
}

uint64_t RowBytes(uint64_t width, WORD bits) {
    return ((width * bits + 31) / 32) * 4;
}

// The value of one mask's bits scaled to 0..255.
uint32_t Channel(uint32_t value, uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const uint32_t top = mask >> shift;
    return ((value & mask) >> shift) * 255 / top;
}

// Decodes the rows of a well-formed uncompressed bitmap (the checks are the
// caller's) into top-down 0x00RRGGBB pixels. The colour table has entries
// of `entrySize` bytes (4, or 3 for the core header), blue first.
struct PixelLayout {
    const BYTE* colours;
    uint32_t entrySize;
    uint64_t colourCount;  // a pixel may name an entry past the table: black
    const BYTE* bits;
    uint64_t width, rows;
    WORD bitsPerPixel;
    bool topDown;
    uint32_t masks[3];  // red, green, blue for 16 and 32 bits
};

void DecodePixels(const PixelLayout& in, std::vector<uint32_t>& out) {
    const uint64_t stride = RowBytes(in.width, in.bitsPerPixel);
    out.assign(in.width * in.rows, 0);
    for (uint64_t row = 0; row < in.rows; ++row) {
        const BYTE* line = in.bits + stride * row;
        const uint64_t y = in.topDown ? row : in.rows - 1 - row;
        for (uint64_t x = 0; x < in.width; ++x) {
            uint32_t pixel = 0;
            if (in.bitsPerPixel <= 8) {
                const uint64_t bit = x * in.bitsPerPixel;
                const uint32_t index =
                    (line[bit / 8] >> (8 - in.bitsPerPixel - bit % 8)) & ((1u << in.bitsPerPixel) - 1);
                if (index < in.colourCount) {
                    const BYTE* entry = in.colours + index * in.entrySize;
                    pixel = (uint32_t{entry[2]} << 16) | (uint32_t{entry[1]} << 8) | entry[0];
                }
            } else if (in.bitsPerPixel == 24) {
                const BYTE* p = line + x * 3;
                pixel = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
            } else {
                uint32_t value = 0;
                std::memcpy(&value, line + x * (in.bitsPerPixel / 8), in.bitsPerPixel / 8);
                pixel = (Channel(value, in.masks[0]) << 16) | (Channel(value, in.masks[1]) << 8) |
                        Channel(value, in.masks[2]);
            }
            out[y * in.width + x] = pixel;
        }
    }
}

// The 12-byte header of the older format: 16-bit sizes, three-byte colours.
bool ReadCoreBitmap(const BYTE* data, DWORD size, Bitmap& out) {
    constexpr DWORD kCoreHeader = 12;
    if (size < kCoreHeader) return false;
    WORD fields[4];  // width, height, planes, bits per pixel
    std::memcpy(fields, data + 4, sizeof(fields));
    const WORD bits = fields[3];
    if (fields[0] == 0 || fields[1] == 0 || fields[2] != 1) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return false;
    const uint64_t colours = bits <= 8 ? uint64_t{1} << bits : 0;
    if (kCoreHeader + colours * 3 + RowBytes(fields[0], bits) * fields[1] > size) return false;
    out.width = fields[0];
    out.height = fields[1];
    out.planes = 1;
    out.bitsPerPixel = 32;
    DecodePixels({data + kCoreHeader, 3, colours, data + kCoreHeader + colours * 3, fields[0], fields[1], bits, false, {}},
                 out.pixels);
    return true;
}

// A packed device-independent bitmap (header, colour table, pixels) of
// `size` bytes: FALSE unless it is well formed and holds all its pixels.
bool ReadPackedBitmap(const BYTE* data, DWORD size, Bitmap& out) {
    if (data == nullptr || size < sizeof(DWORD)) return false;
    DWORD headerSize;
    std::memcpy(&headerSize, data, sizeof(headerSize));
    if (headerSize == 12) return ReadCoreBitmap(data, size, out);
    if (size < sizeof(BITMAPINFOHEADER)) return false;
    BITMAPINFOHEADER header;
    std::memcpy(&header, data, sizeof(header));
    // 40 bytes, or the longer V4 (108) and V5 (124) headers.
    if (header.biSize != 40 && header.biSize != 108 && header.biSize != 124) return false;
    if (header.biSize > size) return false;
    if (header.biWidth <= 0 || header.biHeight == 0 || header.biHeight == INT32_MIN || header.biPlanes != 1)
        return false;
    const WORD bits = header.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    uint64_t masks = 0;
    if (header.biCompression == BI_BITFIELDS) {
        if (bits != 16 && bits != 32) return false;
        if (header.biSize == 40) masks = 12;  // the masks follow a short header
    } else if (header.biCompression != BI_RGB) {
        return false;
    }
    uint64_t colours = header.biClrUsed;
    if (bits <= 8) {
        const uint64_t most = uint64_t{1} << bits;
        if (colours == 0) colours = most;
        if (colours > most) return false;
    }
    const uint64_t rows = header.biHeight < 0 ? uint64_t(-int64_t{header.biHeight}) : uint64_t(header.biHeight);
    const uint64_t stride = RowBytes(uint64_t(header.biWidth), bits);
    const uint64_t needed = uint64_t{header.biSize} + masks + colours * 4 + stride * rows;
    if (needed > size) return false;
    out.width = header.biWidth;
    out.height = static_cast<LONG>(rows);
    // Device-compatible with the 32-bit display, as LoadBitmapW makes it.
    out.planes = 1;
    out.bitsPerPixel = 32;
    PixelLayout layout{data + header.biSize + masks, 4, colours, data + header.biSize + masks + colours * 4,
                       uint64_t(header.biWidth),     rows, bits,
                       header.biHeight < 0,          {}};
    if (header.biCompression == BI_BITFIELDS) {
        // After a short header, or inside a V4 or V5 one.
        std::memcpy(layout.masks, data + 40, sizeof layout.masks);
    } else if (bits == 16) {
        layout.masks[0] = 0x7C00, layout.masks[1] = 0x03E0, layout.masks[2] = 0x001F;
    } else if (bits == 32) {
        layout.masks[0] = 0xFF0000, layout.masks[1] = 0x00FF00, layout.masks[2] = 0x0000FF;
    }
    DecodePixels(layout, out.pixels);
    return true;
}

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
    try {
        if (!ReadPackedBitmap(data, size, bitmap)) {
            SetLastError(ERROR_INVALID_DATA);
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Add(bitmap);
}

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
    auto& table = GdiTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    const Bitmap* found = table.Find(h);
    if (found == nullptr) return 0;
    if (pv == nullptr) return static_cast<int>(sizeof(BITMAP));
    if (c < static_cast<int>(sizeof(BITMAP))) return 0;
    const Bitmap& b = *found;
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
    auto& table = GdiTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    return table.Take(ho) != nullptr ? TRUE : FALSE;
}

QV_PLATFORM_EXPORT LONG QvTestLiveGdiObjects(void) {
    auto& table = GdiTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    return table.Count();
}

QV_PLATFORM_EXPORT BOOL QvTestGetBitmapPixels(HBITMAP bitmap, DWORD* pixels, DWORD count) {
    auto& table = GdiTable::Process();
    std::lock_guard<std::mutex> guard(table.Lock());
    const Bitmap* found = table.Find(bitmap);
    if (found == nullptr || pixels == nullptr) return FALSE;
    const Bitmap& b = *found;
    if (b.pixels.empty() || b.pixels.size() != count) return FALSE;
    std::memcpy(pixels, b.pixels.data(), count * sizeof(DWORD));
    return TRUE;
}

QV_PLATFORM_EXPORT void QvTestFailLoadBitmap(ULONG n) {
    LoadBitmapFault().Arm(n);
}

QV_PLATFORM_EXPORT ULONG QvTestLoadBitmapCalls(void) {
    return LoadBitmapFault().CallCount();
}
