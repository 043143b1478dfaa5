#!/usr/bin/env python3
"""Draws the bundle's images (status-bar icons, navigation icons, app icon) as PNG files.

Simple geometric art, drawn with supersampled coverage so edges are smooth. Run it again
after changing a shape: python3 scripts/make-images.py resources/images
"""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(path, w, h, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * w * 4:(y + 1) * w * 4]) for y in range(h))
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(data)


def render(size, shapes, color):
    """shapes: functions (x, y) -> bool in unit coordinates; union drawn in `color`."""
    ss = 4
    px = []
    for y in range(size):
        for x in range(size):
            hit = 0
            for sy in range(ss):
                for sx in range(ss):
                    u = (x + (sx + 0.5) / ss) / size
                    v = (y + (sy + 0.5) / ss) / size
                    if any(s(u, v) for s in shapes):
                        hit += 1
            a = round(255 * hit / (ss * ss) * color[3] / 255)
            px += [color[0], color[1], color[2], a]
    return px


def circle(cx, cy, r):
    return lambda u, v: (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def ring(cx, cy, r1, r2):
    return lambda u, v: r1 * r1 <= (u - cx) ** 2 + (v - cy) ** 2 <= r2 * r2


def rect(x0, y0, x1, y1):
    return lambda u, v: x0 <= u <= x1 and y0 <= v <= y1


def shield():
    # A rounded shield: a circle's lower half tapering to a point.
    def f(u, v):
        if v < 0.2 or v > 0.9 or u < 0.18 or u > 0.82:
            return False
        if v < 0.55:
            return True
        half = 0.32 * (1 - ((v - 0.55) / 0.35) ** 1.6)
        return abs(u - 0.5) <= half
    return f


def q_mark():
    # The "Q" of Quilvex: a ring with a tail.
    tail = lambda u, v: abs((u - v)) < 0.07 and 0.55 < u < 0.85
    return [ring(0.47, 0.47, 0.2, 0.3), tail]


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    black = (0, 0, 0, 255)
    grey = (0, 0, 0, 110)
    brand = (37, 99, 235, 255)
    s = 36
    png(out / "StatusBarIcon.png", s, s, render(s, q_mark(), black))
    png(out / "StatusBarIconDimmed.png", s, s, render(s, q_mark(), grey))
    for i in range(3):
        dots = q_mark() + [circle(0.15 + 0.35 * i, 0.9, 0.07)]
        png(out / f"StatusBarIconDot{i + 1}.png", s, s, render(s, dots, black))
    n = 80
    png(out / "network.png", n, n, render(n, [ring(0.5, 0.5, 0.36, 0.44), ring(0.5, 0.5, 0.16, 0.24), circle(0.5, 0.5, 0.07)], brand))
    png(out / "account.png", n, n, render(n, [circle(0.5, 0.34, 0.17), lambda u, v: (u - 0.5) ** 2 / 0.1 + (v - 0.95) ** 2 / 0.16 <= 1 and v < 0.88], brand))
    png(out / "recharge.png", n, n, render(n, [rect(0.15, 0.3, 0.85, 0.75), rect(0.85, 0.45, 0.92, 0.6)], brand))
    png(out / "referral.png", n, n, render(n, [circle(0.3, 0.5, 0.13), circle(0.72, 0.28, 0.13), circle(0.72, 0.72, 0.13),
                                               lambda u, v: abs((v - 0.5) + 0.52 * (u - 0.3)) < 0.03 and 0.3 < u < 0.72,
                                               lambda u, v: abs((v - 0.5) - 0.52 * (u - 0.3)) < 0.03 and 0.3 < u < 0.72], brand))
    png(out / "contact.png", n, n, render(n, [rect(0.15, 0.25, 0.85, 0.7), lambda u, v: 0.3 <= u <= 0.45 and 0.7 <= v <= 0.85 - (u - 0.3)], brand))
    a = 128
    png(out / "AppIcon.png", a, a, render(a, [shield()], brand))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "resources/images")
