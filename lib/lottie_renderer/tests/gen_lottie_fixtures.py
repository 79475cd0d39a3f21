#!/usr/bin/env python3
"""Makes the Lottie documents the renderer and the Lottie service are tested
with, in the shape common exporters write (version, 3D flag, assets, layers
with transforms, shape groups ending in a transform, markers).

usage: gen_lottie_fixtures.py OUTPUT_DIR

Documents:
  slots_72x16.json        72x16, 30 fps, 60 frames (2 s): a red 8x8 square
                          moving from x 8 to x 64 and a static outlined dot;
                          the layer's offset ("offset") and the square's
                          colour ("fill") are slots
  slots_72x16_baked.json  the same with offset [5, 3] and colour
                          [0, 0.5, 1, 1] written in place, without slots
  slot_override.json      the slot text that turns the first into the second
  pulse_160x80.json       160x80, 30 fps, 90 frames: a growing, fading
                          ellipse and a turning bar
  steps_72x16.json, steps_160x80.json
                          the same two at 4 fps with 8 and 6 frames
  single_frame_72x16.json one frame
  image_72x16.json        an image layer whose picture is the file
                          images/dot.png next to it; images/dot.png
  host_image_72x16.json   the same naming /etc/passwd, a host file that is
                          not on the card
  expression_72x16.json   the moving square with an endless-loop expression
  and the refused ones: no_frames.json, zero_rate.json, no_layers.json,
  not_lottie.json, truncated.json, deep.json, huge_size.json,
  many_values.json, oversized.json, not_json.txt
"""
import copy
import json
import os
import struct
import sys
import zlib


def static(value):
    return {"a": 0, "k": value}


def transform(position=(0, 0, 0), opacity=100, rotation=0, scale=(100, 100, 100)):
    return {"o": static(opacity), "r": static(rotation), "p": static(list(position)),
            "a": static([0, 0, 0]), "s": static(list(scale))}


def keyframes(points):
    """Linear keyframes [(frame, value), ...]."""
    out = []
    for frame, value in points[:-1]:
        out.append({"t": frame, "s": value, "i": {"x": [1], "y": [1]}, "o": {"x": [0], "y": [0]}})
    out.append({"t": points[-1][0], "s": points[-1][1]})
    return {"a": 1, "k": out}


def group(name, items):
    items = list(items) + [{"ty": "tr", "p": static([0, 0]), "a": static([0, 0]), "s": static([100, 100]),
                            "r": static(0), "o": static(100), "sk": static(0), "sa": static(0)}]
    return {"ty": "gr", "nm": name, "it": items}


def shape_layer(index, name, shapes, ks, frames):
    return {"ddd": 0, "ind": index, "ty": 4, "nm": name, "sr": 1, "ks": ks, "ao": 0, "shapes": shapes,
            "ip": 0, "op": frames, "st": 0, "bm": 0}


def document(name, w, h, frames, layers, rate=30, **extra):
    doc = {"v": "5.7.4", "fr": rate, "ip": 0, "op": frames, "w": w, "h": h, "nm": name, "ddd": 0,
           "assets": [], "layers": layers, "markers": []}
    doc.update(extra)
    return doc


OFFSET = [5, 3, 0]
FILL = [0, 0.5, 1, 1]


def slots_doc(offset=None, fill=None, frames=60, rate=30):
    """The slot document; with values given, those values in place and no slots."""
    baked = offset is not None
    layer_ks = transform()
    layer_ks["p"] = static(offset if baked else [0, 0, 0])
    colour = static(fill if baked else [1, 0, 0, 1])
    if not baked:
        layer_ks["p"]["sid"] = "offset"
        colour["sid"] = "fill"
    square = group("square", [
        {"ty": "rc", "nm": "box", "d": 1, "s": static([8, 8]), "r": static(0),
         "p": keyframes([(0, [8, 8]), (frames - 1, [64, 8])])},
        {"ty": "fl", "nm": "paint", "c": colour, "o": static(100), "r": 1},
    ])
    dot = group("dot", [
        {"ty": "el", "nm": "ring", "d": 1, "s": static([6, 6]), "p": static([36, 8])},
        {"ty": "st", "nm": "line", "c": static([1, 1, 1, 1]), "o": static(100), "w": static(1), "lc": 2, "lj": 2},
    ])
    doc = document("slots", 72, 16, frames, [shape_layer(1, "moving", [square, dot], layer_ks, frames)],
                   rate=rate)
    if not baked:
        doc["slots"] = {"offset": {"p": static([0, 0, 0])}, "fill": {"p": static([1, 0, 0, 1])}}
    return doc


def pulse_doc(frames=90, rate=30):
    middle, last = frames // 2, frames - 1
    ellipse_ks = transform(position=(50, 40, 0))
    ellipse_ks["s"] = keyframes([(0, [40, 40, 100]), (middle, [120, 120, 100]), (last, [40, 40, 100])])
    ellipse_ks["o"] = keyframes([(0, [100]), (middle, [40]), (last, [100])])
    ellipse = group("ball", [
        {"ty": "el", "nm": "e", "d": 1, "s": static([50, 50]), "p": static([0, 0])},
        {"ty": "fl", "nm": "f", "c": static([0.1, 0.8, 0.4, 1]), "o": static(100), "r": 1},
        {"ty": "st", "nm": "s", "c": static([1, 1, 1, 1]), "o": static(100), "w": static(2), "lc": 2, "lj": 2},
    ])
    bar_ks = transform(position=(115, 40, 0))
    bar_ks["r"] = keyframes([(0, [0]), (last, [180])])
    bar = group("bar", [
        {"ty": "rc", "nm": "r", "d": 1, "s": static([60, 10]), "r": static(3), "p": static([0, 0])},
        {"ty": "fl", "nm": "f", "c": static([1, 0.6, 0.1, 1]), "o": static(100), "r": 1},
    ])
    return document("pulse", 160, 80, frames, [shape_layer(1, "ball", [ellipse], ellipse_ks, frames),
                                               shape_layer(2, "bar", [bar], bar_ks, frames)], rate=rate)


def png(width, height, rgba_rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def image_doc(folder, file):
    asset = {"id": "image_0", "w": 8, "h": 8, "u": folder, "p": file, "e": 0}
    layer = {"ddd": 0, "ind": 1, "ty": 2, "nm": "picture", "refId": "image_0", "sr": 1,
             "ks": transform(position=(32, 4, 0)), "ao": 0, "ip": 0, "op": 30, "st": 0, "bm": 0}
    doc = document("image", 72, 16, 30, [layer])
    doc["assets"] = [asset]
    return doc


def write(out, name, data):
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode) as f:
        f.write(data if isinstance(data, (bytes, str)) else json.dumps(data, separators=(",", ":")))


def main(out=None):
    out = out or sys.argv[1]
    slots = slots_doc()
    write(out, "slots_72x16.json", slots)
    write(out, "slots_72x16_baked.json", slots_doc(OFFSET, FILL))
    write(out, "slot_override.json", {"offset": {"p": static(OFFSET)}, "fill": {"p": static(FILL)}})
    write(out, "pulse_160x80.json", pulse_doc())
    # Few frames at a slow rate: every frame the service delivers has a
    # golden picture.
    write(out, "steps_72x16.json", slots_doc(frames=8, rate=4))
    write(out, "steps_160x80.json", pulse_doc(frames=6, rate=4))
    single = slots_doc()
    single["op"] = 1
    write(out, "single_frame_72x16.json", single)

    # A yellow 8x8 dot with a transparent corner.
    rows = [[255, 220, 0, 255] * 8 for _ in range(8)]
    rows[0][0:4] = [0, 0, 0, 0]
    write(out, "images/dot.png", png(8, 8, rows))
    write(out, "image_72x16.json", image_doc("images/", "dot.png"))
    write(out, "host_image_72x16.json", image_doc("/etc/", "passwd"))

    expression = slots_doc()
    expression["layers"][0]["ks"]["p"]["x"] = "var i = 0; while (true) { i++; }"
    write(out, "expression_72x16.json", expression)

    # Refused documents.
    no_frames = slots_doc()
    no_frames["op"] = no_frames["ip"]
    write(out, "no_frames.json", no_frames)
    zero_rate = slots_doc()
    zero_rate["fr"] = 0
    write(out, "zero_rate.json", zero_rate)
    no_layers = slots_doc()
    del no_layers["layers"]
    write(out, "no_layers.json", no_layers)
    write(out, "not_lottie.json", {"hello": "world", "w": 72})
    text = json.dumps(slots, separators=(",", ":"))
    write(out, "truncated.json", text[: len(text) // 2])
    deep = slots_doc()
    nested = {}
    for _ in range(200):
        nested = {"n": nested}
    deep["extra"] = nested
    write(out, "deep.json", deep)
    huge = slots_doc()
    huge["w"] = huge["h"] = 1e9
    write(out, "huge_size.json", huge)
    many = slots_doc()
    many["extra"] = [0] * 20000  # about 40 KB of text, far more values than allowed
    write(out, "many_values.json", many)
    oversized = slots_doc()
    oversized["nm"] = "x" * (80 * 1024)
    write(out, "oversized.json", oversized)
    write(out, "not_json.txt", "this is not a Lottie document\n")


if __name__ == "__main__":
    main()
