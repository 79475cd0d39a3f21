#!/usr/bin/env python3
"""Seeds of intercom_frames_fuzz: what the co-processor sends the device.

    make_fuzz_seeds.py OUT

An input is {flags, receiver mask (16 bits), handshake bytes, frames}; flags
bit 0 makes the target give each frame a correct check value, bits 1..7 count
the handshake bytes (see intercom_frames_fuzz.cpp). Frames are the 1024-byte
wire unit: channel, 16-bit size, 1019 payload bytes, 16-bit check.
"""
import struct

from fuzz_seeds import write_seeds

FIX_CHECKS = 1
ALL = 0x3FF
META, INPUT, WIFI, LIGHTS, CLI, BACKUP, TLS = 10, 0, 1, 3, 4, 6, 7


def frame(channel, payload, size=None, check=0):
    size = len(payload) if size is None else size
    return struct.pack("<BH", channel, size) + payload.ljust(1019, b"\0")[:1019] + struct.pack("<H", check)


def ready(channel):
    return frame(META, bytes([0, channel]))


def seed(frames, receivers=ALL, flags=FIX_CHECKS, handshake=b""):
    return bytes([flags | len(handshake) << 1]) + struct.pack("<H", receivers) + handshake + b"".join(frames)


def seeds():
    yield "announcements", seed([ready(c) for c in range(10)])
    yield "input_messages", seed([ready(INPUT), frame(INPUT, bytes([0, 0, 1, 0])), frame(INPUT, bytes([0, 0, 1, 1])),
                                  frame(INPUT, bytes([1, 0, 3, 0])), frame(INPUT, struct.pack("<BBh", 2, 0, -3))],
                                 receivers=1 << INPUT)
    yield "each_channel", seed([frame(c, bytes(range(1, 101))) for c in range(10)] +
                               [frame(WIFI, bytes(1016)), frame(CLI, b"\x82ok"), frame(LIGHTS, bytes(1019))])
    yield "no_receivers", seed([frame(c, b"x") for c in range(10)], receivers=0)
    yield "meta_odd", seed([frame(META, bytes([0, 10])), frame(META, bytes([1, 2])), frame(META, bytes([0])),
                            frame(META, bytes([0, 3, 0])), frame(META, bytes([0, 255])), frame(META, b"")])
    yield "unknown_channels", seed([frame(11, b"abc"), frame(255, b"abc"), frame(INPUT, b"", size=0)])
    # Left unchecked: each fails its check and is dumped, the secret ones without their bytes.
    yield "corrupted", seed([frame(CLI, b"help\r\n", check=0x1234), frame(BACKUP, bytes(range(200)), check=1),
                             frame(TLS, b"secret key bytes", check=2), frame(WIFI, b"x", size=1020),
                             frame(INPUT, b"x", size=0xFFFF)], flags=0)
    yield "handshake", seed([ready(INPUT)], handshake=bytes([0x00, 0x55, 0x13, 0xAA, 0x55, 0xAA]))
    yield "handshake_noise", seed([ready(CLI)], handshake=bytes([0xAA] * 40 + [0x55] * 3))
    yield "partial_frame", seed([ready(INPUT)])[:-600]


if __name__ == "__main__":
    write_seeds(seeds())
