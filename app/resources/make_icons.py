#!/usr/bin/env python3
"""Draws the Varnholt icon (a small depth ladder: red ask bars over green bid
bars on a dark rounded tile) at 32, 128 and 256 pixels, and packs the three
into a Windows .ico. Standard library only; the outputs are committed, so the
build does not run this. Usage: make_icons.py OUTPUT_DIR"""
import struct
import sys
import zlib
from pathlib import Path

TILE = (0x16, 0x1b, 0x24)
EDGE = (0x2c, 0x34, 0x44)
ASK = (0xe0, 0x4f, 0x5f)
BID = (0x2e, 0xb8, 0x7a)
MID = (0xe8, 0xc5, 0x47)


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def coverage(px, py, size, radius, samples=4):
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside_rounded(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples, size, radius):
                hits += 1
    return hits / (samples * samples)


def draw(size):
    radius = size * 0.18
    pixels = [[(0, 0, 0, 0)] * size for _ in range(size)]
    # Ladder geometry in units of the tile: 4 ask bars, a mid line, 4 bid bars.
    pad = size * 0.16
    inner = size - 2 * pad
    row = inner / 9.0
    ask_widths = [0.35, 0.55, 0.8, 0.6]
    bid_widths = [0.7, 0.9, 0.5, 0.4]
    bars = []
    for i, w in enumerate(ask_widths):
        bars.append((pad + i * row, ASK, w))
    bars.append((pad + 4 * row, MID, 1.0))
    for i, w in enumerate(bid_widths):
        bars.append((pad + (5 + i) * row, BID, w))
    for y in range(size):
        for x in range(size):
            a = coverage(x, y, size, radius)
            if a == 0:
                continue
            colour = TILE
            border = max(1.0, size / 48)
            if not inside_rounded(x + 0.5, y + 0.5, size, radius - border) or \
               not (border <= x < size - border and border <= y < size - border):
                colour = EDGE
            for top, bar_colour, width in bars:
                gap = row * (0.45 if bar_colour == MID else 0.22)
                if top + gap / 2 <= y + 0.5 < top + row - gap / 2:
                    right = size - pad
                    left = right - inner * width
                    if left <= x + 0.5 < right:
                        colour = bar_colour
            pixels[y][x] = colour + (round(255 * a),)
    return pixels


def png(pixels):
    size = len(pixels)
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    # PNG-compressed entries, as Windows Vista and later read them.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    images = []
    for size in (32, 128, 256):
        data = png(draw(size))
        (out / f"varnholt-{size}.png").write_bytes(data)
        images.append((size, data))
    (out / "varnholt.ico").write_bytes(ico(images))


if __name__ == "__main__":
    main()
