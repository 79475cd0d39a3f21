"""Writes ".anim" files: a 28-byte header of seven little-endian words (magic
105, format version 0, fps, bytes per pixel, width, height, frame count),
then the frames row by row from the top, without padding. RGB888 pixels are
written blue, green, red; L8 pixels are one grey byte.
"""
import struct

MAGIC = 105


def anim_bytes(fps, bytes_per_pixel, width, height, frames):
    """`frames`: a list of frames, each a list of `height` rows of `width`
    pixels; a pixel is a grey level (L8) or an (r, g, b) tuple (RGB888)."""
    data = bytearray(struct.pack("<7I", MAGIC, 0, fps, bytes_per_pixel, width, height, len(frames)))
    for frame in frames:
        assert len(frame) == height
        for row in frame:
            assert len(row) == width
            for px in row:
                if bytes_per_pixel == 3:
                    r, g, b = px
                    data += bytes((b, g, r))
                else:
                    data.append(px)
    assert len(data) == 28 + bytes_per_pixel * len(frames) * width * height
    return bytes(data)


def write_anim(path, fps, bytes_per_pixel, width, height, frames):
    with open(path, "wb") as f:
        f.write(anim_bytes(fps, bytes_per_pixel, width, height, frames))
