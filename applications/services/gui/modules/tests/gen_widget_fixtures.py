#!/usr/bin/env python3
"""Pictures for the drawing widgets' tests, as users' tools and our own writer make them.

    gen_widget_fixtures.py OUT_DIR

icon_12x12.bin   RGB888 ".bin" (our writer): a red diamond with a white centre on dark blue
icon_12x12.png   RGBA PNG saved by Pillow (python3-pil): a green ring, transparent outside and in
                 its middle
bad_magic.bin    the first picture with its magic byte changed
short.bin        the first picture cut in the middle of its rows
huge.png         a 4000 x 4000 black PNG saved by Pillow: a small file whose picture would take
                 48 MB of a 2 MB heap
"""
import os
import struct
import sys

from PIL import Image, ImageDraw

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

W = H = 12


def diamond(x, y):
    d = abs(x - 5.5) + abs(y - 5.5)
    if d < 2:
        return (255, 255, 255)
    if d < 5:
        return (220, 30, 30)
    return (10, 20, 90)


def bin_file(w, h, cf, rows, magic=0x19):
    stride = len(rows[0])
    return struct.pack("<BBHHHHH", magic, cf, 0, w, h, stride, 0) + b"".join(rows)


rows = []
for y in range(H):
    row = bytearray()
    for x in range(W):
        r, g, b = diamond(x, y)
        row += bytes((b, g, r))  # memory order B, G, R
    rows.append(bytes(row))
good = bin_file(W, H, 0x0F, rows)
with open(os.path.join(out, "icon_12x12.bin"), "wb") as f:
    f.write(good)
with open(os.path.join(out, "bad_magic.bin"), "wb") as f:
    f.write(bin_file(W, H, 0x0F, rows, magic=0x18))
with open(os.path.join(out, "short.bin"), "wb") as f:
    f.write(good[: 12 + len(rows[0]) * 5 + 7])

im = Image.new("RGBA", (W, H), (0, 0, 0, 0))
ImageDraw.Draw(im).ellipse((0, 0, W - 1, H - 1), outline=(40, 230, 80, 255), width=3)
im.save(os.path.join(out, "icon_12x12.png"), "PNG")
Image.new("RGB", (4000, 4000)).save(os.path.join(out, "huge.png"), "PNG")
