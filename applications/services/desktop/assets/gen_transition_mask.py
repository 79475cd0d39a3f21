#!/usr/bin/env python3
"""Makes the desktop's transition mask, the ".anim" file the front display's
overlay multiplies over the new application after a switch:
hosizontal_mask_transition_72x16.anim (the name the desktop opens).

usage: gen_transition_mask.py OUTPUT.anim [--preview PREVIEW.png]

20 frames of 72x16 RGB888 at 60 fps. White lets the application through,
black hides it. Frames 0 to 9 (a move Down) open from the top edge to the
bottom, frames 10 to 19 (a move Up) from the bottom edge to the top; the
edge is a soft ramp of 4 rows, and the last frame of each range is all
white. The preview shows the frames one under the other, 4 times larger.

File layout (little-endian words): magic 0x69, version 0, fps,
bytes per pixel (3), width, height, frame count, then the frames row by row,
pixels blue, green, red.
"""
import struct
import sys
import zlib

WIDTH, HEIGHT, FPS = 72, 16, 60
STEPS = 10  # frames per direction
RAMP = 4.0  # rows of the soft edge


def level(row, step, downwards):
    """0..255 for `row` at `step` (0..STEPS-1)."""
    # The edge travels from just above the first row to past the last one.
    edge = (step + 1) / STEPS * (HEIGHT + RAMP) - RAMP
    depth = row if downwards else HEIGHT - 1 - row
    value = (edge + RAMP - depth) / RAMP
    return int(round(255 * min(1.0, max(0.0, value))))


def frames():
    out = []
    for downwards in (True, False):
        for step in range(STEPS):
            out.append([[level(row, step, downwards)] * WIDTH for row in range(HEIGHT)])
    return out


def anim_bytes(all_frames):
    data = bytearray(struct.pack("<7I", 0x69, 0, FPS, 3, WIDTH, HEIGHT, len(all_frames)))
    for frame in all_frames:
        for row in frame:
            for v in row:
                data += bytes((v, v, v))
    return bytes(data)


def preview_png(all_frames, scale=4, gap=2):
    height = len(all_frames) * (HEIGHT + gap)
    rows = []
    for frame in all_frames:
        for row in frame:
            line = bytes(v for v in row for _ in range(scale))
            rows.extend([line] * scale)
        rows.extend([bytes([96]) * (WIDTH * scale)] * (gap * scale))

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH * scale, height * scale, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    all_frames = frames()
    data = anim_bytes(all_frames)
    assert len(data) == 28 + 3 * len(all_frames) * WIDTH * HEIGHT
    with open(args[0], "wb") as f:
        f.write(data)
    if len(args) == 3 and args[1] == "--preview":
        with open(args[2], "wb") as f:
            f.write(preview_png(all_frames))


if __name__ == "__main__":
    main()
