"""Drawing helpers of the focus-timer application's asset pack: pictures as rows of pixels,
shapes by coverage (supersampled), text in the device's own bitmap fonts, and the writers of
".bin" images, PNG files and previews.

A picture is a list of rows; an RGB pixel is an (r, g, b) tuple of floats 0..255, an RGBA pixel
adds alpha 0..255. Writers round and clamp.
"""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "lib", "lvgl_addons", "fonts"))
import fontgen  # noqa: E402

FONT_TABLE = os.path.join(REPO, "lib", "lvgl_addons", "fonts", "fonts.txt")
GLYPH_FILE = os.path.join(REPO, "lib", "lvgl_addons", "fonts", "glyphs.txt")

# ".bin" colour formats (the library's numbering).
CF_L8 = 0x06
CF_RGB888 = 0x0F
CF_ARGB8888 = 0x10


def clamp(v, lo=0.0, hi=255.0):
    return lo if v < lo else hi if v > hi else v


def byte(v):
    return int(round(clamp(v)))


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(lerp(a, b, t) for a, b in zip(c1, c2))


def scale(c, k):
    return tuple(v * k for v in c)


def add(c1, c2):
    return tuple(clamp(a + b) for a, b in zip(c1, c2))


def smoothstep(e0, e1, x):
    if e1 == e0:
        return 0.0 if x < e0 else 1.0
    t = clamp((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3 - 2 * t)


def hexrgb(value):
    return ((value >> 16) & 255, (value >> 8) & 255, value & 255)


def blank(w, h, colour=(0, 0, 0)):
    return [[colour for _ in range(w)] for _ in range(h)]


def coverage(shape, x, y, n=4):
    """Share of pixel (x, y) inside `shape(px, py)`, sampled n x n."""
    inside = 0
    for j in range(n):
        for i in range(n):
            if shape(x + (i + 0.5) / n, y + (j + 0.5) / n):
                inside += 1
    return inside / (n * n)


def fill(picture, shape, colour, opacity=1.0, n=4):
    """Paints `colour` over an RGB or RGBA picture where `shape` holds (source-over)."""
    for y, row in enumerate(picture):
        for x, px in enumerate(row):
            c = coverage(shape, x, y, n) * opacity
            if c <= 0:
                continue
            if len(px) == 4:
                a0 = px[3] / 255.0
                a = c + a0 * (1 - c)
                rgb = tuple((colour[k] * c + px[k] * a0 * (1 - c)) / a for k in range(3)) if a else colour
                row[x] = rgb + (a * 255.0,)
            else:
                row[x] = mix(px, colour, c)


# Shapes: predicates over continuous coordinates (pixel x covers x..x+1).
def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def polygon(points):
    """Even-odd rule over the points (x, y)."""
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                hit = not hit
        return hit
    return inside


def segment(ax, ay, bx, by, half_width):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0)
        return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= half_width * half_width
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


# Text in the device's fonts (the same sources and placement the firmware's fonts are built from).
_fonts = {}


def font(name):
    """{code point: fontgen.Glyph} placed in the line box, and the line height."""
    if name in _fonts:
        return _fonts[name]
    font_dir = os.environ.get("KIVO_FONT_DIR", "/usr/share/fonts/X11/misc")
    ours = fontgen.read_glyph_file(GLYPH_FILE)
    for line in open(FONT_TABLE, encoding="utf-8"):
        words = line.split(";")[0].split()
        if not words or words[0] != name:
            continue
        src, lh, bl = words[1], int(words[2]), int(words[3])
        have = fontgen.read_pcf(os.path.join(font_dir, src)) if src != "-" else {}
        glyphs = {}
        for code in fontgen.parse_charset(words[4]):
            g = ours.get(name, {}).get(code) or have.get(code)
            if g is not None:
                glyphs[code] = fontgen.place(g, lh, bl)
        _fonts[name] = (glyphs, lh, bl)
        return _fonts[name]
    raise SystemExit(f"no font {name} in {FONT_TABLE}")


def text_mask(text, font_name, spacing=0):
    """The lit pixels of `text` as a set of (x, y) in its line box, and the box's width and
    height."""
    glyphs, lh, bl = font(font_name)
    lit = set()
    pen = 0
    for ch in text:
        g = glyphs[ord(ch)]
        h = len(g.rows)
        bottom = lh - bl - g.ofs_y  # one past the glyph's last row
        for j, row in enumerate(g.rows):
            for i, c in enumerate(row):
                if c == "#":
                    lit.add((pen + g.ofs_x + i, bottom - h + j))
        pen += g.adv + spacing
    return lit, pen - spacing, lh


def draw_text(picture, text, font_name, x, y, colour_at, spacing=0):
    """Paints the text's lit pixels with colour_at(px, py) (a colour, or None to skip), the line
    box's top-left at (x, y)."""
    lit, _, _ = text_mask(text, font_name, spacing)
    for (tx, ty) in lit:
        px, py = x + tx, y + ty
        if 0 <= py < len(picture) and 0 <= px < len(picture[0]):
            c = colour_at(px, py)
            if c is not None:
                picture[py][px] = c
    return lit


def text_width(text, font_name, spacing=0):
    return text_mask(text, font_name, spacing)[1]


# Writers.
def bin_bytes(picture, cf):
    """A ".bin" image: 12-byte header (magic 0x19, colour format, flags 0, width, height,
    stride, reserved), then the rows without padding (B, G, R[, A] per pixel, or one grey
    byte)."""
    h, w = len(picture), len(picture[0])
    bpp = {CF_L8: 1, CF_RGB888: 3, CF_ARGB8888: 4}[cf]
    data = bytearray(struct.pack("<BBHHHHH", 0x19, cf, 0, w, h, w * bpp, 0))
    for row in picture:
        assert len(row) == w
        for px in row:
            if cf == CF_L8:
                data.append(byte(px if isinstance(px, (int, float)) else px[0]))
            elif cf == CF_RGB888:
                data += bytes((byte(px[2]), byte(px[1]), byte(px[0])))
            else:
                a = px[3] if len(px) == 4 else 255
                data += bytes((byte(px[2]), byte(px[1]), byte(px[0]), byte(a)))
    return bytes(data)


def png_bytes(picture):
    """RGB or RGBA PNG (8 bits a channel) of the picture."""
    h, w = len(picture), len(picture[0])
    alpha = len(picture[0][0]) == 4
    raw = bytearray()
    for row in picture:
        raw.append(0)
        for px in row:
            raw += bytes(byte(v) for v in px[: 4 if alpha else 3])

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
    header = struct.pack(">IIBBBBB", w, h, 8, 6 if alpha else 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + \
        chunk(b"IEND", b"")


def rgb_frames(frames):
    """Frames with rounded, clamped (r, g, b) integer pixels, as anim_file.py takes them."""
    return [[[tuple(byte(v) for v in px[:3]) for px in row] for row in f] for f in frames]


def sheet(frames, zoom=4, columns=None, background=(40, 40, 48)):
    """A contact sheet of frames (RGB or RGBA over a checker) for looking at by eye."""
    h, w = len(frames[0]), len(frames[0][0])
    columns = columns or max(1, min(len(frames), 640 // (w * zoom + zoom)))
    rows_of = (len(frames) + columns - 1) // columns
    sw, sh = columns * (w + 1) * zoom, rows_of * (h + 1) * zoom
    out = [[background for _ in range(sw)] for _ in range(sh)]
    for n, f in enumerate(frames):
        ox, oy = (n % columns) * (w + 1) * zoom, (n // columns) * (h + 1) * zoom
        for y in range(h):
            for x in range(w):
                px = f[y][x]
                if isinstance(px, (int, float)):
                    px = (px, px, px)
                if len(px) == 4:
                    checker = (90, 90, 90) if ((x + y) % 2) else (150, 150, 150)
                    px = mix(checker, px[:3], px[3] / 255.0)
                for j in range(zoom):
                    row = out[oy + y * zoom + j]
                    for i in range(zoom):
                        row[ox + x * zoom + i] = px
    return out


def glow(d, radius):
    """1 at distance 0, falling smoothly to 0 at `radius`."""
    return max(0.0, 1.0 - d / radius) ** 2


def ease_in_out(t):
    return 0.5 - 0.5 * math.cos(math.pi * clamp(t, 0.0, 1.0))
