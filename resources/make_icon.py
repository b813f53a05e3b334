#!/usr/bin/env python3
"""Draws the Explorer command's icon, and the package's logos, from the menu
entry's bitmap.

    make_icon.py BITMAP [--ico FILE] [--png SIZE FILE]...

BITMAP is the 32-bit bottom-up .bmp of the classic menu entry (its emblem on
opaque white). --ico writes a .ico with one 32-bit image with alpha at each
size Windows 11's menu asks for (16, 20, 24 and 32 pixels, for 100% to 200%
scaling), so that both entries show the same emblem; --png writes one
square PNG image of SIZE pixels, as the package manifest's logos are. The white
background becomes transparent, and the white that the bitmap's smoothed
edges were blended with is taken out again, so the edges sit on any menu
colour. The images are scaled by area in integer arithmetic: the same
bitmap gives the same bytes on every machine.
"""

import struct
import sys
import zlib

SIZES = (16, 20, 24, 32)


def read_bitmap(path):
    data = open(path, "rb").read()
    if len(data) < 54 or data[:2] != b"BM":
        sys.exit(f"make_icon: {path} is not a .bmp file")
    offset = struct.unpack_from("<I", data, 10)[0]
    (header, width, height, planes, bits, compression) = struct.unpack_from("<IiiHHI", data, 14)
    if header < 40 or planes != 1 or bits != 32 or compression != 0 or width <= 0 or height == 0:
        sys.exit(f"make_icon: {path} is not an uncompressed 32-bit bitmap")
    rows = abs(height)
    if offset + width * rows * 4 > len(data):
        sys.exit(f"make_icon: {path} is shorter than its pixels")
    pixels = []  # top row first, each pixel (r, g, b, a)
    for y in range(rows):
        row = rows - 1 - y if height > 0 else y
        start = offset + row * width * 4
        line = []
        for x in range(width):
            b, g, r, a = data[start + 4 * x:start + 4 * x + 4]
            line.append((r, g, b, a))
        pixels.append(line)
    return width, rows, pixels


def premultiplied(pixel):
    """The pixel with its own alpha over a transparent background."""
    r, g, b, a = pixel
    if (r, g, b) == (255, 255, 255):
        return (0, 0, 0, 0)
    # c = f * a + 255 * (1 - a)  =>  f * a = c - 255 * (1 - a), in 0..255.
    white = 255 - a
    return tuple(max(0, c - white) for c in (r, g, b)) + (a,)


def scaled(width, height, pixels, size):
    """Premultiplied pixels averaged over the area each target pixel covers."""
    source = [[premultiplied(p) for p in line] for line in pixels]

    def overlaps(target, count, length):
        # Target pixel t spans [t*count, (t+1)*count) in units where a
        # source pixel spans length; the overlap with each source pixel.
        lo, hi = target * count, (target + 1) * count
        return [(s, min(hi, (s + 1) * length) - max(lo, s * length))
                for s in range(lo // length, (hi - 1) // length + 1)]

    image = []
    for ty in range(size):
        line = []
        for tx in range(size):
            total = [0, 0, 0, 0]
            for sy, wy in overlaps(ty, height, size):
                for sx, wx in overlaps(tx, width, size):
                    for i in range(4):
                        total[i] += source[sy][sx][i] * wy * wx
            area = width * height
            a = (total[3] + area // 2) // area
            if a == 0:
                line.append((0, 0, 0, 0))
                continue
            # Back to straight colour, as icon images are stored.
            rgb = [min(255, (total[i] * 255 + total[3] // 2) // total[3]) for i in range(3)]
            line.append((rgb[0], rgb[1], rgb[2], a))
        image.append(line)
    return image


def icon_image(image):
    """A BITMAPINFOHEADER, the colour rows and the mask rows, bottom-up."""
    size = len(image)
    colour = b"".join(bytes((b, g, r, a)) for line in reversed(image) for (r, g, b, a) in line)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for line in reversed(image):
        row = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(line):
            if a == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + bytes(mask)


def ico_file(width, height, pixels):
    images = [icon_image(scaled(width, height, pixels, size)) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def png_file(image):
    """8-bit RGBA, no interlace; every row with filter 0."""
    size = len(image)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes(c for pixel in line for c in pixel) for line in image)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit("usage: make_icon.py BITMAP [--ico FILE] [--png SIZE FILE]...")
    width, height, pixels = read_bitmap(args.pop(0))
    outputs = []
    while args:
        option = args.pop(0)
        if option == "--ico" and args:
            outputs.append((args.pop(0), ico_file(width, height, pixels)))
        elif option == "--png" and len(args) >= 2 and args[0].isdigit() and 0 < int(args[0]) <= 1024:
            size = int(args.pop(0))
            outputs.append((args.pop(0), png_file(scaled(width, height, pixels, size))))
        else:
            sys.exit(f"make_icon: unexpected argument {option} (usage: BITMAP [--ico FILE] [--png SIZE FILE]...)")
    for path, data in outputs:
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
