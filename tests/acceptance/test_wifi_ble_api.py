"""The Wi-Fi and BLE routes of the API against the co-processor simulator's
access points and BLE side: their answers and error texts, and a Wi-Fi
command that waits (for an address, or for a co-processor that never
answers) while the rest of the API keeps answering."""
import json
import threading
import time

import pytest
import requests

from ble_phone import BlePhone
from device import load_factor, wait_until
from test_wifi import HOME, PASSPHRASE, seeded_device
from web_helpers import start_web_device

OFFICE = "Office open - -60 1 02:aa:00:00:00:02 on"
DHCP = {"ip_method": "dhcp"}


def connect_body(ssid="HomeNet", password=PASSPHRASE, security="WPA2", ip_config=DHCP):
    return json.dumps({"ssid": ssid, "password": password, "security": security, "ip_config": ip_config})


BAD_CONNECTS = [
    ("{}", "Key ssid is missing"),
    (json.dumps({"ssid": "HomeNet"}), "Key password is missing"),
    (json.dumps({"ssid": "HomeNet", "password": "x"}), "Key security is missing"),
    (connect_body(security="Unsupported"), "Unsupported is not valid security mode"),
    (connect_body(security='WPA2"}'), 'WPA2"} is not valid security mode'),
    (json.dumps({"ssid": "HomeNet", "password": "x", "security": "WPA2"}), "ip_config is missing"),
    (connect_body(ip_config={}), "Key ip_method is missing"),
    (connect_body(ip_config={"ip_method": "auto"}), "auto is not valid ip_method"),
    (connect_body(ip_config={"ip_method": "static", "address": "10.0.5.9"}), "Key ip_type is missing"),
    (connect_body(ip_config={"ip_method": "static", "ip_type": "ipv4", "address": "10.0.5.300"}),
     "Unable to parse 10.0.5.300 as a valid ip"),
    (connect_body(ip_config={"ip_method": "static", "ip_type": "ipv4", "address": "fe80::1"}),
     "Address fe80::1 is not IPv4"),
    (connect_body(ip_config={"ip_method": "static", "ip_type": "ipv4", "address": "10.0.5.9"}),
     "Key mask is missing"),
]


def test_wifi_routes_scan_connect_report_and_disconnect(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME, OFFICE])
    port, _ = start_web_device(d)
    base = f"http://127.0.0.1:{port}/api/wifi"

    def call(method, path, body=None, timeout=30):
        r = requests.request(method, base + path, data=body, timeout=timeout * load_factor())
        return r.status_code, r.json()

    assert call("GET", "/status") == (200, {"state": "disconnected"})
    status, scan = call("GET", "/networks")
    assert status == 200 and scan["count"] == 2
    assert {n["ssid"]: (n["security"], n["rssi"]) for n in scan["networks"]} == {
        "HomeNet": ("WPA2", 52), "Office": ("Open", 60)}  # the co-processor's unsigned reading

    for body, message in BAD_CONNECTS:
        assert call("POST", "/connect", body) == (400, {"error": message}), body
    assert call("POST", "/connect", connect_body(password="wrong-one")) == (400, {"error": "Authentication failed"})
    assert call("POST", "/connect", connect_body(ssid="Nowhere")) == (400, {"error": "Access point not found"})

    # A connect waits for its address; the API answers meanwhile.
    answer = {}
    worker = threading.Thread(target=lambda: answer.update(result=call("POST", "/connect", connect_body(), 60)))
    worker.start()
    d.wait_for("Waiting for IP configuration", timeout=30)
    started = time.monotonic()
    assert requests.get(f"http://127.0.0.1:{port}/api/version", timeout=5).status_code == 200
    assert call("GET", "/status")[1]["state"] == "connecting"
    assert time.monotonic() - started < 2 * load_factor()
    worker.join()
    assert answer["result"] == (200, {"result": "OK"})

    assert call("GET", "/status") == (200, {
        "state": "connected", "ssid": "HomeNet", "security": "WPA2", "bssid": "02:AA:00:00:00:01", "channel": 11,
        "rssi": -52, "ip_config": {"ip_method": "dhcp", "ip_type": "ipv4", "address": "10.0.5.15"}})
    assert call("POST", "/connect", connect_body()) == (400, {"error": "Already connected"})
    assert call("GET", "/networks") == (400, {"error": "Scan not possible when connected"})
    assert call("POST", "/disconnect") == (200, {"result": "OK"})
    assert call("POST", "/disconnect") == (400, {"error": "Already disconnected"})
    assert call("GET", "/status") == (200, {"state": "disconnected"})
    assert not [line for line in d.log if PASSPHRASE in line]


@pytest.mark.slow
def test_a_connect_the_coprocessor_never_answers_times_out_while_the_api_answers(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME])
    port, _ = start_web_device(d)
    base = f"http://127.0.0.1:{port}/api"
    d.coprocessor("wifi fault connect silent")
    answer = {}

    def connect():
        started = time.monotonic()
        r = requests.post(base + "/wifi/connect", data=connect_body(), timeout=120 * load_factor())
        answer.update(result=(r.status_code, r.json()), took=time.monotonic() - started)

    worker = threading.Thread(target=connect)
    worker.start()
    time.sleep(2)
    for _ in range(3):
        started = time.monotonic()
        assert requests.get(base + "/version", timeout=5).status_code == 200
        assert requests.get(base + "/wifi/status", timeout=5).json()["state"] == "connecting"
        assert time.monotonic() - started < 2 * load_factor()
        time.sleep(5)
    worker.join()
    assert answer["result"] == (400, {"error": "Command timed out"})
    assert 44 < answer["took"] < 45 + 5 * load_factor()


def test_ble_routes(device_factory):
    d = device_factory()
    port, _ = start_web_device(d)
    base = f"http://127.0.0.1:{port}/api/ble"
    phone = BlePhone(d)

    def call(method, path):
        r = requests.request(method, base + path, timeout=20 * load_factor())
        return r.status_code, r.json()

    def status_is(expected):
        wait_until(lambda: call("GET", "/status") == (200, expected), 10, f"BLE status {expected}")

    status_is({"state": "disabled", "pairing": "not paired"})
    assert call("POST", "/enable") == (200, {"result": "OK"})
    status_is({"state": "enabled", "pairing": "not paired"})
    phone.connect("AA:BB:CC:DD:EE:01")
    phone.pair()
    status_is({"state": "connected", "address": "AA:BB:CC:DD:EE:01", "pairing": "paired"})
    assert call("DELETE", "/pairing") == (200, {"result": "OK"})
    phone.disconnect()
    status_is({"state": "enabled", "pairing": "not paired"})
    assert call("POST", "/disable") == (200, {"result": "OK"})
    status_is({"state": "disabled", "pairing": "not paired"})
    assert requests.get(base + "/pairing", timeout=10).status_code == 404  # only DELETE there

    # The service refuses its commands in the error state the co-processor
    # reports.
    d.coprocessor("ble error")
    wait_until(lambda: call("GET", "/status") == (400, {"error": "Bad Request"}), 10, "the error state")
    assert call("POST", "/enable") == (404, {"error": "Unable to start BLE"})
    assert call("POST", "/disable") == (404, {"error": "Unable to stop BLE"})
    assert call("DELETE", "/pairing") == (503, {"error": "Unable to remove pairing"})
