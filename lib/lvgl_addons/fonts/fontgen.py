#!/usr/bin/env python3
"""Builds the library's 1-bit fonts from X bitmap fonts (PCF) and our own glyph file.

    fontgen.py FONT_TABLE GLYPH_FILE FONT_DIR OUTPUT.cpp     write the font objects
    fontgen.py --dump PCF_FILE [CODEPOINT ...]               print glyphs, for choosing sources

FONT_TABLE lists one font a line: name, source file (in FONT_DIR, or "-" for ours only), line
height, base line, and the character set as hex code points and ranges ("20-7E,221E").
GLYPH_FILE holds the glyphs we draw ourselves, which win over the source's (see its header).

Placement: the line box has line_height rows and the base line lies base_line rows above its
bottom. A source glyph keeps its place on the base line; one that would reach below the box is
raised to end on the last row (numeral fonts with a negative base line); one that would reach
above it is lowered as far as the box allows (small fonts whose capitals fill the whole box) and
only then loses its top rows. Every listed code point must end up with a glyph, or the build fails.
"""
import gzip
import struct
import sys

PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8


class Glyph:
    def __init__(self, adv, ofs_x, ofs_y, rows):
        self.adv = adv        # advance in px
        self.ofs_x = ofs_x    # box left from the pen
        self.ofs_y = ofs_y    # box bottom above the base line
        self.rows = rows      # list of strings of '#' and '.', top row first


def read_pcf(path):
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    if data[:4] != b"\x01fcp":
        raise SystemExit(f"{path}: not a PCF font")
    (count,) = struct.unpack_from("<i", data, 4)
    tables = {}
    for i in range(count):
        t, fmt, size, off = struct.unpack_from("<iiii", data, 8 + 16 * i)
        tables[t] = off

    def table(t):
        off = tables[t]
        (fmt,) = struct.unpack_from("<i", data, off)
        return fmt, off + 4, ">" if fmt & 4 else "<"

    fmt, p, e = table(PCF_METRICS)
    metrics = []
    if fmt & 0x100:
        (n,) = struct.unpack_from(e + "h", data, p)
        p += 2
        for i in range(n):
            lb, rb, w, asc, desc = (b - 0x80 for b in data[p:p + 5])
            metrics.append((lb, rb, w, asc, desc))
            p += 5
    else:
        (n,) = struct.unpack_from(e + "i", data, p)
        p += 4
        for i in range(n):
            metrics.append(struct.unpack_from(e + "hhhhh", data, p))
            p += 12

    fmt, p, e = table(PCF_BITMAPS)
    (n,) = struct.unpack_from(e + "i", data, p)
    p += 4
    offsets = struct.unpack_from(e + f"{n}i", data, p)
    p += 4 * n + 16
    pad = 1 << (fmt & 3)
    msb_bit = bool(fmt & 8)
    unit = 1 << ((fmt >> 4) & 3)
    if unit != 1 and bool(fmt & 4) != msb_bit:
        raise SystemExit(f"{path}: unsupported bitmap scan unit")
    bitmaps = data[p:]

    fmt, p, e = table(PCF_BDF_ENCODINGS)
    min2, max2, min1, max1, _default = struct.unpack_from(e + "hhhhh", data, p)
    p += 10
    span = max2 - min2 + 1
    cmap = {}
    for b1 in range(min1, max1 + 1):
        for b2 in range(min2, max2 + 1):
            (gi,) = struct.unpack_from(e + "H", data, p + 2 * ((b1 - min1) * span + b2 - min2))
            if gi != 0xFFFF:
                cmap[(b1 << 8) | b2] = gi

    glyphs = {}
    for code, gi in cmap.items():
        lb, rb, w, asc, desc = metrics[gi]
        bw, bh = rb - lb, asc + desc
        stride = ((bw + 7) // 8 + pad - 1) // pad * pad
        rows = []
        for y in range(bh):
            row = ""
            for x in range(bw):
                byte = bitmaps[offsets[gi] + y * stride + x // 8]
                bit = (byte >> (7 - x % 8)) & 1 if msb_bit else (byte >> (x % 8)) & 1
                row += "#" if bit else "."
            rows.append(row)
        glyphs[code] = trim(Glyph(w, lb, -desc, rows))
    return glyphs


def trim(g):
    """Cuts the blank rows and columns around the ink; a blank glyph keeps only its advance."""
    rows = g.rows
    lit = [i for i, r in enumerate(rows) if "#" in r]
    if not lit:
        return Glyph(g.adv, 0, 0, [])
    top, bottom = lit[0], lit[-1]
    cols = [x for r in rows for x, c in enumerate(r) if c == "#"]
    left, right = min(cols), max(cols)
    body = [r[left:right + 1] for r in rows[top:bottom + 1]]
    return Glyph(g.adv, g.ofs_x + left, g.ofs_y + (len(rows) - 1 - bottom), body)


def read_glyph_file(path):
    """Blocks of: "font NAME", then per glyph "U+XXXX ADVANCE OFS_X OFS_Y" and its rows."""
    fonts = {}
    cur = None
    glyph = None
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line.strip() or line.startswith(";"):
            glyph = None
            continue
        words = line.split()
        if words[0] == "font":
            cur = fonts.setdefault(words[1], {})
            glyph = None
        elif words[0].startswith("U+"):
            if cur is None:
                raise SystemExit(f"{path}:{n}: glyph before any font line")
            code = int(words[0][2:], 16)
            adv, ox, oy = (int(v) for v in words[1:4])
            glyph = Glyph(adv, ox, oy, [])
            cur[code] = glyph
        elif glyph is not None and set(line) <= set("#."):
            glyph.rows.append(line)
        else:
            raise SystemExit(f"{path}:{n}: cannot read {line!r}")
    for font in fonts.values():
        for code, g in font.items():
            if len({len(r) for r in g.rows}) > 1:
                raise SystemExit(f"{path}: U+{code:04X} has rows of different lengths")
            # Rows are drawn from the box bottom at OFS_Y; blank edges are cut like a source's.
            font[code] = trim(g)
    return fonts


def parse_charset(spec):
    codes = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        codes.extend(range(int(a, 16), int(b or a, 16) + 1))
    return codes


def place(g, line_height, base_line):
    """Fits a glyph into the line box (see the module comment)."""
    h = len(g.rows)
    if not h:
        return g
    base_row = line_height - base_line          # first row below the base line
    bottom = base_row - g.ofs_y                 # one past the box's last row
    ofs_y = g.ofs_y
    if bottom > line_height:
        ofs_y += bottom - line_height
        bottom = line_height
    rows = g.rows
    if bottom - h < 0:
        down = min(h - bottom, line_height - bottom)
        ofs_y -= down
        bottom += down
    if bottom - h < 0:
        rows = rows[h - bottom:]
    return Glyph(g.adv, g.ofs_x, ofs_y, rows)


def c_ident(name):
    return "lv_font_" + name


def generate(table_path, glyph_path, font_dir, out_path):
    ours = read_glyph_file(glyph_path)
    sources = {}
    out = ["// Generated by lib/lvgl_addons/fonts/fontgen.py from the X bitmap fonts and our glyph file.",
           "// A build output: do not edit, do not commit.", "#include <src/lv_font_fmt.h>", ""]
    fallbacks = []
    names = []
    for n, line in enumerate(open(table_path, encoding="utf-8"), 1):
        line = line.split(";")[0].strip()
        if not line:
            continue
        words = line.split()
        name, src, lh, bl, charset = words[0], words[1], int(words[2]), int(words[3]), words[4]
        fallback = words[5] if len(words) > 5 else None
        if src != "-" and src not in sources:
            sources[src] = read_pcf(f"{font_dir}/{src}")
        have = sources.get(src, {})
        mine = ours.get(name, {})
        glyphs = []
        for code in parse_charset(charset):
            g = mine.get(code) or have.get(code)
            if g is None:
                raise SystemExit(f"{table_path}:{n}: {name} has no glyph for U+{code:04X}")
            glyphs.append((code, place(g, lh, bl)))
        emit(out, name, lh, bl, glyphs, fallback)
        names.append(name)
        if fallback:
            fallbacks.append(fallback)
    missing = set(fallbacks) - set(names)
    if missing:
        raise SystemExit(f"{table_path}: unknown fallback fonts {sorted(missing)}")
    open(out_path, "w", encoding="utf-8").write("\n".join(out) + "\n")


def emit(out, name, lh, bl, glyphs, fallback):
    ident = c_ident(name)
    bitmap = []
    recs = []
    for code, g in glyphs:
        w = len(g.rows[0]) if g.rows else 0
        recs.append((code, len(bitmap), g.adv, w, len(g.rows), g.ofs_x, g.ofs_y))
        for r in g.rows:
            for i in range(0, w, 8):
                chunk = r[i:i + 8].ljust(8, ".")
                bitmap.append(int(chunk.replace("#", "1").replace(".", "0"), 2))
    out.append(f"namespace {{")
    out.append(f"constexpr uint8_t {name}_bitmap[] = {{")
    for i in range(0, max(len(bitmap), 1), 16):
        out.append("    " + ", ".join(f"0x{b:02x}" for b in (bitmap[i:i + 16] or [0])) + ",")
    out.append("};")
    out.append(f"constexpr lv_font_fmt_glyph_t {name}_glyphs[] = {{")
    for code, off, adv, w, h, ox, oy in recs:
        out.append(f"    {{0x{code:04x}, {off}, {adv}, {w}, {h}, {ox}, {oy}}},")
    out.append("};")
    out.append(f"constexpr lv_font_fmt_dsc_t {name}_dsc = {{{name}_bitmap, {name}_glyphs, {len(recs)}}};")
    out.append("}  // namespace")
    if fallback:
        out.append(f"extern const lv_font_t {c_ident(fallback)};")
    fb = f"&{c_ident(fallback)}" if fallback else "nullptr"
    out.append(f"extern const lv_font_t {ident};")
    out.append(f"const lv_font_t {ident} = {{lv_font_fmt_get_glyph_dsc, lv_font_fmt_get_glyph_bitmap, "
               f"{lh}, {bl}, &{name}_dsc, {fb}, \"{name}\"}};")
    out.append("")


def dump(path, codes):
    glyphs = read_pcf(path)
    for code in codes or sorted(glyphs)[:128]:
        g = glyphs.get(code)
        if not g:
            print(f"U+{code:04X} missing")
            continue
        print(f"U+{code:04X} {chr(code)!r} adv {g.adv} ofs {g.ofs_x},{g.ofs_y} box {len(g.rows[0]) if g.rows else 0}x{len(g.rows)}")
        for r in g.rows:
            print("   ", r)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--dump":
        dump(sys.argv[2], [int(c, 16) for c in sys.argv[3:]])
    elif len(sys.argv) == 5:
        generate(*sys.argv[1:])
    else:
        raise SystemExit(__doc__)
