#!/usr/bin/env python3
"""Draws the program-file icon orvmesh-tray.ico: a dark circular badge with three light-blue nodes
joined in a triangle, as 32-bit PNG images of 16, 32, 48, 64, 128 and 256 pixels in one icon group.

Usage: make_icon.py [output]   (default: orvmesh-tray.ico beside this script)
Only the standard library is used; the output is checked in and linked by the build."""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)

BADGE = (22, 32, 44)       # dark slate
RIM = (48, 64, 84)         # a lighter edge so the badge stands out on dark taskbars
LINK = (74, 144, 217)      # the triangle's sides
NODE = (121, 192, 255)     # light blue nodes

CENTRE = 0.5
BADGE_R = 0.48
RIM_W = 0.035
NODES = ((0.5, 0.26), (0.285, 0.655), (0.715, 0.655))
NODE_R = 0.095
LINK_W = 0.05


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def colour_at(x, y, size):
    """The colour at a point in [0, 1]² (None outside the badge)."""
    r = math.hypot(x - CENTRE, y - CENTRE)
    if r > BADGE_R:
        return None
    # Small icons get thicker strokes so the shape survives.
    boost = 1.0 + max(0.0, (32 - size) / 32.0) * 0.5
    for nx, ny in NODES:
        if math.hypot(x - nx, y - ny) <= NODE_R * boost:
            return NODE
    for i in range(3):
        (ax, ay), (bx, by) = NODES[i], NODES[(i + 1) % 3]
        if seg_dist(x, y, ax, ay, bx, by) <= LINK_W * boost / 2:
            return LINK
    if r > BADGE_R - RIM_W:
        return RIM
    return BADGE


def render(size):
    samples = 4 if size <= 64 else 3
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    c = colour_at(x, y, size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = samples * samples
            if acc[3] == 0:
                row += bytes(4)
            else:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                              round(acc[2] / acc[3]), round(255 * acc[3] / n)))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "orvmesh-tray.ico")
    images = [(s, render(s)) for s in SIZES]
    with open(target, "wb") as f:
        f.write(ico(images))
    print(target)


if __name__ == "__main__":
    main()
