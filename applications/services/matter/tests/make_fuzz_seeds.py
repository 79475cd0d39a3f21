#!/usr/bin/env python3
"""Seeds of matter_frames_fuzz: the Matter channel's frames as the
co-processor sends them, and the requests they answer (see
matter_frames_fuzz.cpp for the records).

    make_fuzz_seeds.py OUT
"""
import struct

from fuzz_seeds import write_seeds

FRAME_SIZE = 284
SWITCH_STATE, STARTUP_MODE, RESET, COMMISSION, PAIRING_CODES, COMMISSION_STATUS, FABRICS = range(7)
GET_SWITCH, SET_SWITCH, SET_STARTUP, REQ_RESET, REQ_COMMISSION, GET_FABRICS = range(6)
RUN = bytes([1])


def frame(kind, body=b""):
    return bytes([0x04, kind]) + struct.pack("<H", len(body)) + body


def raw(message):
    return bytes([0x00, len(message)]) + message


def pairing_codes(qr, manual):
    qr_field = qr.encode()[:256].ljust(256, b"\0")
    return frame(PAIRING_CODES, qr_field + manual.encode()[:27])


def request(kind, value=0, answers=0, refused=False):
    return bytes([0x02 | (0x04 if refused else 0) | answers << 3, kind, value])


def seeds():
    yield "switch", frame(SWITCH_STATE, b"\x01") + RUN + frame(SWITCH_STATE, b"\x00") + RUN + \
        request(GET_SWITCH) + frame(SWITCH_STATE, b"\x02") + RUN
    yield "commissioning", frame(COMMISSION_STATUS, b"\x00") + frame(COMMISSION_STATUS, b"\x01") + \
        frame(COMMISSION_STATUS, b"\x02") + frame(COMMISSION_STATUS, b"\x03") + RUN + \
        frame(FABRICS, b"\x02") + RUN + request(GET_FABRICS)
    yield "commission", request(REQ_COMMISSION, answers=1) + pairing_codes("MT:K3.F5Q0C00KA0648G00", "20457113946")
    yield "commission_busy", request(REQ_COMMISSION, answers=3) + frame(SWITCH_STATE, b"\x01") + \
        frame(COMMISSION_STATUS, b"\x00") + pairing_codes("MT:Y.K9042C00KA0648G00", "34970112332") + RUN
    yield "commission_unterminated", request(REQ_COMMISSION, answers=1) + \
        frame(PAIRING_CODES, b"Q" * 255 + b"M" * 28)
    yield "commission_refused", request(REQ_COMMISSION, refused=True) + request(SET_SWITCH, 1, refused=True)
    yield "commission_timeout", request(REQ_COMMISSION) + bytes([0x03, 50]) + \
        pairing_codes("MT:LATE", "1") + RUN
    yield "requests", request(SET_SWITCH, 1) + request(SET_STARTUP, 3) + request(REQ_RESET) + request(6) + \
        request(SET_SWITCH, 0)
    yield "queue_full", b"".join(frame(SWITCH_STATE, bytes([i & 1])) for i in range(6)) + RUN
    yield "odd_sizes", raw(b"") + raw(b"\x00") + raw(bytes(255)) + frame(PAIRING_CODES, b"X") + frame(9) + RUN


if __name__ == "__main__":
    write_seeds(seeds())
