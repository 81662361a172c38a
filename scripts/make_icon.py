#!/usr/bin/env python3
"""Draws the window icon (a rising tide on the theme's navy ground) and writes
resources/icon.ico (PNG images of 16, 32, 48 and 256 pixels) and resources/tidemark.png (256
pixels, for the Linux desktop entry). Standard library only; run it by hand after a change."""

import math
import pathlib
import struct
import zlib

GROUND = (0x04, 0x1A, 0x34)
LINE = (0x13, 0x4A, 0x86)
BLUE = (0x1A, 0x6F, 0xD4)
CYAN = (0x3B, 0x93, 0xE8)
GOOD = (0x34, 0xD3, 0x99)
SAMPLES = 4  # per axis, for smooth edges


def inside_rounded(x, y, r):
    """The rounded square of the whole icon, in unit coordinates."""
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def wave(x, base, amp, phase):
    return base + amp * math.sin(2 * math.pi * (x * 1.15 + phase))


def colour_at(x, y):
    """The colour of one sample point, or None outside the icon."""
    if not inside_rounded(x, y, 0.2):
        return None
    if not inside_rounded((x - 0.035) / 0.93, (y - 0.035) / 0.93, 0.18):
        return LINE  # a thin border, as the cards have
    if (x - 0.72) ** 2 + (y - 0.27) ** 2 <= 0.085 ** 2:
        return GOOD
    if y >= wave(x, 0.66, 0.05, 0.1):
        return BLUE
    if abs(y - wave(x, 0.52, 0.05, 0.35)) <= 0.045:
        return CYAN
    return GROUND


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size,
                                  (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n == 0:
                row += bytes(4)
            else:
                row += bytes((acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // SAMPLES ** 2))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def main():
    out = pathlib.Path(__file__).resolve().parent.parent / "resources"
    out.mkdir(exist_ok=True)
    images = [(s, png(s, render(s))) for s in (16, 32, 48, 256)]
    (out / "icon.ico").write_bytes(ico(images))
    (out / "tidemark.png").write_bytes(images[-1][1])


if __name__ == "__main__":
    main()
