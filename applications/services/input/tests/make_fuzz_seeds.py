#!/usr/bin/env python3
"""Seeds of input_messages_fuzz: the Input channel's messages, as the
co-processor sends them, with the target's control bytes (see
input_messages_fuzz.cpp: bits 0..2 timer steps after the message, bit 3 run
the events now, bit 4 a size byte follows).

    make_fuzz_seeds.py OUT
"""
import struct

from fuzz_seeds import write_seeds

NOW = 0x08


def button(number, release, steps=0, control=NOW):
    return bytes([control | steps, 0, 0, number, 1 if release else 0])


def switch(position, control=NOW):
    return bytes([control, 1, 0, position, 0])


def encoder(delta, control=NOW):
    return bytes([control]) + struct.pack("<BBh", 2, 0, delta)


def odd_size(payload, control=NOW):
    return bytes([control | 0x10, len(payload)]) + payload


def seeds():
    yield "short_press", button(0, False) + button(0, True)
    yield "long_press", button(1, False, steps=2) + button(1, True)
    yield "held_repeat", button(2, False, steps=7) + button(2, False, steps=5) + button(2, True)
    yield "merged", button(0, False, control=0) + button(0, True, control=0) + button(1, False, control=0) + \
        switch(3, control=0) + encoder(1)
    yield "switch", b"".join(switch(p) for p in (0, 1, 2, 3, 4, 5, 255))
    yield "encoder", encoder(1) + encoder(-1) + encoder(0) + encoder(32767) + encoder(-32768)
    yield "rejected", button(3, False) + button(200, True) + bytes([NOW, 7, 0, 0, 0]) + \
        odd_size(b"") + odd_size(b"\x00\x00\x01") + odd_size(bytes(5)) + odd_size(bytes(255))
    yield "release_first", button(1, True) + button(1, False, steps=3) + button(1, True)


if __name__ == "__main__":
    write_seeds(seeds())
