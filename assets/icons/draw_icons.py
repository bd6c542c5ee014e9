#!/usr/bin/env python3
"""Draws the product mark (a white "M" stroke on an orange rounded square) as the seven PNG
window-icon images, 16 to 256 px. Run from this folder; the PNGs are committed beside it."""
import math
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
ORANGE = (0xEC, 0x7D, 0x2C)
WHITE = (0xFF, 0xFF, 0xFF)
# The "M" as one polyline in unit coordinates, drawn with round joins.
STROKE = [(0.28, 0.72), (0.28, 0.30), (0.50, 0.56), (0.72, 0.30), (0.72, 0.72)]
STROKE_WIDTH = 0.12
CORNER = 0.22
SAMPLES = 4  # per axis, for anti-aliasing


def in_rounded_square(x, y):
    cx = min(max(x, CORNER), 1 - CORNER)
    cy = min(max(y, CORNER), 1 - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER**2


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def on_stroke(x, y):
    return any(segment_distance(x, y, STROKE[i], STROKE[i + 1]) <= STROKE_WIDTH / 2
               for i in range(len(STROKE) - 1))


def render(size):
    rows = []
    for j in range(size):
        row = bytearray([0])  # filter type none
        for i in range(size):
            cover = mark = 0
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    x = (i + (si + 0.5) / SAMPLES) / size
                    y = (j + (sj + 0.5) / SAMPLES) / size
                    if in_rounded_square(x, y):
                        cover += 1
                        mark += on_stroke(x, y)
            n = SAMPLES * SAMPLES
            if cover == 0:
                row += bytes(4)
                continue
            w = mark / cover
            rgb = [round(o * (1 - w) + h * w) for o, h in zip(ORANGE, WHITE)]
            row += bytes(rgb + [round(255 * cover / n)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for s in SIZES:
        with open(f"icon-{s}.png", "wb") as f:
            f.write(png(s))
