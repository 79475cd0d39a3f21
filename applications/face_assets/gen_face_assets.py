#!/usr/bin/env python3
"""Makes the asset pack of the device's face: every file of asset_paths.txt (status bar images,
the menus' icons and title-card animations, the settings rows' icons, the click of the volume
slider, the first-use and power-off animations), drawn by code from nothing outside the
repository but the X bitmap fonts the firmware's fonts come from.

usage: gen_face_assets.py OUT_EXT_DIR [--preview DIR]

OUT_EXT_DIR stands for the card's "/ext" (the build's assets/ext). With --preview, a PNG per
picture or animation (its frames side by side, larger) goes to DIR, to look at by eye.

Small icons are drawn as pixel grids ("#" lit, "+" half, "." clear) so that they stay crisp;
larger ones by coverage of shapes. Back-display pictures are white over clear (ARGB8888), as the
grey display shows them; front-display pictures carry their colours. The title cards' icon
animations have 68 frames: 0 to 59 enter (59 is the still frame), 60 to 67 leave. The first-use
animations play frames 0 to 89 once and then loop 90 to 329, so frame 90 follows both 89 and 329.
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
APPS = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(APPS, "main", "kivo", "assets"))
sys.path.insert(0, os.path.join(APPS, "services", "gui", "assets"))
from anim_file import anim_bytes  # noqa: E402
import pictures as p  # noqa: E402
import gen_assets as kivo_pack  # noqa: E402
from gen_assets import clear, tone  # noqa: E402

LIST = os.path.join(HERE, "asset_paths.txt")
WHITE = (255, 255, 255)
GREY = (110, 110, 110)
FPS = 30
TITLE_ICON_FRAMES = 68
TITLE_ICON_STILL = 59


# ---------------------------------------------------------------------------------------------
# Pictures

def grid(rows, colour=WHITE):
    """A picture from a pixel grid: "#" lit, "+" at half opacity, anything else clear."""
    width = len(rows[0])
    assert all(len(r) == width for r in rows), rows
    pic = clear(width, len(rows))
    for y, row in enumerate(rows):
        for x, c in enumerate(row):
            if c in "#+":
                pic[y][x] = colour + (255 if c == "#" else 128,)
    return pic


def grid_icon(rows, colour=WHITE):
    return ("bin", grid(rows, colour), p.CF_ARGB8888)


def shape_icon(w, h, shape, colour=WHITE, crisp=False):
    """A picture of the shape's coverage; crisp, each pixel is lit or clear (at half coverage)."""
    pic = clear(w, h)
    p.fill(pic, shape, colour)
    if crisp:
        pic = [[px[:3] + ((255,) if px[3] >= 128 else (0,)) for px in row] for row in pic]
    return ("bin", pic, p.CF_ARGB8888)


def layered(*grids):
    """Grids of one size over each other, each with its own colour and opacity: (rows, colour,
    opacity) tuples, later ones on top."""
    rows0 = grids[0][0]
    pic = clear(len(rows0[0]), len(rows0))
    for rows, colour, opacity in grids:
        for y, row in enumerate(rows):
            for x, c in enumerate(row):
                if c == "#":
                    pic[y][x] = colour + (255 * opacity,)
    return ("bin", pic, p.CF_ARGB8888)


# Status bar.
BLE_6X8 = ["..#...", "..##..", "#.#.#.", ".###..", ".###..", "#.#.#.", "..##..", "..#..."]
WIFI_8X8_OUTER = [".######.", "#......#", "........", "........", "........", "........", "........", "........"]
WIFI_8X8_INNER = ["........", "........", "..####..", ".#....#.", "........", "...##...", "...##...", "........"]
WIFI_8X8 = ["".join("#" if "#" in (u, v) else "." for u, v in zip(a, b)) for a, b in zip(WIFI_8X8_OUTER, WIFI_8X8_INNER)]
SLASH_8X8 = ["." * y + "#" + "." * (7 - y) for y in range(8)]
SOUND_ON_8X8 = ["...#....", "..##.#..", "####..#.", "####..#.", "####..#.", "####..#.", "..##.#..", "...#...."]
SOUND_OFF_8X8 = ["...#....", "..##....", "####.#.#", "####..#.", "####.#.#", "####....", "..##....", "...#...."]
USB_8X12 = ["..####..", "..#..#..", "..####..", ".######.", ".######.", ".######.", ".######.", "..####..",
            "...##...", "...##...", "...##...", "...##..."]
# The outline's walls leave a 1-pixel gap around the charge bar (2 pixels in from the sides and
# the bottom, 3 from the top, where the cap is).
BATTERY_8X18 = ["..####..", "########"] + ["#......#"] * 15 + ["########"]
BOLT_4X7 = ["..#.", ".##.", "##..", "####", "..##", ".##.", ".#.."]
ERROR_2X9 = ["##"] * 6 + [".."] + ["##"] * 2

# Menus and rows, front (7 or 8 pixels) and back (12 pixels).
GEAR_7X7 = ["..#.#..", ".#####.", "##...##", ".#...#.", "##...##", ".#####.", "..#.#.."]
WIFI_7X7 = [".#####.", "#.....#", "..###..", ".#...#.", ".......", "...#...", "......."]
WIFI_12X12 = ["...######...", ".##......##.", "#..........#", "....####....", "..##....##..", ".#........#.",
              ".....##.....", "...##..##...", "............", ".....##.....", ".....##.....", "............"]
TILES_7X7 = ["###.###", "###.###", "###.###", ".......", "###.###", "###.###", "###.###"]
CLOCK_8X8 = ["..####..", ".#....#.", "#..#...#", "#..#...#", "#..###.#", "#......#", ".#....#.", "..####.."]
SUN_7X7 = ["#..#..#", ".#...#.", "..###..", "#.###.#", "..###..", ".#...#.", "#..#..#"]
SPEAKER_ON_12X12 = ["............", ".....#....#.", "....##.....#", "...###..#..#", "######...#.#", "######...#.#",
                    "######...#.#", "######...#.#", "...###..#..#", "....##.....#", ".....#....#.", "............"]
SPEAKER_OFF_12X12 = ["............", ".....#......", "....##......", "...###......", "######.#..#.", "######..##..",
                     "######..##..", "######.#..#.", "...###......", "....##......", ".....#......", "............"]
SUN_12X12 = [".....##.....", ".#...##...#.", "..#......#..", "....####....", "...######...", "##.######.##",
             "##.######.##", "...######...", "....####....", "..#......#..", ".#...##...#.", ".....##....."]
SPEAKER_ON_7X7 = ["..#....", ".##.#..", "###..#.", "###..#.", "###..#.", ".##.#..", "..#...."]
SPEAKER_OFF_7X7 = ["..#....", ".##....", "###.#.#", "###..#.", "###.#.#", ".##....", "..#...."]
BUG_7X7 = [".#...#.", "..#.#..", ".#####.", "#.###.#", ".#####.", "#.###.#", "..###.."]
BLE_8X8 = ["...#....", "...##...", ".#.#.#..", "..###...", "..###...", ".#.#.#..", "...##...", "...#...."]
BLE_12X12 = [".....#......", ".....##.....", ".....#.#....", "..#..#..#...", "...#.#.#....", "....###.....",
             "....###.....", "...#.#.#....", "..#..#..#...", ".....#.#....", ".....##.....", ".....#......"]
HOUSE_7X7 = ["...#...", "..###..", ".#####.", "#######", ".#####.", ".##.##.", ".##.##."]
ACCOUNT_8X8 = ["...##...", "..####..", "..####..", "...##...", "........", ".######.", "########", "########"]
CHIP_8X8 = ["..#..#..", ".######.", "##....##", ".#.##.#.", ".#.##.#.", "##....##", ".######.", "..#..#.."]
SLASH_12X12 = ["." * y + "#" + "." * (11 - y) for y in range(12)]
BACK_ARROW_5X5 = ["..#..", ".#...", "#####", ".#...", "..#.."]
CHIP_12X12 = ["...#.##.#...", "...#.##.#...", "..########..", "###......###", "..#.####.#..", "###.#..#.###",
              "###.#..#.###", "..#.####.#..", "###......###", "..########..", "...#.##.#...", "...#.##.#..."]
# The firmware update's download arrow over its tray.
DOWNLOAD_12X12 = [".....##.....", ".....##.....", ".....##.....", ".....##.....", "..#..##..#..", "...#.##.#...",
                  "....####....", ".....##.....", "............", "#..........#", "#..........#", "############"]

# Status screens of the settings applications.
INFO_7X7 = ["..###..", ".##.##.", "#######", "###.###", "###.###", ".##.##.", "..###.."]
SPINNER_7X7 = ["..#+...", ".....+.", "#.....+", "#.....+", "+......", ".+...#.", "...##.."]
CHECKMARK_8X6 = [".......#", "......##", "#....##.", "##..##..", ".####...", "..##...."]
CROSS_7X7 = ["#.....#", ".#...#.", "..#.#..", "...#...", "..#.#..", ".#...#.", "#.....#"]
CHECKMARK_12X10 = ["..........##", ".........###", "........###.", ".......###..", "##....###...",
                   "###..###....", ".#####......", "..###.......", "...#........", "............"]
CROSS_10X11 = ["##......##", "###....###", ".###..###.", "..######..", "...####...", "...####...",
               "..######..", ".###..###.", "###....###", "##......##", ".........."]

SETTINGS_FRONT = (200, 214, 235)
INFO_FRONT = (90, 170, 255)
SPINNER_FRONT = (200, 214, 235)
CHECKMARK_FRONT = (70, 215, 130)
CROSS_FRONT = (255, 80, 90)
WIFI_FRONT = (90, 170, 255)
CLOCK_FRONT = (255, 190, 60)
SUN_FRONT = (255, 205, 40)
SPEAKER_FRONT = (70, 215, 130)
BUG_FRONT = (130, 230, 90)
BLE_FRONT = (60, 130, 255)
HOUSE_FRONT = (255, 150, 60)
CHIP_FRONT = (90, 200, 230)
# The Wi-Fi settings' state colours (connected, offline), as its texts on the front display.
WIFI_OK_FRONT = (0x00, 0xB8, 0xD9)
WIFI_ERROR_FRONT = (0xED, 0x00, 0x18)
ACCOUNT_FRONT = (70, 215, 130)
LOCK_FRONT = (255, 205, 40)
ERROR_FRONT = (237, 0, 24)

# Settings views: the error mark and the lock of the link PIN.
ERROR_7X7 = ["..###..", ".#####.", "###.###", "###.###", "#######", "###.###", ".#####."]
ERROR_10X10 = ["...####...", ".########.", ".####.###.", "#####.####", "#####.####", "#####.####",
               "##########", "#####.####", ".########.", "...####..."]
LOCK_12X12 = ["....####....", "...#....#...", "..#......#..", "..#......#..", "..#......#..", ".##########.",
              ".##########.", ".####..####.", ".####..####.", ".#####.####.", ".##########.", ".##########."]
LOCK_11X11 = ["...#####...", "..#.....#..", "..#.....#..", "..#.....#..", ".#########.", ".#########.",
              ".####.####.", ".####.####.", ".####.####.", ".#########.", ".#########."]
SPINNER_FRAMES = 12


def gear(cx, cy, r_body, r_hole, r_tooth, teeth, turn=0.0):
    """A gear turned by `turn` (radians)."""
    parts = [p.minus(p.circle(cx, cy, r_body), p.circle(cx, cy, r_hole))]
    for i in range(teeth):
        a = turn + 2 * math.pi * i / teeth
        parts.append(p.segment(cx + r_body * 0.8 * math.cos(a), cy + r_body * 0.8 * math.sin(a),
                               cx + r_tooth * math.cos(a), cy + r_tooth * math.sin(a), r_tooth * 0.16))
    return p.minus(p.union(*parts), p.circle(cx, cy, r_hole))


def clock_face(c, r_out, r_in, hand):
    return p.union(p.ring(c, c, r_out, r_in), p.segment(c, c, c, c - hand, 0.6),
                   p.segment(c, c, c + hand * 0.8, c + hand * 0.2, 0.6))


def bug_12x12():
    body = lambda x, y: ((x - 6) / 3.1) ** 2 + ((y - 7.4) / 3.9) ** 2 <= 1  # noqa: E731
    head = p.circle(6, 3.2, 2.0)
    seam = p.rect(5.7, 5.2, 6.3, 11.2)
    legs = [p.segment(6, y, x, y + dy, 0.5) for y, dy in ((6.0, -0.8), (7.8, 0), (9.6, 0.9)) for x in (1.0, 11.0)]
    antennae = [p.segment(5, 1.8, 3.5, 0.3, 0.45), p.segment(7, 1.8, 8.5, 0.3, 0.45)]
    return p.union(p.minus(p.union(body, head), seam), *legs, *antennae)


def house_12x12():
    roof = p.polygon([(6, 0.8), (11.5, 6), (0.5, 6)])
    walls = p.rect(2, 5.5, 10, 11.5)
    door = p.rect(5, 7.5, 7, 11.5)
    return p.minus(p.union(roof, walls), door)


def spinner_16x16():
    """A ring with a gap, its arc brightening towards the head: the still picture of a wait."""
    pic = clear(16, 16)
    for y in range(16):
        for x in range(16):
            dx, dy = x + 0.5 - 8, y + 0.5 - 8
            r = math.hypot(dx, dy)
            if 4.6 <= r <= 7.4:
                turn = (math.atan2(dy, dx) + math.pi / 2) % (2 * math.pi) / (2 * math.pi)
                if turn < 0.8:
                    pic[y][x] = WHITE + (int(80 + 175 * turn / 0.8),)
    return ("bin", pic, p.CF_ARGB8888)


def matter_logo_14x14():
    """Three arms joined at the centre, each ending in a dot."""
    parts = []
    for k in range(3):
        a = -math.pi / 2 + 2 * math.pi * k / 3
        ex, ey = 7 + 5.2 * math.cos(a), 7 + 5.2 * math.sin(a)
        parts.append(p.segment(7, 7, ex, ey, 0.9))
        parts.append(p.circle(ex, ey, 1.6))
    return p.union(*parts)


def account_11x11():
    head = p.circle(5.5, 3.2, 2.3)
    shoulders = lambda x, y: y >= 6.5 and ((x - 5.5) / 4.6) ** 2 + ((y - 11) / 4.2) ** 2 <= 1  # noqa: E731
    return p.union(head, shoulders)


def spinner_frames(size, level_of):
    """A ring whose bright head turns once round over the frames, a fading tail behind it:
    level_of(coverage 0..1) is one frame's pixel."""
    c = size / 2
    r_out, r_in = size / 2 - 0.2, size / 2 - max(1.6, size / 6)
    frames = []
    for k in range(SPINNER_FRAMES):
        head = 2 * math.pi * k / SPINNER_FRAMES
        rows = []
        for y in range(size):
            row = []
            for x in range(size):
                total = 0.0
                for sy in range(4):
                    for sx in range(4):
                        px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
                        d = math.hypot(px - c, py - c)
                        if r_in <= d <= r_out:
                            behind = (head - math.atan2(py - c, px - c)) % (2 * math.pi)
                            total += max(0.15, 1 - behind / (1.5 * math.pi))
                row.append(level_of(total / 16))
            rows.append(row)
        frames.append(rows)
    return frames


def spinner_front():
    return ("anim", 15, spinner_frames(8, lambda v: p.scale(SPINNER_FRONT, v)))


def spinner_back():
    return ("anim_l8", 15, spinner_frames(16, lambda v: int(round(p.clamp(255 * v)))))


def tiles_18x18():
    return p.union(*(p.rounded_rect(x, y, x + 7, y + 7, 1.5) for x in (1.5, 9.5) for y in (1.5, 9.5)))


# ---------------------------------------------------------------------------------------------
# Title-card icon animations (13x13, front display)

def title_icon(draw):
    """68 frames of draw(picture, t_enter, t_leave): t_enter goes 0 to 1 over frames 0 to 59,
    t_leave 0 to 1 over 60 to 67."""
    frames = []
    for k in range(TITLE_ICON_FRAMES):
        enter = min(1.0, k / TITLE_ICON_STILL)
        leave = 0.0 if k <= TITLE_ICON_STILL else (k - TITLE_ICON_STILL) / (TITLE_ICON_FRAMES - 1 - TITLE_ICON_STILL)
        f = p.blank(13, 13)
        draw(f, enter, leave)
        frames.append(f)
    return ("anim", FPS, frames)


def settings_front_icon():
    """The gear turns in as it brightens, settles, and turns on as it fades out."""
    def draw(f, enter, leave):
        eased = p.ease_in_out(enter)
        turn = (1 - eased) * -math.pi / 2 + leave * math.pi / 4
        level = p.smoothstep(0.0, 0.5, enter) * (1 - leave)
        p.fill(f, gear(6.5, 6.5, 4.3, 1.8, 6.2, 8, turn), p.scale(SETTINGS_FRONT, level))
    return title_icon(draw)


def apps_menu_front_icon():
    """Four tiles of four colours pop in one after the other and shrink away on leaving."""
    colours = [(255, 80, 90), (70, 200, 120), (80, 150, 255), (255, 190, 60)]
    corners = [(0, 0), (7, 0), (0, 7), (7, 7)]

    def draw(f, enter, leave):
        for n, ((x, y), colour) in enumerate(zip(corners, colours)):
            grow = p.smoothstep(0.1 + 0.15 * n, 0.35 + 0.15 * n, enter)
            overshoot = 1 + 0.25 * math.sin(math.pi * grow) if grow < 1 else 1.0
            size = 6 * grow * overshoot * (1 - leave)
            if size <= 0.05:
                continue
            cx, cy = x + 3, y + 3
            half = min(size, 6.6) / 2
            p.fill(f, p.rounded_rect(cx - half, cy - half, cx + half, cy + half, 1.0), colour)
    return title_icon(draw)


# ---------------------------------------------------------------------------------------------
# First use (power-on application) and power-off position

LOOP_FIRST, LOOP_LAST = 90, 329


def text_layer(w, h, text, font, y=None, x=None, spacing=0):
    """A coverage map (rows of 0..1) with the text centred (or at x, y)."""
    lit, tw, lh = p.text_mask(text, font, spacing)
    ox = (w - tw) // 2 if x is None else x
    oy = (h - lh) // 2 if y is None else y
    layer = [[0.0] * w for _ in range(h)]
    for tx, ty in lit:
        if 0 <= ox + tx < w and 0 <= oy + ty < h:
            layer[oy + ty][ox + tx] = 1.0
    return layer, ox, tw


def front_power_on():
    """"HELLO" lit from the left by a sweeping light (0 to 59), then it gives way to "PRESS START"
    (60 to 89); in the loop a light passes over "START" twice (a period of 120 frames)."""
    w, h = 72, 16
    hello, hx, hw = text_layer(w, h, "HELLO", "ark_regular_10", spacing=1)
    press, px, _ = text_layer(w, h, "PRESS ", "tiny5_8", x=(w - p.text_width("PRESS START", "tiny5_8")) // 2)
    start, sx, sw = text_layer(w, h, "START", "tiny5_8", x=px + p.text_width("PRESS ", "tiny5_8"))
    red, green = (255, 60, 74), (20, 235, 110)
    frames = []
    for k in range(LOOP_LAST + 1):
        f = p.blank(w, h)
        if k < 60:
            edge = hx - 4 + (hw + 10) * p.ease_in_out(k / 50)
            hello_level, prompt_level, glint = 1.0, 0.0, None
        elif k < LOOP_FIRST:
            edge = 1e9
            t = (k - 60) / (LOOP_FIRST - 60)
            hello_level, prompt_level, glint = 1 - p.smoothstep(0.0, 0.6, t), p.smoothstep(0.4, 1.0, t), None
        else:
            edge = 1e9
            hello_level, prompt_level = 0.0, 1.0
            phase = ((k - LOOP_FIRST) % 120) / 120
            glint = sx - 6 + (sw + 12) * phase / 0.5 if phase < 0.5 else None
        for y in range(h):
            for x in range(w):
                c = (0.0, 0.0, 0.0)
                if hello[y][x] and hello_level > 0:
                    on = p.smoothstep(edge + 1, edge - 3, x)
                    spark = p.glow(abs(x - edge), 3.0) if edge < 1e8 else 0.0
                    c = p.add(p.scale(red, on * hello_level), p.scale(WHITE, 0.8 * spark * hello_level))
                if prompt_level > 0 and (press[y][x] or start[y][x]):
                    base = p.scale(WHITE, 0.85) if press[y][x] else green
                    shine = p.glow(abs(x - glint), 4.0) if (glint is not None and start[y][x]) else 0.0
                    c = p.add(p.scale(base, prompt_level), p.scale(WHITE, 0.7 * shine))
                f[y][x] = c
        frames.append(f)
    return ("anim", FPS, frames)


def back_power_on():
    """Grey (L8). "Welcome" fades in and rises (0 to 89); then the loop shows it with
    "Press START to begin" and "Hold BACK to power off", "START" breathing (a period of 60
    frames, four times a loop)."""
    w, h = 160, 80
    title_y_end = 14
    lines = [(text_layer(w, h, "Welcome", "ark_regular_20", y=title_y_end)[0], 1.0),
             (text_layer(w, h, "Press START to begin", "ark_regular_10", y=44)[0], 0.8),
             (text_layer(w, h, "Hold BACK to power off", "tiny5_8", y=62)[0], 0.55)]
    start_x = (w - p.text_width("Press START to begin", "ark_regular_10")) // 2 + p.text_width("Press ", "ark_regular_10")
    start_w = p.text_width("START", "ark_regular_10")
    title_low = text_layer(w, h, "Welcome", "ark_regular_20")[0]
    cache = {}

    def frame(title_level, title_rise, text_level, breath):
        key = (round(title_level, 3), round(title_rise, 2), round(text_level, 3), round(breath, 2))
        if key in cache:
            return cache[key]
        shift = round((h - 20) // 2 - ((h - 20) // 2 - title_y_end) * title_rise) - (h - 20) // 2
        rows = []
        for y in range(h):
            row = []
            ty = y - shift
            for x in range(w):
                v = 0.0
                if 0 <= ty < h and title_low[ty][x]:
                    v = 255 * title_level
                for n, (layer, level) in enumerate(lines[1:], start=1):
                    if layer[y][x]:
                        k = level
                        if n == 1 and start_x <= x < start_x + start_w:
                            k = 0.55 + 0.45 * breath
                        v = max(v, 255 * k * text_level)
                row.append(int(round(p.clamp(v))))
            rows.append(row)
        cache[key] = rows
        return rows

    frames = []
    for k in range(LOOP_LAST + 1):
        if k < 45:
            frames.append(frame(p.smoothstep(0, 44, k), 0.0, 0.0, 1.0))
        elif k < LOOP_FIRST:
            t = (k - 45) / (LOOP_FIRST - 45)
            frames.append(frame(1.0, p.ease_in_out(t), p.smoothstep(0.5, 1.0, t), 1.0))
        else:
            breath = 0.5 + 0.5 * math.cos(2 * math.pi * ((k - LOOP_FIRST) % 60) / 60)
            frames.append(frame(1.0, 1.0, 1.0, breath))
    return ("anim_l8", FPS, frames)


def turn_off():
    """The picture folds into a bright line, the line into a point, and a dim power symbol stays
    (the last frame, which the player keeps)."""
    w, h, count = 72, 16, 40
    symbol = p.union(lambda x, y: p.ring(36, 8.5, 5.3, 4.1)(x, y) and not (abs(x - 36) < 2.0 and y < 8.5),
                     p.rect(35.4, 2.2, 36.6, 8.0))
    dim_red = (150, 20, 30)
    frames = []
    for k in range(count):
        f = p.blank(w, h)
        if k < 12:  # a band closing on the middle row
            t = k / 11
            half = 8 * (1 - p.ease_in_out(t)) + 0.5
            for y in range(h):
                for x in range(w):
                    d = abs(y + 0.5 - 8)
                    f[y][x] = p.scale(WHITE, p.smoothstep(half + 0.8, half - 0.8, d) * (0.35 + 0.65 * t))
        elif k < 22:  # the line closing on the centre
            t = (k - 12) / 9
            reach = 36 * (1 - p.ease_in_out(t)) + 0.6
            for x in range(w):
                level = p.smoothstep(reach + 1.5, reach - 1.5, abs(x + 0.5 - 36))
                f[7][x] = f[8][x] = p.scale(WHITE, level)
        else:  # the point fades into the symbol
            t = (k - 22) / (count - 23)
            p.fill(f, p.circle(36, 8, 1.4 * (1 - t) + 0.2), p.scale(WHITE, 1 - t))
            p.fill(f, symbol, dim_red, opacity=p.smoothstep(0.2, 1.0, t))
        frames.append(f)
    return ("anim", FPS, frames)


def click():
    """The volume slider's step: a short bright tick."""
    return tone([(1200, 1.0), (2400, 0.3)], 0.045, 0.012, level=0.6)


# ---------------------------------------------------------------------------------------------

SB = "/ext/apps_assets/status_bar/images/"
ST = "/ext/apps_assets/settings/"
AM = "/ext/apps_assets/apps_menu/"
MAKERS = {
    SB + "ble_6x8.bin": lambda: grid_icon(BLE_6X8),
    SB + "wifi_disconnected_8x8.bin": lambda: layered((WIFI_8X8, WHITE, 0.45), (SLASH_8X8, WHITE, 1.0)),
    SB + "wifi_connecting_8x8.bin": lambda: layered((WIFI_8X8_OUTER, WHITE, 0.35), (WIFI_8X8_INNER, WHITE, 1.0)),
    SB + "wifi_8x8.bin": lambda: grid_icon(WIFI_8X8),
    SB + "sound_on_8x8.bin": lambda: grid_icon(SOUND_ON_8X8),
    SB + "sound_off_8x8.bin": lambda: grid_icon(SOUND_OFF_8X8),
    SB + "usb_8x12.bin": lambda: grid_icon(USB_8X12),
    SB + "battery_8x18.bin": lambda: grid_icon(BATTERY_8X18),
    # Mid grey, seen over the white charge and over black alike.
    SB + "battery_charging_4x7.bin": lambda: grid_icon(BOLT_4X7, (128, 128, 128)),
    SB + "battery_error_2x9.bin": lambda: grid_icon(ERROR_2X9),
    ST + "animations/settings_front_13x13.anim": settings_front_icon,
    ST + "images/settings_back_18x18.bin": lambda: shape_icon(18, 18, gear(9, 9, 6.0, 2.5, 8.6, 8)),
    ST + "images/settings_back_7x7.bin": lambda: grid_icon(GEAR_7X7),
    ST + "images/wifi_back_12x12.bin": lambda: grid_icon(WIFI_12X12),
    ST + "images/wifi_front_7x7.bin": lambda: grid_icon(WIFI_7X7, WIFI_FRONT),
    ST + "images/info_front_7x7.bin": lambda: grid_icon(INFO_7X7, INFO_FRONT),
    ST + "images/spinner_front_7x7.bin": lambda: grid_icon(SPINNER_7X7, SPINNER_FRONT),
    ST + "images/spinner_back_16x16.bin": spinner_16x16,
    ST + "images/checkmark_front_8x6.bin": lambda: grid_icon(CHECKMARK_8X6, CHECKMARK_FRONT),
    ST + "images/checkmark_back_12x10.bin": lambda: grid_icon(CHECKMARK_12X10),
    ST + "images/cross_front_7x7.bin": lambda: grid_icon(CROSS_7X7, CROSS_FRONT),
    ST + "images/cross_back_10x11.bin": lambda: grid_icon(CROSS_10X11),
    ST + "animations/spinner_front_8x8.anim": spinner_front,
    ST + "animations/spinner_back_16x16.anim": spinner_back,
    ST + "images/error_front_7x7.bin": lambda: grid_icon(ERROR_7X7, ERROR_FRONT),
    ST + "images/error_back_10x10.bin": lambda: grid_icon(ERROR_10X10),
    AM + "animations/apps_menu_front_13x13.anim": apps_menu_front_icon,
    AM + "images/apps_menu_back_18x18.bin": lambda: shape_icon(18, 18, tiles_18x18(), crisp=True),
    AM + "images/apps_menu_back_7x7.bin": lambda: grid_icon(TILES_7X7),
    AM + "images/clock_front_8x8.bin": lambda: grid_icon(CLOCK_8X8, CLOCK_FRONT),
    AM + "images/clock_back_12x12.bin": lambda: shape_icon(12, 12, clock_face(6, 5.6, 4.4, 3.4), crisp=True),
    "/ext/apps_assets/brightness_settings/images/sun_front_7x7.bin": lambda: grid_icon(SUN_7X7, SUN_FRONT),
    "/ext/apps_assets/brightness_settings/images/sun_back_12x12.bin": lambda: grid_icon(SUN_12X12),
    "/ext/apps_assets/sound_settings/images/speaker_front_7x7.bin": lambda: grid_icon(SPEAKER_ON_7X7, SPEAKER_FRONT),
    "/ext/apps_assets/sound_settings/images/speaker_on_front_7x7.bin":
        lambda: grid_icon(SPEAKER_ON_7X7, SPEAKER_FRONT),
    "/ext/apps_assets/sound_settings/images/speaker_off_front_7x7.bin":
        lambda: grid_icon(SPEAKER_OFF_7X7, SPEAKER_FRONT),
    "/ext/apps_assets/sound_settings/images/speaker_on_back_12x12.bin": lambda: grid_icon(SPEAKER_ON_12X12),
    "/ext/apps_assets/sound_settings/images/speaker_off_back_12x12.bin": lambda: grid_icon(SPEAKER_OFF_12X12),
    "/ext/apps_assets/sound_settings/sounds/volume_change.snd": click,
    "/ext/apps_assets/debug_app_list/images/bug_front_7x7.bin": lambda: grid_icon(BUG_7X7, BUG_FRONT),
    "/ext/apps_assets/debug_app_list/images/bug_back_12x12.bin": lambda: shape_icon(12, 12, bug_12x12(), crisp=True),
    "/ext/apps_assets/ble_settings/images/ble_front_8x8.bin": lambda: grid_icon(BLE_8X8, BLE_FRONT),
    "/ext/apps_assets/ble_settings/images/ble_back_12x12.bin": lambda: grid_icon(BLE_12X12),
    "/ext/apps_assets/wifi_settings/images/wifi_front_gray_8x8.bin": lambda: grid_icon(WIFI_8X8, GREY),
    "/ext/apps_assets/wifi_settings/images/wifi_back_12x12.bin": lambda: grid_icon(WIFI_12X12),
    "/ext/apps_assets/wifi_settings/images/wifi_front_ok_8x8.bin": lambda: grid_icon(WIFI_8X8, WIFI_OK_FRONT),
    "/ext/apps_assets/wifi_settings/images/wifi_front_error_8x8.bin":
        lambda: layered((WIFI_8X8, WIFI_ERROR_FRONT, 0.5), (SLASH_8X8, WIFI_ERROR_FRONT, 1.0)),
    "/ext/apps_assets/wifi_settings/images/wifi_back_ok_12x12.bin": lambda: grid_icon(WIFI_12X12),
    "/ext/apps_assets/wifi_settings/images/wifi_back_error_12x12.bin":
        lambda: layered((WIFI_12X12, WHITE, 0.4), (SLASH_12X12, WHITE, 1.0)),
    "/ext/apps_assets/wifi_settings/images/back_arrow_5x5.bin": lambda: grid_icon(BACK_ARROW_5X5),
    "/ext/apps_assets/matter_settings/images/house_front_7x7.bin": lambda: grid_icon(HOUSE_7X7, HOUSE_FRONT),
    "/ext/apps_assets/matter_settings/images/house_back_12x12.bin": lambda: shape_icon(12, 12, house_12x12(), crisp=True),
    # Drawn black: it stands on the code view's white card.
    "/ext/apps_assets/matter_settings/images/matter_back_14x14.bin":
        lambda: shape_icon(14, 14, matter_logo_14x14(), colour=(0, 0, 0)),
    "/ext/apps_assets/account_settings/images/account_front_gray_8x8.bin": lambda: grid_icon(ACCOUNT_8X8, GREY),
    "/ext/apps_assets/account_settings/images/account_front_ok_8x8.bin":
        lambda: grid_icon(ACCOUNT_8X8, ACCOUNT_FRONT),
    "/ext/apps_assets/account_settings/images/lock_front_12x12.bin": lambda: grid_icon(LOCK_12X12, LOCK_FRONT),
    "/ext/apps_assets/account_settings/images/lock_back_11x11.bin": lambda: grid_icon(LOCK_11X11),
    "/ext/apps_assets/account_settings/images/account_back_11x11.bin":
        lambda: shape_icon(11, 11, account_11x11(), crisp=True),
    "/ext/apps_assets/fw_update/images/microchip_front_8x8.bin": lambda: grid_icon(CHIP_8X8, CHIP_FRONT),
    "/ext/apps_assets/fw_update/images/microchip_back_12x12.bin": lambda: grid_icon(CHIP_12X12),
    "/ext/apps_assets/fw_update/images/download_12x12.bin": lambda: grid_icon(DOWNLOAD_12X12),
    "/ext/apps_assets/power_on/animations/front_power_on_72x16.anim": front_power_on,
    "/ext/apps_assets/power_on/animations/back_power_on_160x80.anim": back_power_on,
    "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim": turn_off,
}


def payload(made):
    """The file's bytes: grey animations here, everything else as the focus-timer pack writes it."""
    if made[0] == "anim_l8":
        _, fps, frames = made
        return anim_bytes(fps, 1, len(frames[0][0]), len(frames[0]), frames)
    return kivo_pack.payload(made)


def preview(made):
    if made[0] == "anim" and len(made[2]) > 80:
        return p.sheet(made[2][::10])
    if made[0] == "anim_l8":
        picked = made[2][0:LOOP_FIRST:15] + made[2][LOOP_FIRST:LOOP_LAST + 1:30]
        return p.sheet(picked, zoom=2, columns=4)
    if made[0] == "bin":
        return p.sheet([made[1]], zoom=12)
    return kivo_pack.preview(made)


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    out, preview_dir = args[0], None
    if len(args) == 3 and args[1] == "--preview":
        preview_dir = args[2]
    elif len(args) != 1:
        sys.exit(__doc__)
    listed = kivo_pack.listed_paths(LIST)
    kivo_pack.write_pack(LIST, listed, MAKERS, payload, preview, out, preview_dir, "/ext/apps_assets/")


if __name__ == "__main__":
    main()
