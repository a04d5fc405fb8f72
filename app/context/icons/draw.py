#!/usr/bin/env python3
"""Draws the application's emblem and the three tray glyphs as PNG files.

Run from this folder: python3 draw.py. The images are committed; this script
only documents and reproduces them. The emblem: three rounded corner shapes
around a square and a circle in the fourth quarter.
"""
import math
import struct
import zlib


def png(path, size, pixel):
    """Writes an 8-bit RGBA PNG; pixel(x, y) gives (r, g, b, a) floats 0..1,
    sampled 4x4 per pixel."""
    rows = bytearray()
    n = 4
    for y in range(size):
        rows.append(0)
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = pixel((x + (sx + 0.5) / n) / size,
                                       (y + (sy + 0.5) / n) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / (n * n)
            if a > 0:
                rgb = [c / acc[3] for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            rows += bytes(round(max(0, min(1, v)) * 255) for v in rgb + [a])

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
                chunk(b"IEND", b""))


def rounded_box(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def corner(x, y, qx, qy, margin, arm, thick):
    """An L-shaped corner in quarter (qx, qy), each 0 or 1."""
    lx = x if qx == 0 else 1 - x
    ly = y if qy == 0 else 1 - y
    horizontal = rounded_box(lx, ly, margin, margin, margin + arm,
                             margin + thick, thick / 2)
    vertical = rounded_box(lx, ly, margin, margin, margin + thick,
                           margin + arm, thick / 2)
    return horizontal or vertical


def glyph(x, y, ring):
    """0 outside, 1 glyph, 2 circle (dot)."""
    m, arm, t = 0.08, 0.34, 0.11
    for q in ((0, 0), (1, 0), (0, 1)):
        if corner(x, y, q[0], q[1], m, arm, t):
            return 1
    if rounded_box(x, y, 0.38, 0.38, 0.62, 0.62, 0.04):
        return 1
    d = math.hypot(x - 0.76, y - 0.76)
    if d <= 0.16:
        if ring and d < 0.09:
            return 0
        return 2
    return 0


def tray(path, fg, dot, ring):
    def pixel(x, y):
        g = glyph(x, y, ring)
        if g == 1:
            return fg + (1.0,)
        if g == 2:
            return dot + (1.0,)
        return (0, 0, 0, 0)
    png(path, 44, pixel)


def emblem(path, size):
    teal = (0.06, 0.29, 0.31)
    green = (0.16, 0.72, 0.58)

    def pixel(x, y):
        if not rounded_box(x, y, 0.02, 0.02, 0.98, 0.98, 0.18):
            return (0, 0, 0, 0)
        gx, gy = (x - 0.14) / 0.72, (y - 0.14) / 0.72
        if 0 <= gx <= 1 and 0 <= gy <= 1:
            d = math.hypot(gx - 0.76, gy - 0.76)
            if d <= 0.07:
                return (1, 1, 1, 1)
            if d <= 0.16:
                return green + (1.0,)
            if glyph(gx, gy, False) == 1:
                return (1, 1, 1, 1)
        return teal + (1.0,)
    png(path, size, pixel)


if __name__ == "__main__":
    black, white, red = (0, 0, 0), (1, 1, 1), (1.0, 59 / 255, 48 / 255)
    tray("tray-idle.png", black, black, True)
    tray("tray-recording.png", black, red, False)
    tray("tray-recording-dark.png", white, red, False)
    for size, name in ((32, "32x32.png"), (128, "128x128.png"),
                       (256, "128x128@2x.png"), (512, "icon.png")):
        emblem(name, size)
