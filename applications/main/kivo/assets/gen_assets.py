#!/usr/bin/env python3
"""Makes the focus-timer application's asset pack: every file of asset_paths.txt under
/ext/apps_assets/kivo, drawn by code (shapes, gradients, text in the device's fonts) and
synthesised (tones), from nothing outside the repository but the X bitmap fonts the firmware's
fonts come from.

usage: gen_assets.py OUT_EXT_DIR [--preview DIR]

OUT_EXT_DIR stands for the card's "/ext" (the build's assets/ext). With --preview, a PNG per
picture or animation (its frames side by side, 4 times larger) goes to DIR, to look at by eye.

Formats: ".anim" as anim_file.py writes them (RGB888); ".bin" images with the library's 12-byte
header (ARGB8888 where the picture lies over others, RGB888 for a theme's full background);
".png" RGB; Lottie documents as JSON; ".snd" raw signed 16-bit little-endian mono at 44.1 kHz.
"""
import json
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "services", "gui", "assets"))
from anim_file import anim_bytes  # noqa: E402
import pictures as p  # noqa: E402

LIST = os.path.join(HERE, "asset_paths.txt")
OWN_PREFIX = "/ext/apps_assets/kivo/"
SOUND_RATE = 44100

WORK_TOP, WORK_BOTTOM = p.hexrgb(0xFF0002), p.hexrgb(0x9B0000)
REST_TOP, REST_BOTTOM = p.hexrgb(0x00E96B), p.hexrgb(0x00833D)
WORK_LABEL, REST_LABEL = (255, 60, 74), (10, 233, 116)
WORK_CREST = (255, 170, 150)
WHITE = (255, 255, 255)


def listed_paths(path=LIST):
    """The card paths of the list, in its order."""
    out = []
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line and not line.startswith("#"):
            out.append(line)
    return out


# ---------------------------------------------------------------------------------------------
# Animations: (fps, frames) with frames of (r, g, b) rows.

def anim(fps, frames):
    return ("anim", fps, frames)


def frames_of(count, w, h, pixel):
    return [[[pixel(x, y, k) for x in range(w)] for y in range(h)] for k in range(count)]


def logo(text, font, top, bottom, width=41, height=16, count=30):
    """The start screen's logo, played once: the text lit by a light sweeping in from the left,
    a white edge at the sweep; its last frame stays. Frames equal to the one before are left
    out: each would send the display the same picture again."""
    lit, tw, lh = p.text_mask(text, font, spacing=1 if len(text) < 6 else 0)
    ox, oy = (width - tw) // 2, (height - lh) // 2 + 1
    cells = {(ox + x, oy + y) for x, y in lit}
    frames = []
    for k in range(count):
        edge = -6 + (width + 12) * p.ease_in_out(k / (count - 8))
        f = p.blank(width, height)
        for (x, y) in cells:
            if not (0 <= x < width and 0 <= y < height):
                continue
            shade = p.mix(top, bottom, (y - oy) / max(1, lh - 1))
            on = p.smoothstep(edge + 1, edge - 3, x)
            spark = p.glow(abs(x - edge), 3.0)
            f[y][x] = p.add(p.scale(shade, on), p.scale(WHITE, 0.8 * spark))
        # A thin underline grows with the sweep.
        for x in range(ox, min(width, ox + tw)):
            if x < edge:
                f[height - 2][x] = p.scale(bottom, 0.55)
        if not frames or f != frames[-1]:
            frames.append(f)
    return anim(30, frames)


def start_menu():
    """Two items ("START", "SETUP"), each 120 idle frames (a highlight passes once over the
    word, slowly, in every frame of the loop: no frame repeats the one before, so each frame
    step shows a new picture) and then the 10 frames of the slide to the other item: up from
    START, down from SETUP."""
    w, h, idle, move = 31, 16, 120, 10
    items = [("START", (255, 70, 90), (255, 200, 205)), ("SETUP", (150, 170, 200), (235, 240, 255))]
    masks = []
    for text, _, _ in items:
        lit, tw, lh = p.text_mask(text, "tiny5_8", spacing=1)
        masks.append((lit, (w - tw) // 2, (h - lh) // 2, tw))

    def draw(f, item, dy, k):
        lit, ox, oy, tw = masks[item]
        _, base, light = items[item]
        band = ox - 2 + (tw + 2) * (k / idle) if k is not None else 1e9  # None: no highlight
        for (x, y) in lit:
            px, py = ox + x, oy + y + dy
            if 0 <= px < w and 0 <= py < h:
                shine = p.glow(abs(px - band - (py - oy) * 0.5), 4.0)
                f[py][px] = p.mix(base, light, shine)
        # Where the other item lies: a dot above SETUP, below START.
        dot_y = h - 2 + dy if item == 0 else 1 + dy
        if 0 <= dot_y < h:
            f[dot_y][w // 2] = p.scale(base, 0.5)

    # The slide's offsets, eased, each a pixel further than the one before at least.
    slide = [int(round(h * p.ease_in_out((k + 1) / move))) for k in range(move)]
    for k in range(move - 2, -1, -1):
        slide[k] = min(slide[k], slide[k + 1] - 1)
    slide = [max(k + 1, s) for k, s in enumerate(slide)]
    frames = []
    for item in (0, 1):
        for k in range(idle):
            f = p.blank(w, h)
            draw(f, item, 0, k)
            frames.append(f)
        for shift in slide:
            f = p.blank(w, h)
            if item == 0:  # START leaves upwards, SETUP comes from below
                draw(f, 0, -shift, None)
                draw(f, 1, h - shift, None)
            else:  # SETUP leaves downwards, START comes from above
                draw(f, 1, shift, None)
                draw(f, 0, shift - h, None)
            frames.append(f)
    return anim(30, frames)


def overview():
    """Behind the overview's two columns, played once: a red glow under WORK and a green one
    under REST rise and settle low, with a divider growing between them."""
    w, h, count = 72, 16, 45

    def px(x, y, k):
        t = k / (count - 1)
        level = 0.9 * p.smoothstep(0.0, 0.3, t) - 0.55 * p.smoothstep(0.35, 1.0, t)
        half = 0 if x < 36 else 1
        cx = 18 if half == 0 else 54
        colour = WORK_BOTTOM if half == 0 else REST_BOTTOM
        d = math.hypot((x + 0.5 - cx) / 18.0, (y + 0.5 - 16) / 10.0)
        c = p.scale(colour, 0.8 * level * p.glow(d, 1.2))
        if x in (35, 36) and abs(y + 0.5 - 8) < 7 * p.smoothstep(0.1, 0.5, t):
            c = p.add(c, (28, 30, 36))
        return c
    return anim(30, frames_of(count, w, h, px))


def arrow(colour):
    """A small right-pointing arrow that nudges right and brightens, looping."""
    shape = ["#....", "##...", "###..", "##...", "#...."]
    count = 12
    frames = []
    for k in range(count):
        phase = 0.5 - 0.5 * math.cos(2 * math.pi * k / count)
        shift = 1 if phase > 0.5 else 0
        f = p.blank(5, 5)
        for y, row in enumerate(shape):
            for x, c in enumerate(row):
                if c == "#" and x + shift < 5:
                    f[y][x + shift] = p.scale(colour, 0.6 + 0.4 * phase)
        frames.append(f)
    return anim(15, frames)


def ending():
    """Played once after the summary: a red band opens from the middle row, bright sparks fly
    out of it and it ends in white light, which the flash transition carries on."""
    w, h, count = 72, 16, 36
    rng = random.Random(7)
    sparks = [(rng.uniform(-1, 1), rng.uniform(-0.4, 0.4), rng.uniform(0.6, 1.0)) for _ in range(28)]

    def frame(k):
        t = k / (count - 1)
        f = p.blank(w, h)
        half = 0.5 + 7.5 * p.ease_in_out(t * 1.2)
        reach = 36 * p.ease_in_out(min(1.0, t * 1.6))
        for y in range(h):
            for x in range(w):
                dy = abs(y + 0.5 - 8)
                dx = abs(x + 0.5 - 36)
                band = p.smoothstep(half + 1.5, half - 1.5, dy) * p.smoothstep(reach + 4, reach - 4, dx)
                c = p.scale(p.mix(WORK_TOP, WORK_BOTTOM, dy / 8), band)
                c = p.add(c, p.scale(WHITE, 0.9 * p.smoothstep(0.7, 1.0, t) * band))
                f[y][x] = c
        for vx, vy, bright in sparks:
            sx, sy = 36 + vx * 44 * t, 8 + vy * 22 * t
            if 0 <= int(sx) < w and 0 <= int(sy) < h:
                f[int(sy)][int(sx)] = p.add(f[int(sy)][int(sx)], p.scale((255, 220, 150), bright * (1 - t * 0.5)))
        return f
    return anim(30, [frame(k) for k in range(count)])


def confetti():
    """Behind the finish screen, looping: confetti of the work, rest and accent colours falling
    and swaying; every piece falls a whole number of screens a loop, so the loop is seamless."""
    w, h, count = 72, 16, 60
    rng = random.Random(3)
    colours = [WORK_LABEL, REST_LABEL, (255, 200, 40), (90, 150, 255), (255, 120, 220)]
    pieces = [(rng.uniform(0, w), rng.uniform(0, 20), rng.choice((1, 1, 2)), rng.uniform(0, 2 * math.pi),
               rng.choice(colours), rng.choice((1, 2))) for _ in range(22)]

    def frame(k):
        f = p.blank(w, h)
        t = k / count
        for x0, y0, speed, sway, colour, size in pieces:
            y = (y0 + speed * 20 * t) % 20 - 2
            x = (x0 + 1.5 * math.sin(2 * math.pi * t * speed + sway)) % w
            flip = 0.55 + 0.45 * math.cos(4 * math.pi * t + sway)
            for dx in range(size):
                xi, yi = int(x) + dx, int(round(y))
                if 0 <= xi < w and 0 <= yi < h:
                    f[yi][xi] = p.scale(colour, 0.7 * flip)
        return f
    return anim(30, [frame(k) for k in range(count)])


def particles(top, bottom, rising):
    """Behind the indicator's progress, looping: motes drifting up (work) or down (rest) with a
    faint glow at the bottom; speeds are whole screens a loop."""
    w, h, count = 41, 16, 60
    rng = random.Random(11 if rising else 13)
    motes = [(rng.uniform(0, w), rng.uniform(0, 18), rng.choice((1, 1, 2)), rng.uniform(0.4, 1.0),
              rng.uniform(0, 2 * math.pi)) for _ in range(14)]

    def frame(k):
        t = k / count
        f = [[p.scale(bottom, 0.12 * p.smoothstep(8, 16, y + 0.5)) for x in range(w)] for y in range(h)]
        for x0, y0, speed, bright, phase in motes:
            travel = speed * 18 * t
            y = ((y0 - travel) if rising else (y0 + travel)) % 18 - 1
            x = (x0 + 0.8 * math.sin(2 * math.pi * t + phase)) % w
            xi, yi = int(x), int(y)
            if 0 <= yi < h:
                f[yi][xi] = p.add(f[yi][xi], p.scale(p.mix(top, WHITE, 0.2), 0.55 * bright))
        return f
    return anim(30, [frame(k) for k in range(count)])


def wave_level(x, y, t, width=72):
    """The work waves: two crests travelling right at speeds that close the loop."""
    a = math.sin(2 * math.pi * (x / 24.0 - t) + 0.6 * math.sin(2 * math.pi * y / 16.0))
    b = math.sin(2 * math.pi * (x / 36.0 - 2 * t) + 1.3)
    return 0.5 + 0.3 * a + 0.2 * b


def work_wave(v, level):
    """A pixel of the work waves at wave level v and brightness `level` (0 to 1): red, its crests
    light towards WORK_CREST. Pure red is dark once the back display turns it grey (a third of
    white at most), so the crests carry the light the built-in theme's thumbnail shows there."""
    red = p.scale(p.mix(WORK_BOTTOM, WORK_TOP, v), level)
    return p.mix(red, p.scale(WORK_CREST, level), p.smoothstep(0.5, 0.95, level))


def indicator_big():
    """The built-in theme's background and the Infinite mode's indicator, looping: red waves
    flowing right, brighter in the middle rows."""
    w, h, count = 72, 16, 90

    def px(x, y, k):
        v = wave_level(x, y, k / count)
        across = 0.55 + 0.45 * math.sin(math.pi * (y + 0.5) / h)
        return work_wave(v, v * across)
    return anim(30, frames_of(count, w, h, px))


def indicator_transition():
    """Played once while the indicator narrows from 70 to 39 px (666 ms): the waves gather to the
    left and fade out towards the narrowing right edge."""
    w, h, count = 72, 16, 20

    def px(x, y, k):
        t = p.ease_in_out(k / (count - 1))
        edge = 70 - 31 * t
        squeeze = 1 + 0.8 * t
        v = wave_level(x * squeeze, y, k / 90.0)
        across = 0.55 + 0.45 * math.sin(math.pi * (y + 0.5) / h)
        keep = p.smoothstep(edge + 1, edge - 4, x)
        return work_wave(v, v * across * keep)
    return anim(30, frames_of(count, w, h, px))


# Transition masks. Multiply: white shows what lies below, black hides it. Add: light over it.

def mask_oval():
    """The Automatic transition (multiply): an oval iris closes over the old screen in 10 frames
    and opens on the new one in 10."""
    w, h, half = 72, 16, 10
    frames = []
    for k in range(2 * half):
        t = (k + 1) / half if k < half else (k - half + 1) / half
        # Fully open (the corners, d = 1.36, lit) only in the last frame.
        r = 1.5 * (1 - p.ease_in_out(t)) if k < half else 1.46 * p.ease_in_out(t)
        f = []
        for y in range(h):
            row = []
            for x in range(w):
                d = math.hypot((x + 0.5 - 36) / 36.0, (y + 0.5 - 8) / 8.0)
                v = 255 * p.smoothstep(r + 0.08, r - 0.08, d)
                row.append((v, v, v))
            f.append(row)
        frames.append(f)
    return anim(30, frames)


def mask_skip():
    """The Skip transition (add): a slanted band of light sweeps from left to right."""
    w, h, count = 72, 16, 15

    def px(x, y, k):
        centre = -12 + (w + 24) * k / (count - 1)
        d = abs(x + 0.5 - centre + (y - 8) * 0.6)
        return p.scale((200, 205, 225), p.glow(d, 9.0))
    return anim(30, frames_of(count, w, h, px))


def mask_select(colour):
    """The Select, Work and Rest transitions (add, with the press): light bursts from the middle
    in 3 frames and fades over the next 30."""
    w, h, count = 72, 16, 33

    def px(x, y, k):
        rise = p.smoothstep(0, 3, k)
        fall = 1 - p.smoothstep(3, count - 1, k)
        spread = 10 + 40 * p.smoothstep(0, 12, k)
        d = math.hypot((x + 0.5 - 36) / spread, (y + 0.5 - 8) / (spread / 3.5))
        return p.scale(colour, rise * fall * p.glow(d, 1.0))
    return anim(30, frames_of(count, w, h, px))


def mask_done(colour):
    """The WorkDone and RestDone transitions (add): two rings of the interval's colour spread out
    from the middle."""
    w, h, count = 72, 16, 19

    def px(x, y, k):
        t = k / (count - 1)
        d = math.hypot(x + 0.5 - 36, (y + 0.5 - 8) * 2.2)
        c = (0.0, 0.0, 0.0)
        for lag in (0.0, 0.25):
            r = 44 * p.ease_in_out(max(0.0, t - lag) / (1 - lag))
            c = p.add(c, p.scale(colour, (1 - t * 0.6) * p.glow(abs(d - r), 5.0)))
        return c
    return anim(30, frames_of(count, w, h, px))


def mask_flash():
    """The Ending transition (add): the whole screen flashes white and fades."""
    levels = [0.35, 0.75, 1.0, 0.9, 0.7, 0.45, 0.2, 0.0]
    return anim(30, [p.blank(72, 16, p.scale(WHITE, v)) for v in levels])


def mask_pause():
    """The pause overlay's mask (add, played once): a cool glint runs across the frozen
    picture."""
    w, h, count = 72, 16, 14

    def px(x, y, k):
        centre = -8 + (w + 16) * p.ease_in_out(k / (count - 1))
        d = abs(x + 0.5 - centre - (y - 8) * 0.8)
        return p.scale((120, 140, 190), p.glow(d, 6.0))
    return anim(30, frames_of(count, w, h, px))


# ---------------------------------------------------------------------------------------------
# Still pictures: ("bin", picture, colour format) or ("png", picture).

def clear(w, h):
    return [[(0, 0, 0, 0) for _ in range(w)] for _ in range(h)]


def icon(w, h, shape, colour=WHITE):
    pic = clear(w, h)
    p.fill(pic, shape, colour)
    return ("bin", pic, p.CF_ARGB8888)


def header(text):
    """The nav bar's header on the back display: the preset's name, white on clear."""
    pic = clear(41, 16)
    lit, tw, lh = p.text_mask(text, "ark_regular_10", spacing=1 if len(text) < 6 else 0)
    for x, y in lit:
        if x + 1 < 41 and y + 3 < 16:
            pic[y + 3][x + 1] = WHITE + (255,)
    return ("bin", pic, p.CF_ARGB8888)


def gear(cx, cy, r_body, r_hole, r_tooth, teeth):
    parts = [p.minus(p.circle(cx, cy, r_body), p.circle(cx, cy, r_hole))]
    for i in range(teeth):
        a = 2 * math.pi * i / teeth
        parts.append(p.minus(p.segment(cx + r_hole * 1.6 * math.cos(a), cy + r_hole * 1.6 * math.sin(a),
                                       cx + r_tooth * math.cos(a), cy + r_tooth * math.sin(a), 0.9),
                             p.circle(cx, cy, r_hole)))
    return p.union(*parts)


def clock(c, r_out, r_in, hand):
    return p.union(p.ring(c, c, r_out, r_in), p.segment(c, c, c, c - hand, 0.6),
                   p.segment(c, c, c + hand * 0.8, c + hand * 0.2, 0.6))


def theme_shape(c, r_out, r_in):
    """A ring with its left half filled: a picture changing its look."""
    return p.union(p.ring(c, c, r_out, r_in), lambda x, y: x < c and (x - c) ** 2 + (y - c) ** 2 <= r_in * r_in)


def theme_8x8():
    pic = clear(8, 8)
    for (cx, cy), colour in zip(((2.6, 2.6), (5.4, 2.6), (2.6, 5.4), (5.4, 5.4)),
                                (WORK_LABEL, (255, 200, 40), (90, 150, 255), REST_LABEL)):
        p.fill(pic, p.circle(cx, cy, 1.9), colour)
    return ("bin", pic, p.CF_ARGB8888)


def frame_image(colour):
    """The indicator's foreground over its particles and progress: a rounded outline with
    brighter corners, clear inside."""
    w, h = 41, 16
    pic = clear(w, h)
    outline = p.minus(p.rounded_rect(0, 0, w, h, 4), p.rounded_rect(1.2, 1.2, w - 1.2, h - 1.2, 3))
    p.fill(pic, outline, p.scale(colour, 0.75))
    for cx, cy in ((2, 2), (w - 2, 2), (2, h - 2), (w - 2, h - 2)):
        corner = p.circle(cx, cy, 3.2)
        p.fill(pic, lambda x, y, corner=corner: corner(x, y) and outline(x, y), p.mix(colour, WHITE, 0.4))
    return ("bin", pic, p.CF_ARGB8888)


def active_indicator(right):
    """Beside "ACTIVE" on the timer card (black on the white card): bars growing towards the
    text; the right one is the mirror of the left."""
    w, h = 28, 7
    pic = clear(w, h)
    for i, x in enumerate(range(0, w, 3)):
        tall = 1 + (h - 1) * (i + 1) / (w // 3 + 1)
        top = (h - tall) / 2
        xx = w - 2 - x if right else x
        p.fill(pic, p.rect(xx, top, xx + 2, top + tall), (0, 0, 0), opacity=0.35 + 0.65 * (i + 1) / (w // 3 + 1))
    return ("bin", pic, p.CF_ARGB8888)


def tick_red():
    pic = clear(6, 5)
    p.fill(pic, p.union(p.segment(0.7, 2.6, 2.2, 4.1, 0.75), p.segment(2.2, 4.1, 5.3, 0.8, 0.75)), p.hexrgb(0xFF001D))
    return ("bin", pic, p.CF_ARGB8888)


def pause_icon():
    pic = clear(5, 5)
    p.fill(pic, p.union(p.rect(0, 0, 2, 5), p.rect(3, 0, 5, 5)), WHITE)
    return ("bin", pic, p.CF_ARGB8888)


# Themes: full 72 x 16 backgrounds.

def theme_keep_out():
    """Yellow and black hazard stripes."""
    pic = []
    for y in range(16):
        row = []
        for x in range(72):
            s = ((x + y) % 10) / 10.0
            edge = p.smoothstep(0.45, 0.55, s) - p.smoothstep(0.95, 1.0, s)
            shade = 0.75 + 0.25 * math.sin(math.pi * (y + 0.5) / 16)
            row.append(p.scale(p.mix((255, 190, 0), (12, 10, 8), edge), shade))
        pic.append(row)
    return ("png", pic)


def theme_ember():
    """Slow warm light, orange into violet, drifting left, looping."""
    w, h, count = 72, 16, 60

    def px(x, y, k):
        t = k / count
        a = 0.5 + 0.5 * math.sin(2 * math.pi * (x / 36.0 + t) + y / 5.0)
        b = 0.5 + 0.5 * math.sin(2 * math.pi * (x / 24.0 - 2 * t) - y / 7.0)
        return p.scale(p.mix((255, 110, 20), (120, 30, 160), b), 0.25 + 0.55 * a)
    return anim(20, frames_of(count, w, h, px))


def theme_grid():
    """A blue grid with soft glows where its lines cross."""
    pic = []
    for y in range(16):
        row = []
        for x in range(72):
            line = 1.0 if x % 8 == 3 or y % 8 == 3 else 0.0
            cross = max(p.glow(math.hypot(x - cx, y - cy), 5.0) for cx in range(3, 72, 16) for cy in (3, 11))
            c = p.add(p.scale((20, 60, 160), 0.35 + 0.65 * line), p.scale((120, 200, 255), 0.6 * cross))
            row.append(p.add(c, (4, 6, 18)))
        pic.append(row)
    return ("bin", pic, p.CF_RGB888)


# ---------------------------------------------------------------------------------------------
# Lottie documents of the indicator's progress: a layer whose position is the offset slot the
# indicator overrides ("hor_offset" or "ver_offset", [x, y]).

def static(value):
    return {"a": 0, "k": value}


def keyframes(points):
    out = [{"t": t, "s": v, "i": {"x": [0.5], "y": [1]}, "o": {"x": [0.5], "y": [0]}} for t, v in points[:-1]]
    out.append({"t": points[-1][0], "s": points[-1][1]})
    return {"a": 1, "k": out}


def transform(position=(0, 0)):
    return {"o": static(100), "r": static(0), "p": static(list(position)), "a": static([0, 0]),
            "s": static([100, 100])}


def group(name, items):
    return {"ty": "gr", "nm": name, "it": list(items) + [
        {"ty": "tr", "p": static([0, 0]), "a": static([0, 0]), "s": static([100, 100]), "r": static(0),
         "o": static(100), "sk": static(0), "sa": static(0)}]}


def unit(c):
    return [round(v / 255.0, 4) for v in c] + [1]


def progress_doc(name, sid, body, head, colour, light):
    """41 x 16, 30 fps, 60 frames: the body breathes (opacity 70..100..70) and its leading edge
    glows; the whole layer is moved by the slot."""
    frames = 60
    ks = transform()
    ks["p"]["sid"] = sid
    (bx, by, bw, bh), (hx, hy, hw, hh) = body, head
    shapes = [
        group("body", [
            {"ty": "rc", "nm": "bar", "d": 1, "p": static([bx + bw / 2, by + bh / 2]), "s": static([bw, bh]),
             "r": static(2)},
            {"ty": "fl", "nm": "paint", "c": static(unit(colour)), "r": 1,
             "o": keyframes([(0, [70]), (30, [100]), (59, [70])])},
        ]),
        group("edge", [
            {"ty": "rc", "nm": "glint", "d": 1, "p": static([hx + hw / 2, hy + hh / 2]), "s": static([hw, hh]),
             "r": static(1)},
            {"ty": "fl", "nm": "paint", "c": static(unit(light)), "r": 1,
             "o": keyframes([(0, [100]), (30, [55]), (59, [100])])},
        ]),
    ]
    layer = {"ddd": 0, "ind": 1, "ty": 4, "nm": "progress", "sr": 1, "ks": ks, "ao": 0, "shapes": shapes,
             "ip": 0, "op": frames, "st": 0, "bm": 0}
    return ("json", {"v": "5.7.4", "fr": 30, "ip": 0, "op": frames, "w": 41, "h": 16, "nm": name, "ddd": 0,
                     "assets": [], "layers": [layer], "markers": [],
                     "slots": {sid: {"p": static([0, 0])}}})


# ---------------------------------------------------------------------------------------------
# Sounds: lists of samples -1..1.

def tone(freqs, seconds, decay, attack=0.002, level=0.5):
    n = int(SOUND_RATE * seconds)
    out = []
    for i in range(n):
        t = i / SOUND_RATE
        env = min(1.0, t / attack) * math.exp(-t / decay) * min(1.0, (n - i) / (0.004 * SOUND_RATE))
        out.append(level * env * sum(a * math.sin(2 * math.pi * f * t) for f, a in freqs))
    return ("snd", out)


def chime():
    """Session completed: C, E, G and the high C, each note ringing into the next."""
    notes = [(523.25, 0.0), (659.25, 0.12), (783.99, 0.24), (1046.5, 0.36)]
    total = 1.1
    n = int(SOUND_RATE * total)
    out = [0.0] * n
    for f, start in notes:
        decay = 0.5 if f > 1000 else 0.25
        for i in range(int(SOUND_RATE * start), n):
            t = (i / SOUND_RATE) - start
            env = min(1.0, t / 0.004) * math.exp(-t / decay)
            out[i] += 0.3 * env * (math.sin(2 * math.pi * f * t) + 0.25 * math.sin(4 * math.pi * f * t))
    fade = int(0.03 * SOUND_RATE)
    for i in range(fade):
        out[n - 1 - i] *= i / fade
    return ("snd", out)


def snd_bytes(samples):
    return b"".join(struct.pack("<h", int(round(p.clamp(s, -1.0, 1.0) * 32767))) for s in samples)


# ---------------------------------------------------------------------------------------------

K = OWN_PREFIX
MAKERS = {
    K + "animations/start_logo_kivo_41x16.anim": lambda: logo("KIVO", "ark_regular_10", (255, 60, 74), WORK_BOTTOM),
    K + "animations/start_logo_custom_41x16.anim":
        lambda: logo("CUSTOM", "ark_regular_10", (255, 170, 40), (190, 70, 0)),
    K + "animations/start_menu_31x16.anim": start_menu,
    K + "images/header_kivo_41x16.bin": lambda: header("KIVO"),
    K + "images/header_custom_41x16.bin": lambda: header("CUSTOM"),
    K + "images/start_12x12.bin": lambda: icon(12, 12, p.polygon([(3, 1.5), (10.5, 6), (3, 10.5)])),
    K + "images/setup_12x12.bin": lambda: icon(12, 12, gear(6, 6, 3.9, 1.6, 5.6, 8)),
    K + "images/timer_12x12.bin": lambda: icon(12, 12, clock(6, 5.8, 4.5, 3.4)),
    K + "images/theme_12x12.bin": lambda: icon(12, 12, theme_shape(6, 5.8, 4.4)),
    K + "images/timer_8x8.bin": lambda: icon(8, 8, clock(4, 3.9, 2.8, 2.4), WORK_LABEL),
    K + "images/theme_8x8.bin": theme_8x8,
    K + "animations/overview_72x16.anim": overview,
    K + "animations/arrow_red_5x5.anim": lambda: arrow((255, 60, 74)),
    K + "animations/arrow_green_5x5.anim": lambda: arrow((10, 233, 116)),
    K + "animations/kivo_ending_72x16.anim": ending,
    K + "animations/finished_confetti_72x16.anim": confetti,
    K + "images/tick_red_6x5.bin": tick_red,
    K + "animations/particles_kivo_41x16.anim": lambda: particles(WORK_TOP, WORK_BOTTOM, True),
    K + "animations/particles_rest_41x16.anim": lambda: particles(REST_TOP, REST_BOTTOM, False),
    # Work fills from the left (offset 0 to 38); rest drains downwards (offset 0 to 22).
    K + "lottie/progress_kivo_41x16.json": lambda: progress_doc(
        "progress_kivo", "hor_offset", (-37, 2, 40, 12), (1, 2, 2, 12), WORK_TOP, (255, 170, 180)),
    K + "lottie/progress_rest_41x16.json": lambda: progress_doc(
        "progress_rest", "ver_offset", (2, 2, 37, 12), (2, 2, 37, 2), REST_TOP, (170, 255, 210)),
    K + "images/indicator_kivo_41x16.bin": lambda: frame_image(WORK_LABEL),
    K + "images/indicator_rest_41x16.bin": lambda: frame_image(REST_LABEL),
    K + "animations/indicator_kivo_72x16.anim": indicator_big,
    K + "animations/indicator_kivo_transition_72x16.anim": indicator_transition,
    K + "images/active_indicator_left_28x7.bin": lambda: active_indicator(False),
    K + "images/active_indicator_right_28x7.bin": lambda: active_indicator(True),
    K + "images/pause_5x5.bin": pause_icon,
    K + "animations/transition_pause_72x16.anim": mask_pause,
    K + "animations/transition_oval_72x16.anim": mask_oval,
    K + "animations/transition_skip_72x16.anim": mask_skip,
    K + "animations/transition_select_72x16.anim": lambda: mask_select((235, 235, 245)),
    K + "animations/transition_select_red_72x16.anim": lambda: mask_select((255, 40, 60)),
    K + "animations/transition_select_green_72x16.anim": lambda: mask_select((20, 240, 110)),
    K + "animations/transition_done_kivo_72x16.anim": lambda: mask_done((255, 50, 60)),
    K + "animations/transition_done_rest_72x16.anim": lambda: mask_done((20, 235, 110)),
    K + "animations/transition_flash_72x16.anim": mask_flash,
    K + "sounds/countdown_tick.snd": lambda: tone([(880, 1.0), (1760, 0.2)], 0.07, 0.02),
    K + "sounds/countdown_finish.snd": lambda: tone([(1320, 0.7), (660, 0.5)], 0.35, 0.12),
    K + "sounds/session_completed.snd": chime,
    K + "themes/keep_out/bg.png": theme_keep_out,
    K + "themes/ember/bg.anim": theme_ember,
    K + "themes/grid/bg.bin": theme_grid,
}


def payload(made):
    kind = made[0]
    if kind == "anim":
        _, fps, frames = made
        return anim_bytes(fps, 3, len(frames[0][0]), len(frames[0]), p.rgb_frames(frames))
    if kind == "bin":
        return p.bin_bytes(made[1], made[2])
    if kind == "png":
        return p.png_bytes(made[1])
    if kind == "json":
        return json.dumps(made[1], separators=(",", ":")).encode()
    if kind == "snd":
        return snd_bytes(made[1])
    raise SystemExit(f"unknown kind {kind}")


def preview(made):
    if made[0] == "anim":
        return p.sheet(made[2])
    if made[0] in ("bin", "png"):
        return p.sheet([made[1]], zoom=8)
    return None


def write_pack(listing, paths, makers, payload_of, preview_of, out, preview_dir, prefix):
    """Writes each listed file below `out` (whole, or not at all) and, with `preview_dir`, its
    preview sheet named after the path below `prefix`; a listed path without a drawing, or a
    drawing the list does not name, stops the run."""
    unknown = sorted(set(paths) - set(makers))
    unlisted = sorted(set(makers) - set(paths))
    if unknown or unlisted:
        sys.exit(f"{listing}: no drawing for {unknown}; drawings not listed: {unlisted}")
    for path in paths:
        made = makers[path]()
        target = os.path.join(out, path[len("/ext/"):])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target + ".part", "wb") as f:
            f.write(payload_of(made))
        os.replace(target + ".part", target)
        if preview_dir:
            sheet = preview_of(made)
            if sheet:
                os.makedirs(preview_dir, exist_ok=True)
                name = path[len(prefix):].replace("/", "_") + ".png"
                with open(os.path.join(preview_dir, name), "wb") as f:
                    f.write(p.png_bytes(sheet))


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    out, preview_dir = args[0], None
    if len(args) == 3 and args[1] == "--preview":
        preview_dir = args[2]
    elif len(args) != 1:
        sys.exit(__doc__)
    own = [path for path in listed_paths() if path.startswith(OWN_PREFIX)]
    write_pack(LIST, own, MAKERS, payload, preview, out, preview_dir, OWN_PREFIX)


if __name__ == "__main__":
    main()
