#!/usr/bin/env python3
"""PNG files as image tools write them, for the image decoder's tests.

    gen_png_fixtures.py LV_CONF_H OUT_DIR

The pictures are encoded by Pillow (python3-pil), in each colour type a user's tool may give,
plus hostile files made by hand. OUT_DIR gets NAME.png for every case, NAME.rgba (the pixels the
decoder must give, 8-bit straight RGBA, rows top first) for the accepted ones, and pngs.txt with
one line per case: NAME accepted|refused WIDTH HEIGHT. The expected pixels are worked out here from
the values put in, not read back through Pillow. The size limits come from the library's
lv_conf.h, so that the pictures at and just over them follow it.
"""
import io
import os
import re
import struct
import sys
import zlib

from PIL import Image, PngImagePlugin



def conf_value(conf, name):
    m = re.search(r"^#define " + name + r" \(?([0-9 *]+)\)?$", conf, re.M)
    if not m:
        raise SystemExit(f"{name} is not in lv_conf.h")
    value = 1
    for factor in m.group(1).split("*"):
        value *= int(factor)
    return value


conf = open(sys.argv[1]).read()
MAX_DECODED = conf_value(conf, "LV_IMAGE_MAX_DECODED_SIZE")
MAX_FILE = conf_value(conf, "LV_IMAGE_MAX_FILE_SIZE")
out_dir = sys.argv[2]
os.makedirs(out_dir, exist_ok=True)
manifest = []


def emit(name, data, accepted, w, h, rgba=None):
    with open(os.path.join(out_dir, name + ".png"), "wb") as f:
        f.write(data)
    if accepted:
        assert len(rgba) == w * h * 4, name
        with open(os.path.join(out_dir, name + ".rgba"), "wb") as f:
            f.write(bytes(rgba))
    manifest.append(f"{name} {'accepted' if accepted else 'refused'} {w} {h}")


def pil_png(im, **save):
    b = io.BytesIO()
    im.save(b, "PNG", **save)
    return b.getvalue()


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


W, H = 3, 2
greys = [0, 17, 128, 200, 254, 255]
colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (18, 52, 86), (255, 255, 255), (0, 0, 0)]
alphas = [255, 0, 64, 128, 1, 254]

im = Image.new("L", (W, H))
im.putdata(greys)
emit("grey", pil_png(im), True, W, H, [c for g in greys for c in (g, g, g, 255)])

im = Image.new("LA", (W, H))
im.putdata(list(zip(greys, alphas)))
emit("grey_alpha", pil_png(im), True, W, H, [c for g, a in zip(greys, alphas) for c in (g, g, g, a)])

im = Image.new("I;16", (W, H))
im.putdata([g * 257 for g in greys])  # 16-bit levels whose high byte is the 8-bit one
emit("grey16", pil_png(im), True, W, H, [c for g in greys for c in (g, g, g, 255)])

im = Image.new("RGB", (W, H))
im.putdata(colours)
rgb_png = pil_png(im)
emit("rgb", rgb_png, True, W, H, [c for p in colours for c in (*p, 255)])
emit("rgb_smallest", pil_png(im, optimize=True, compress_level=9), True, W, H, [c for p in colours for c in (*p, 255)])

im = Image.new("RGBA", (W, H))
im.putdata([(*p, a) for p, a in zip(colours, alphas)])
emit("rgba", pil_png(im), True, W, H, [c for p, a in zip(colours, alphas) for c in (*p, a)])

# Palette with per-entry transparency (tRNS): indices 0..5 are the colours, entry 2 clear, 3 half.
palette_alpha = [255, 255, 0, 128, 255, 255]
im = Image.new("P", (W, H))
im.putpalette([c for p in colours for c in p])
im.putdata([5, 4, 3, 2, 1, 0])
emit("palette", pil_png(im, transparency=bytes(palette_alpha)), True, W, H,
     [c for i in [5, 4, 3, 2, 1, 0] for c in (*colours[i], palette_alpha[i])])

bits = [1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1]
im = Image.new("1", (8, 2))
im.putdata([b * 255 for b in bits])
emit("bilevel", pil_png(im), True, 8, 2, [c for b in bits for c in (b * 255,) * 3 + (255,)])

# A picture of the back display's size, and the largest one 128 wide that fits the budget.
budget_rows = MAX_DECODED // (128 * 4)
for name, (w, h) in (("back_display", (160, 80)), ("at_budget", (128, budget_rows))):
    px = [((x * 7) & 255, (y * 13) & 255, (x ^ y) & 255, (x + y) & 255) for y in range(h) for x in range(w)]
    im = Image.new("RGBA", (w, h))
    im.putdata(px)
    emit(name, pil_png(im), True, w, h, [c for p in px for c in p])

# Refused: one pixel row over the budget; a picture that compresses to little but would fill far
# more than the heap; a small picture in a file above the file limit (a big text chunk).
im = Image.new("RGBA", (128, budget_rows + 1))
emit("over_budget", pil_png(im), False, 128, budget_rows + 1)
im = Image.new("L", (4000, 4000))
emit("wide_and_empty", pil_png(im), False, 4000, 4000)
info = PngImagePlugin.PngInfo()
info.add_text("Comment", "x" * (MAX_FILE + 1000))
im = Image.new("RGB", (W, H))
im.putdata(colours)
emit("long_comment", pil_png(im, pnginfo=info), False, W, H)

# Hostile, by hand: cut short; a corrupted pixel chunk (its checksum no longer matches); a 2 x 2
# header whose pixel data inflates to 10 MB; a compressed text chunk that inflates to 10 MB.
emit("cut_short", rgb_png[: len(rgb_png) // 2], False, W, H)
idat_at = rgb_png.index(b"IDAT") + 4
emit("bad_checksum", rgb_png[:idat_at] + bytes([rgb_png[idat_at] ^ 0xFF]) + rgb_png[idat_at + 1:], False, W, H)
signature = b"\x89PNG\r\n\x1a\n"
ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
emit("pixels_inflate_to_10mb", signature + ihdr + chunk(b"IDAT", zlib.compress(bytes(10_000_000), 9)) + chunk(b"IEND", b""),
     False, 2, 2)
good_idat = chunk(b"IDAT", zlib.compress(bytes([0, 1, 2, 3, 4, 5, 6]) * 2))
emit("text_inflates_to_10mb",
     signature + ihdr + chunk(b"zTXt", b"Comment\0\0" + zlib.compress(bytes(10_000_000), 9)) + good_idat + chunk(b"IEND", b""),
     True, 2, 2, [1, 2, 3, 255, 4, 5, 6, 255] * 2)

with open(os.path.join(out_dir, "pngs.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
