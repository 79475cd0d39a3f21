#!/usr/bin/env python3
"""Makes the wave the animated title card plays behind its icon and title:
wave_invitation_72x16.anim (the name the title card opens).

usage: gen_wave_invitation.py OUTPUT.anim

36 frames of 72x16 RGB888 at 30 fps, drawn with additive blending: a soft
crest of blue-white light that sweeps from the left edge to past the right
one, brightest in the middle rows. The title card lifts its icon and title
while the crest passes under them (frames 2 to 30).
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from anim_file import write_anim  # noqa: E402

WIDTH, HEIGHT, FPS, FRAMES = 72, 16, 30, 36
CREST = 10.0  # half width of the crest in pixels


def pixel(x, y, frame):
    centre = -CREST + frame * (WIDTH + 2 * CREST) / (FRAMES - 1)
    along = max(0.0, 1.0 - abs(x - centre) / CREST)
    across = math.sin(math.pi * (y + 0.5) / HEIGHT)
    level = along * along * across
    return (int(round(90 * level)), int(round(110 * level)), int(round(160 * level)))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    frames = [[[pixel(x, y, f) for x in range(WIDTH)] for y in range(HEIGHT)] for f in range(FRAMES)]
    write_anim(sys.argv[1], FPS, 3, WIDTH, HEIGHT, frames)


if __name__ == "__main__":
    main()
