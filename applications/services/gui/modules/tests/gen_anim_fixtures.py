#!/usr/bin/env python3
"""Makes the ".anim" files the animated image is tested with.

usage: gen_anim_fixtures.py OUTPUT_DIR

Counting files, whose frame i has blue (RGB888) or grey (L8) i at the top
left pixel, so that a test reads which frame is shown:
  count20_8x4_25fps.anim    20 frames, 8x4 RGB888, 25 fps; pixel (x, y) of
                            frame i is (r 0xA0, g 16 x + y, b i)
  count3_8x4_100fps.anim    3 frames, 100 fps
  count2_8x4.anim           2 frames, 10 fps
  count1_8x4.anim           1 frame, 10 fps
  count5_8x4_l8_0fps.anim   5 frames, 8x4 L8, 0 fps; pixel (x, y) of frame i
                            is i + 30 x
Pictures for golden frames:
  bars_72x16.anim           2 frames, 72x16 RGB888: eight colour bars, then
                            a red-to-blue ramp over a green one
  bars_40x20_l8.anim        2 frames, 40x20 L8: a grey ramp with a bright
                            border, then a checkerboard
  icon_12x12.anim           4 frames, 12x12 RGB888: an orange ring that
                            fills in, frame by frame
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets"))
from anim_file import write_anim  # noqa: E402


def counting_rgb(count):
    return [[[(0xA0, 16 * x + y, i) for x in range(8)] for y in range(4)] for i in range(count)]


def bars_72x16():
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255),
               (128, 128, 128), (255, 255, 0), (0, 255, 255), (255, 0, 255)]
    first = [[colours[x // 9] for x in range(72)] for _ in range(16)]
    second = [[(x * 255 // 71, y * 255 // 15, 255 - x * 255 // 71) for x in range(72)] for y in range(16)]
    return [first, second]


def bars_40x20_l8():
    def ramp(x, y):
        return 255 if x in (0, 39) or y in (0, 19) else x * 255 // 39
    first = [[ramp(x, y) for x in range(40)] for y in range(20)]
    second = [[255 if (x // 4 + y // 4) % 2 else 40 for x in range(40)] for y in range(20)]
    return [first, second]


def icon_12x12():
    frames = []
    for step in range(4):
        frame = []
        for y in range(12):
            row = []
            for x in range(12):
                d2 = (x - 5.5) ** 2 + (y - 5.5) ** 2
                inner = (3.5 - step) ** 2
                row.append((255, 140, 0) if inner <= d2 <= 5.5 ** 2 else (0, 0, 0))
            frame.append(row)
        frames.append(frame)
    return frames


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def put(name, fps, bpp, w, h, frames):
        write_anim(os.path.join(out, name), fps, bpp, w, h, frames)

    put("count20_8x4_25fps.anim", 25, 3, 8, 4, counting_rgb(20))
    put("count3_8x4_100fps.anim", 100, 3, 8, 4, counting_rgb(3))
    put("count2_8x4.anim", 10, 3, 8, 4, counting_rgb(2))
    put("count1_8x4.anim", 10, 3, 8, 4, counting_rgb(1))
    put("count5_8x4_l8_0fps.anim", 0, 1, 8, 4, [[[i + 30 * x for x in range(8)] for _ in range(4)] for i in range(5)])
    put("bars_72x16.anim", 30, 3, 72, 16, bars_72x16())
    put("bars_40x20_l8.anim", 30, 1, 40, 20, bars_40x20_l8())
    put("icon_12x12.anim", 10, 3, 12, 12, icon_12x12())


if __name__ == "__main__":
    main()
