#!/usr/bin/env python3
"""Seeds of cli_intercom_fuzz: the Cli channel's traffic as the co-processor
sends it, and the callers it meets (see cli_intercom_fuzz.cpp for the
records).

    make_fuzz_seeds.py OUT
"""
from fuzz_seeds import write_seeds

SPAWN, DISCONNECT, DATA = range(3)
RUN = bytes([2])
JOIN = bytes([4])
TIMERS = bytes([7])
FREE = bytes([7 | 8])
REFUSE_STATUS = bytes([7 | 16])


def header(kind, length):
    return kind << 6 | length


def message(kind, length):
    """A message whose payload the target fills in."""
    return bytes([0, length + 1, header(kind, length)])


def raw(size, head):
    return bytes([0, size, head]) if size else bytes([0, 0])


def data(length):
    return message(DATA, length)


def burst(count):
    return bytes([1, count])


def spawn(size, refused=False):
    return bytes([3 | (8 if refused else 0), size])


def read(count):
    return bytes([5, count])


def write(count):
    return bytes([6, count])


def seeds():
    yield "session", spawn(64) + RUN + data(5) + data(63) + RUN + read(80) + write(10) + RUN + \
        message(DISCONNECT, 0) + RUN + read(255)
    yield "caller_ends", spawn(32) + RUN + JOIN + RUN + data(20) + FREE + RUN + data(8) + \
        message(DISCONNECT, 0) + RUN + spawn(32) + RUN + data(3) + RUN + read(3)
    yield "answer_late", spawn(16) + RUN + FREE + RUN + spawn(16) + RUN + data(9) + TIMERS + RUN + \
        data(4) + RUN + read(16)
    yield "burst", spawn(8) + RUN + burst(12) + RUN + read(8) + RUN + read(8) + RUN + \
        message(DISCONNECT, 0) + RUN + read(8)
    yield "no_session", data(10) + message(DISCONNECT, 0) + RUN + spawn(64) + data(7) + RUN + read(64)
    yield "hostile_headers", spawn(64) + RUN + raw(0, 0) + raw(1, header(DATA, 0)) + raw(4, header(DATA, 5)) + \
        raw(3, header(DISCONNECT, 2)) + raw(1, header(SPAWN, 0)) + raw(1, 0xFF) + raw(64, header(3, 63)) + \
        RUN + read(64)
    yield "refused", spawn(64, refused=True) + RUN + spawn(64) + RUN + REFUSE_STATUS + FREE + RUN + \
        REFUSE_STATUS + spawn(64) + RUN + JOIN + JOIN + RUN + message(DISCONNECT, 0) + RUN
    yield "taken", spawn(64) + spawn(64) + RUN + write(100) + RUN + burst(2) + RUN + read(200)


if __name__ == "__main__":
    write_seeds(seeds())
