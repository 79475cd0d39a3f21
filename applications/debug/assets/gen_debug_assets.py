#!/usr/bin/env python3
"""Makes the card files the debug applications open, drawn and synthesised by code:

  /ext/animations/test.anim                      AnimationPlayer's default: a bar of
                                                 colours sweeping the matrix, 72x16, 10 fps
  /ext/apps_assets/lottie_player/wave.json       Lottie Player's default: a wave that rolls
                                                 left, lifted and lowered by its slot
                                                 "wave_offset" (0.2 moves it 2 pixels)
  /ext/apps_assets/debug/images/lab_test_front_display_72x16.bin
                                                 the network tests' front picture: colour bars
                                                 in a white frame
  /ext/sound/START, BACK, OK/*.snd               the Sound test's files, each a tone of its own
                                                 pitch (FILES below), so that a recording tells
                                                 which one played
  /ext/audio/test.snd                            Dummy's sound

usage: gen_debug_assets.py OUT_EXT_DIR [--list]

OUT_EXT_DIR stands for the card's "/ext" (the build's assets/ext); --list prints the card paths.
"""
import json
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "applications", "services", "gui", "assets"))
sys.path.insert(0, os.path.join(ROOT, "applications", "main", "kivo", "assets"))
from anim_file import anim_bytes  # noqa: E402
import pictures as p  # noqa: E402

SOUND_RATE = 44100
W, H = 72, 16

# The Sound test's files: card path -> the tone's pitch in Hz. Each pitch is used once.
SOUNDS = {
    "/ext/sound/START/start_low.snd": 440.0,
    "/ext/sound/START/start_high.snd": 880.0,
    "/ext/sound/BACK/back.snd": 330.0,
    "/ext/sound/OK/ok.snd": 660.0,
    "/ext/sound/OK/ok_bright.snd": 1320.0,
    "/ext/audio/test.snd": 550.0,
}
SOUND_SECONDS = 0.4

BARS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255), (255, 255, 255)]


def tone(freq, seconds=SOUND_SECONDS, level=0.6):
    """A sine with 5 ms fades at both ends, as ".snd" bytes."""
    n = int(SOUND_RATE * seconds)
    fade = int(0.005 * SOUND_RATE)
    out = bytearray()
    for i in range(n):
        env = min(1.0, i / fade, (n - 1 - i) / fade)
        out += struct.pack("<h", int(round(level * env * math.sin(2 * math.pi * freq * i / SOUND_RATE) * 32767)))
    return bytes(out)


def test_anim():
    """A 12-pixel bar of the seven colours moving 4 pixels a frame over a dim grid."""
    frames = []
    for k in range(18):
        frame = []
        for y in range(H):
            row = []
            for x in range(W):
                pos = (x - 4 * k) % W
                if pos < 12:
                    row.append(BARS[(k + pos // 2) % len(BARS)])
                elif x % 8 == 0 or y % 8 == 0:
                    row.append((24, 24, 24))
                else:
                    row.append((0, 0, 0))
            frame.append(row)
        frames.append(frame)
    return anim_bytes(10, 3, W, H, frames)


def lab_test_image():
    """Seven colour bars inside a one-pixel white frame."""
    picture = []
    for y in range(H):
        row = []
        for x in range(W):
            if x in (0, W - 1) or y in (0, H - 1):
                row.append((255, 255, 255))
            else:
                row.append(BARS[min((x - 1) * len(BARS) // (W - 2), len(BARS) - 1)])
        picture.append(row)
    return p.bin_bytes(picture, p.CF_RGB888)


def static(value):
    return {"a": 0, "k": value}


def wave_doc(frames=60, rate=30):
    """A filled wave, one period 36 pixels long, rolling left by a period in two seconds.

    The wave's layer is the child of a null layer scaled ten times, and its position is the
    slot "wave_offset" ([0, 0] by default): in the child's units an offset of 0.2 is two
    pixels on the matrix, so the player's steps show."""
    period, amplitude, base = 3.6, 0.35, 0.9  # in the child's units (a tenth of a pixel)
    points, ins, outs = [], [], []
    steps = 16
    # Three periods from x = 0, so that one period of roll leaves the matrix covered.
    for i in range(3 * steps + 1):
        x = i * period / steps
        y = base - amplitude * math.sin(2 * math.pi * x / period)
        slope = -amplitude * 2 * math.pi / period * math.cos(2 * math.pi * x / period)
        dx = period / steps / 3
        points.append([x, y])
        ins.append([-dx, -slope * dx])
        outs.append([dx, slope * dx])
    last = points[-1][0]
    for corner in ([last, 1.6], [0, 1.6]):
        points.append(corner)
        ins.append([0, 0])
        outs.append([0, 0])
    path = {"ty": "sh", "nm": "wave", "ks": static({"c": True, "v": points, "i": ins, "o": outs})}
    fill = {"ty": "fl", "nm": "water", "c": static([0.1, 0.45, 1.0, 1]), "o": static(100), "r": 1}
    roll = {"ty": "tr", "nm": "roll", "a": static([0, 0]), "s": static([100, 100]), "r": static(0),
            "o": static(100), "sk": static(0), "sa": static(0),
            "p": {"a": 1, "k": [{"t": 0, "s": [0, 0], "i": {"x": [1], "y": [1]}, "o": {"x": [0], "y": [0]}},
                                {"t": frames, "s": [-period, 0]}]}}
    group = {"ty": "gr", "nm": "rolling wave", "it": [path, fill, roll]}
    scale = {"o": static(100), "r": static(0), "p": static([0, 0, 0]), "a": static([0, 0, 0]),
             "s": static([1000, 1000, 100])}
    lift = {"o": static(100), "r": static(0), "a": static([0, 0, 0]), "s": static([100, 100, 100]),
            "p": {"a": 0, "k": [0, 0], "sid": "wave_offset"}}
    layers = [
        {"ddd": 0, "ind": 1, "ty": 4, "nm": "wave", "parent": 2, "sr": 1, "ks": lift, "ao": 0,
         "shapes": [group], "ip": 0, "op": frames, "st": 0, "bm": 0},
        {"ddd": 0, "ind": 2, "ty": 3, "nm": "scale", "sr": 1, "ks": scale, "ao": 0, "ip": 0, "op": frames,
         "st": 0, "bm": 0},
    ]
    return {"v": "5.7.4", "fr": rate, "ip": 0, "op": frames, "w": W, "h": H, "nm": "wave", "ddd": 0,
            "assets": [], "layers": layers, "markers": [],
            "slots": {"wave_offset": {"p": static([0, 0])}}}


MAKERS = {
    "/ext/animations/test.anim": test_anim,
    "/ext/apps_assets/lottie_player/wave.json": lambda: json.dumps(wave_doc(), separators=(",", ":")).encode(),
    "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin": lab_test_image,
}
MAKERS.update({path: (lambda f=freq: tone(f)) for path, freq in SOUNDS.items()})


def main():
    if "--list" in sys.argv:
        print("\n".join(MAKERS))
        return
    out = sys.argv[1]
    for path, make in MAKERS.items():
        target = os.path.join(out, path[len("/ext/"):])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
