#!/usr/bin/env python3
"""Draws the program's icon (a play sign on a rounded square) as a Windows
.ico file with 16, 32 and 48 pixel images, 32-bit with alpha, and a 256 pixel
one as PNG (Explorer's large views), as Windows keeps that size.
Usage: draw_icon.py OUT.ico"""
import struct
import sys
import zlib

BACK = (0x2B, 0x6C, 0xE0)   # blue, RGB
SIGN = (0xFF, 0xFF, 0xFF)


def pixel(x, y, n):
    """RGBA of pixel (x, y), y counted from the top, sampled 4x4 for soft edges."""
    covered_back = covered_sign = 0
    samples = 4
    radius = n * 0.22
    for sy in range(samples):
        for sx in range(samples):
            px = x + (sx + 0.5) / samples
            py = y + (sy + 0.5) / samples
            # Rounded square filling the image.
            cx = min(max(px, radius), n - radius)
            cy = min(max(py, radius), n - radius)
            if (px - cx) ** 2 + (py - cy) ** 2 > radius ** 2:
                continue
            covered_back += 1
            # Play triangle: left edge at 0.36 n, tip at 0.72 n, height 0.44 n.
            left, tip, half = 0.36 * n, 0.72 * n, 0.22 * n
            if left <= px <= tip:
                reach = half * (tip - px) / (tip - left)
                if abs(py - n / 2) <= reach:
                    covered_sign += 1
    total = samples * samples
    if covered_back == 0:
        return (0, 0, 0, 0)
    t = covered_sign / covered_back
    rgb = tuple(round(b + (s - b) * t) for b, s in zip(BACK, SIGN))
    return rgb + (round(255 * covered_back / total),)


def image(n):
    rows = []
    for y in reversed(range(n)):  # bottom-up
        row = b"".join(struct.pack("BBBB", b, g, r, a)
                       for r, g, b, a in (pixel(x, y, n) for x in range(n)))
        rows.append(row)
    mask_row = b"\0" * (((n + 31) // 32) * 4)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + mask_row * n


def png(n):
    """The image as a PNG file: 8-bit RGBA, rows top-down."""
    raw = b"".join(b"\0" + b"".join(struct.pack("BBBB", *pixel(x, y, n)) for x in range(n))
                   for y in range(n))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    sizes = (16, 32, 48, 256)
    images = [png(n) if n >= 256 else image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, data in zip(sizes, images):
        # A side of 256 is written as 0.
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


main()
