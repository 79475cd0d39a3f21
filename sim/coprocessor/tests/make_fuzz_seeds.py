#!/usr/bin/env python3
"""Seeds of coprocessor_sim_fuzz_link_input: what the device sends on each
channel, the Meta announcements, and the control socket's commands.

    make_fuzz_seeds.py OUT

An input is a run of chunks {selector, 16-bit length, bytes}; the
selector's low 3 bits pick what the chunk is (0 raw link bytes, 1 one data
packet, 2 a frame built for channel bytes[0] with the rest as payload,
3 a control line, else a pump) and its upper 5 bits advance the clock by
that many milliseconds (see fuzz_link_input.cpp).
"""
import struct

from fuzz_seeds import write_seeds

META, INPUT, WIFI, WIFI_DATA, LIGHTS, CLI, BLE, BACKUP, TLS, MATTER = 10, 0, 1, 2, 3, 4, 5, 6, 7, 8


def chunk(selector, data, ms=0):
    return bytes([selector | ms << 3]) + struct.pack("<H", len(data)) + data


def frame(channel, payload, ms=0):
    return chunk(2, bytes([channel]) + payload, ms)


def control(line, ms=0):
    return chunk(3, line.encode(), ms)


def pump(ms=0):
    return chunk(4, b"", ms)


def ready(*channels):
    return b"".join(frame(META, bytes([0, c])) for c in channels)


def wifi(kind, ssid=b"", passphrase=b"", security=0):
    return bytes([kind]) + ssid.ljust(34, b"\0") + passphrase.ljust(64, b"\0") + bytes([security])


def lights(command, body):
    out = bytearray(12)
    out[0:len(body)] = body
    out[8] = command
    return bytes(out)


def cli(kind, text=b""):
    return bytes([kind << 6 | len(text)]) + text


def ble(source, kind, command, index=0, data=b""):
    return bytes([source, kind, command, 0]) + struct.pack("<HBB", index, 0, 0) + struct.pack("<I", len(data)) + data


def tls(kind, slot, data=b""):
    return struct.pack("<II", kind, len(data)) + bytes([slot, 0, 0, 0]) + data


def seeds():
    everyone = ready(0, 1, 2, 3, 4, 5, 6, 7, 8)
    yield "announce", everyone + pump(1)
    yield "wifi", everyone + b"".join(frame(WIFI, wifi(k, b"desk", b"passphrase", 2)) for k in range(5)) + pump(1)
    yield "wifi_bad_size", ready(1) + frame(WIFI, bytes(99))
    yield "lights", ready(3) + frame(LIGHTS, lights(0, bytes([1, 0, 0, 255, 255]))) + \
        frame(LIGHTS, lights(1, struct.pack("<f", 0.5))) + frame(LIGHTS, lights(2, b""))
    yield "cli", ready(4) + frame(CLI, cli(0)) + frame(CLI, cli(2, b"help\r\n")) + \
        frame(CLI, cli(2, b"ver\x7f\x08sion\r")) + frame(CLI, cli(1)) + frame(CLI, cli(2, b"x"))
    pack = bytes([2, 0, 3, 1, 2, 3, 1, 1, 9])
    yield "ble", ready(5) + b"".join(frame(BLE, ble(1, 1, c)) for c in range(1, 9)) + \
        frame(BLE, ble(1, 1, 7, data=b"Kivo desk")) + frame(BLE, ble(2, 1, 1, index=3, data=pack)) + \
        frame(BLE, ble(2, 1, 3, index=1, data=pack)) + frame(BLE, ble(2, 2, 3)) + frame(BLE, ble(3, 1, 1))
    yield "backup", ready(6) + frame(BACKUP, struct.pack("<III", 0, 0x40, 512) + bytes(512)) + \
        frame(BACKUP, bytes(10))
    yield "tls", ready(7) + frame(TLS, tls(0, 1, bytes(32))) + frame(TLS, tls(2, 1)) + frame(TLS, tls(0, 1, bytes(3))[:-1])
    yield "matter", ready(8) + frame(MATTER, bytes([4]) + bytes(283)) + frame(MATTER, bytes(5))
    yield "input_and_debug", ready(0, 9) + frame(INPUT, bytes([0, 0, 1, 0])) + frame(9, b"debug text")
    yield "meta_odd", frame(META, bytes([0, 10])) + frame(META, bytes([1, 2])) + frame(META, bytes([0])) + \
        frame(META, bytes([0, 200, 7]))
    yield "frames_raw", chunk(1, bytes([0x55, 0xAA])) + chunk(0, bytes(16)) + chunk(1, bytes(1024))
    lines = ["help", "status", "key press ok", "key release back", "key raw 9 1", "switch 3", "switch raw 200",
             "encoder -5", "encoder 32767", "send 0 00 00 01 00", "send meta 00 04", "send 4 zz", "bulk 2 3",
             "resync", "fault corrupt-check", "fault lose-bytes 3", "fault late 20", "fault no-answer on",
             "fault stop-reading off", "fault none", "trace on", "trace show", "trace off", "stats", "nonsense"]
    yield "control", everyone + b"".join(control(line, 1) for line in lines) + pump(2)
    yield "control_before_ready", b"".join(control(line) for line in lines[:10])
    yield "bulk_then_time", everyone + control("bulk 2 5") + pump(1) + pump(3) + pump(31)
    wifi_lines = ["wifi ap add desk wpa2 passphrase rssi=-60 channel=11 bssid=02:00:00:00:00:01",
                  "wifi ap add lobby open rssi=-40",
                  "wifi ap", "wifi ap off desk", "wifi ap on desk", "wifi ap add bad wpa9",
                  "wifi report disconnected 3",
                  "wifi fault connect timeout", "wifi fault connect error", "wifi fault dhcp silent",
                  "wifi fault dhcp none", "wifi fault connect none",
                  "wifi drop 5", "wifi lose 100", "wifi roam 02:00:00:00:00:09 3 10", "wifi net", "wifi ping 2 64",
                  "wifi ap remove desk", "wifi ap clear", "wifi"]
    yield "wifi_control", everyone + control(wifi_lines[0]) + control(wifi_lines[1]) + \
        frame(WIFI, wifi(0)) + frame(WIFI, wifi(2, b"desk", b"passphrase", 2)) + pump(1) + \
        b"".join(control(line, 1) for line in wifi_lines[2:]) + frame(WIFI_DATA, bytes(14) + bytes(28)) + pump(31)


if __name__ == "__main__":
    write_seeds(seeds())
