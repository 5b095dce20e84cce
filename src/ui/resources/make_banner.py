#!/usr/bin/env python3
"""Draws the main window's 2048 x 80 banner (banner.png beside this script).

A dark-blue to teal gradient with a soft wave and, on the left, a row of bars like a
voice level meter. Pure Python (zlib only), so it runs anywhere without extra packages:
    python3 src/ui/resources/make_banner.py
"""
import math
import os
import struct
import zlib

W, H = 2048, 80


def lerp(a, b, t):
    return a + (b - a) * t


def pixel(x, y):
    t = x / (W - 1)
    # base gradient: navy -> teal
    r = lerp(18, 20, t)
    g = lerp(42, 120, t)
    b = lerp(86, 140, t)
    # soft light wave across the banner
    wave = 40 + 14 * math.sin(x / 90.0) + 6 * math.sin(x / 23.0 + 1.3)
    if y > wave:
        k = min(1.0, (y - wave) / 30.0)
        r, g, b = lerp(r, r * 0.8, k), lerp(g, g * 0.85, k), lerp(b, b * 0.9, k)
    # highlight line along the wave
    d = abs(y - wave)
    if d < 1.5:
        a = 0.35 * (1.5 - d) / 1.5
        r, g, b = lerp(r, 255, a), lerp(g, 255, a), lerp(b, 255, a)
    # level-meter bars between x = 24 and x = 200
    if 24 <= x < 200:
        i, off = divmod(x - 24, 8)
        if off < 5:
            h = 12 + 44 * abs(math.sin(i * 0.7) * math.cos(i * 0.23))
            if 40 - h / 2 <= y <= 40 + h / 2:
                r, g, b = lerp(r, 250, 0.85), lerp(g, 200, 0.85), lerp(b, 90, 0.85)
    return int(r), int(g), int(b)


def main():
    rows = bytearray()
    for y in range(H):
        rows.append(0)
        for x in range(W):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "banner.png")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
