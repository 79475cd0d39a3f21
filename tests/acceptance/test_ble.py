"""BLE on a running device with the simulated phone (ble_phone.py): the
start-up exchange with the co-processor, the GATT values a phone reads
(device information, battery, device events), the HTTP API through the
Nordic UART bridge under the API's access mode, and Ble messages that break
the channel's format."""
import os
import re

import pytest

from ble_phone import BlePhone, PhoneError, enable_ble
from device import BUILD, load_factor, wait_until
from web_helpers import http_answer, raw_http, start_web_device

ADDRESS = "AA:BB:CC:DD:EE:01"


def trace(device):
    with open(os.path.join(device.state_dir, "coprocessor-trace.log"), errors="replace") as f:
        return [line.rstrip("\n") for line in f if " Ble " in line]


def since_last_init(lines):
    starts = [i for i, line in enumerate(lines) if "ble: System Request Init " in line]
    assert starts, "no Init in the trace"
    return lines[starts[-1]:]


def first_index(lines, needle, start=0):
    for i in range(start, len(lines)):
        if needle in lines[i]:
            return i
    raise AssertionError(f"{needle!r} not in the trace after line {start}:\n" + "\n".join(lines))


def usb_http(port, method, path, body=b"", headers=b""):
    """One request from the USB computer; the whole answer, read to its
    Content-Length (file answers keep the connection open)."""
    request = (f"{method} {path} HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n".encode() + headers +
               (f"Content-Length: {len(body)}\r\n".encode() if body or method == "POST" else b"") + b"\r\n" + body)
    return http_answer(port, request)


def enabled_device(device_factory):
    """A device that has saved "enabled" and restarted, with a phone
    connected; (device, phone, http port of the USB computer)."""
    d = device_factory()
    port, _ = start_web_device(d)
    port = enable_ble(d, port)
    phone = BlePhone(d)
    phone.connect(ADDRESS)
    return d, phone, port


def set_access(port, query):
    answer = usb_http(port, "POST", f"/api/access?{query}")
    assert b" 200 " in answer.split(b"\r\n")[0], answer


def test_start_up_exchange_device_information_and_enable_at_start(device_factory):
    d = device_factory()
    port, _ = start_web_device(d)
    wait_until(lambda: "Device Events" in d.coprocessor_status().get("ble services", ""), 20, "the GATT services")
    lines = since_last_init(trace(d))
    at = first_index(lines, "tx Ble size 12 check ok: 01 02 01")  # the Init answer
    first_index(lines, "rx Ble size 20 check ok: 01 01 07", at)  # SetDeviceName with the 8-byte name
    for index in range(5):
        first_index(lines, f"ble: Service Request Init index {index} ", at)
        first_index(lines, f"ble: Service Response Init index {index} result 1", at)
    assert not any("System Request Enable" in line for line in lines)  # not saved yet
    assert d.coprocessor_status()["ble name"] == "KIVO Box"

    # Device Information holds the device information keys: the chip's
    # identity, the hardware target and the firmware's commit.
    with open(os.path.join(d.state_dir, "uid.bin"), "rb") as f:
        uid = f.read()
    words = [uid[i:i + 4] for i in (8, 4, 0)]
    serial = "".join(w[::-1].hex() for w in words)
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        target = re.search(r"^KIVO_HW_TARGET:\w+=(\d+)$", f.read(), re.M).group(1)
    system = raw_http(port, b"GET /api/status/system HTTP/1.1\r\nConnection: close\r\n\r\n")
    commit = re.search(rb'"commit_hash":"([0-9a-f]+)', system).group(1).decode()
    phone = BlePhone(d)
    assert phone.read("info", 0).decode() == serial
    assert phone.read("info", 1).decode() == target
    assert phone.read("info", 2).decode() == commit

    # Saved "enabled": the next start sends Enable once all five services
    # are up, and the bridge starts.
    enable_ble(d, port)
    lines = since_last_init(trace(d))
    enable = first_index(lines, "ble: System Request Enable")
    for index in range(5):
        assert first_index(lines, f"ble: Service Response Init index {index} result 1") < enable
    first_index(lines, "ble: System Request SetStatus", enable)
    assert d.coprocessor_status()["ble state"] == "advertising"


def test_battery_level_and_status_follow_the_bench(device_factory):
    d = device_factory()
    port, _ = start_web_device(d)
    phone = BlePhone(d)

    def charge():
        body = raw_http(port, b"GET /api/status/power HTTP/1.1\r\nConnection: close\r\n\r\n")
        return int(re.search(rb'"battery_charge":(\d+)', body).group(1))

    wait_until(lambda: phone.read("battery", 0) == bytes([charge()]), 20, "Battery Level at the charge")
    assert phone.read("battery", 1) == bytes.fromhex("00c104")  # discharging, battery present
    before = charge()
    d.bench("battery mv 3950")
    wait_until(lambda: charge() != before and phone.read("battery", 0) == bytes([charge()]), 30,
               "Battery Level following the new charge")
    d.bench("usb plug cc1 3.0")
    wait_until(lambda: phone.read("battery", 1) == bytes.fromhex("00a304"), 30, "Battery Status while charging")
    d.bench("usb unplug")
    wait_until(lambda: phone.read("battery", 1) == bytes.fromhex("00c104"), 30, "Battery Status discharging again")
    assert "service lock failed" not in "\n".join(d.log)


def test_name_change_reaches_the_phone_and_is_sent_again_without_its_tx_done(device_factory):
    d, phone, port = enabled_device(device_factory)
    flags_sent = lambda: [line for line in trace(d) if "rx Ble" in line and "Service Request Update index 4" in line]

    answer = usb_http(port, "POST", "/api/name", b'{"name":"Desk 7"}')
    assert b" 200 " in answer.split(b"\r\n")[0], answer
    wait_until(lambda: d.coprocessor_status()["ble name"] == "Desk 7", 10, "SetDeviceName with the new name")
    wait_until(lambda: ("events", 0, bytes([1, 0, 0, 0])) in phone.notifications(), 10, "Event Flags bit 0")

    # The transmit-done withheld once: 500 ms later the event goes out again.
    phone.fault("tx-done events 1")
    sent = len(flags_sent())
    answer = usb_http(port, "POST", "/api/name", b'{"name":"Desk 8"}')
    assert b" 200 " in answer.split(b"\r\n")[0], answer
    d.wait_for("[BleDeviceEvents] \x1b[0mEvents restored")
    wait_until(lambda: len(flags_sent()) >= sent + 2, 10, "the restored Event Flags sent again")
    first, again = flags_sent()[sent:sent + 2]
    elapsed_ms = (int(again.split()[0]) - int(first.split()[0])) / 1000
    # On the simulator's clock, which meets each message a little after the
    # device sent it.
    assert 480 <= elapsed_ms < 500 + 1500 * load_factor(), elapsed_ms
    assert [n for n in phone.notifications() if n[0] == "events"] == [("events", 0, bytes([1, 0, 0, 0]))] * 2
    assert d.count("Events restored") == 1  # the second one was confirmed


def test_bridge_carries_the_http_api(device_factory):
    d, phone, port = enabled_device(device_factory)
    set_access(port, "mode=enabled")

    version = phone.request("GET", "/api/version")
    assert version.status == 200 and version.json() == {"api_semver": "4.1.0"}
    assert version.raw == usb_http(port, "GET", "/api/version").replace(b"Connection: close\r\n", b"")

    # A longer answer comes in notifications of the UART's 237 bytes, but
    # for the last.
    usb_http(port, "POST", "/api/storage/write?path=/ext/long.bin", b"s" * 450)
    long = phone.request("GET", "/api/storage/read?path=/ext/long.bin")
    size = len(long.raw)
    assert long.body == b"s" * 450 and long.pieces == [237] * (size // 237) + [size % 237], long.pieces

    # 10 KiB written and read back through the storage routes.
    data = bytes((i * 7 + i // 251) & 0xFF for i in range(10 * 1024))
    written = phone.request("POST", "/api/storage/write?path=/ext/ble10k.bin", data, timeout_ms=60000)
    assert written.status == 200, written.raw
    back = phone.request("GET", "/api/storage/read?path=/ext/ble10k.bin", timeout_ms=60000)
    assert back.status == 200 and back.body == data
    assert all(n <= 237 for n in back.pieces)
    assert usb_http(port, "GET", "/api/storage/read?path=/ext/ble10k.bin").endswith(data)

    # Twenty in a row on the one connection.
    for _ in range(20):
        assert phone.request("GET", "/api/version").json() == {"api_semver": "4.1.0"}

    # A transmit-done that never comes: the rest of that answer is dropped,
    # and the next request has an answer of its own.
    phone.fault("tx-done uart 1")
    with pytest.raises(PhoneError, match="no whole answer"):
        phone.request("GET", "/api/storage/read?path=/ext/long.bin", timeout_ms=4000)
    d.wait_for("[BleHttp] \x1b[0mError during send process")
    again = phone.request("GET", "/api/version")
    assert again.status == 200 and again.json() == {"api_semver": "4.1.0"}


@pytest.mark.parametrize("mode,token,storage", [
    ("mode=disabled", None, 403),
    ("mode=key&key=k3y7", None, 403),
    ("mode=key&key=k3y7", "wrong", 403),
    ("mode=key&key=k3y7", "k3y7", 200),
    ("mode=enabled", None, 200),
])
def test_bridge_meets_the_access_mode_as_a_peer_outside_the_usb_network(device_factory, mode, token, storage):
    d, phone, port = enabled_device(device_factory)
    set_access(port, mode)
    headers = {"X-API-Token": token} if token else {}
    assert phone.request("GET", "/api/storage/list?path=/ext", headers=headers).status == storage
    # The always-open routes, and the USB computer, pass whatever the mode.
    assert phone.request("GET", "/api/version").status == 200
    assert phone.request("GET", "/api/access").status == 200
    assert b" 200 " in usb_http(port, "GET", "/api/storage/list?path=/ext").split(b"\r\n")[0]


def header(source, kind, command, index=0, data=b"", result=1, size=None):
    size = len(data) if size is None else size
    return (bytes([source, kind, command, 0, index & 0xFF, index >> 8, result, 0]) + size.to_bytes(4, "little") +
            data).hex()


def test_malformed_ble_messages_are_dropped_and_the_device_goes_on(device_factory):
    d = device_factory()
    port, _ = start_web_device(d)
    wait_until(lambda: "Device Events" in d.coprocessor_status().get("ble services", ""), 20, "the GATT services")
    cases = [
        (header(1, 2, 4, data=bytes(488)), "[BLE] \x1b[0mMessage of 500 bytes dropped: 500 bytes or more"),
        (header(0, 2, 4), "[BLE] \x1b[0mMessage of 12 bytes dropped: unknown source"),
        (header(1, 0, 4), "[BLE] \x1b[0mMessage of 12 bytes dropped: unknown frame type"),
        (header(1, 2, 9), "[BLE] \x1b[0mMessage of 12 bytes dropped: unknown command"),
        (header(1, 2, 5, data=bytes(20)), "[BLE] \x1b[0mMessage of 32 bytes dropped: no handler for this frame"),
        (header(1, 1, 2), "[BLE] \x1b[0mMessage of 12 bytes dropped: no handler for this frame"),
        (header(2, 1, 3, index=7, data=bytes([1, 0, 1, 0])), "dropped: no such service"),
        (header(2, 1, 2, index=2), "[BLE] \x1b[0mMessage of 12 bytes dropped: unknown command"),
        (header(1, 2, 4, size=3), "dropped: data size does not match the message"),
        (header(2, 1, 3, index=3, data=bytes([1, 9, 1, 0])), "HM10 UART - value for characteristic 9 dropped"),
        (header(2, 1, 3, index=3, data=bytes([1, 0, 150]) + bytes(150)),
         "HM10 UART - HM10 Rx: value of 150 bytes above its 100 dropped"),
        (header(2, 1, 3, index=3, data=bytes([2, 0, 1, 65, 0, 9])), "HM10 UART - pack runs past its frame"),
        (header(2, 2, 3, index=4, data=bytes([1, 5])), "Device Events - transmit-done for characteristic 5 dropped"),
        (header(2, 1, 3, index=1), "[BleServiceBase] \x1b[0mData_size == 0"),
    ]
    for hex_bytes, line in cases:
        d.coprocessor(f"send Ble {hex_bytes}")
        d.wait_for(line, timeout=10)
    # The device answers the phone's values and its HTTP API as before.
    assert d.running()
    phone = BlePhone(d)
    assert len(phone.read("info", 0)) == 24
    assert b" 200 " in usb_http(port, "GET", "/api/version").split(b"\r\n")[0]
    assert "CRASH" not in "\n".join(d.log)
