"""A phone beside a simulated device: it speaks to the device's co-processor
simulator through its control socket (`<state>/coprocessor.sock`, the `ble`
commands) as a phone speaks to the device over BLE. It connects, pairs,
reads and writes the GATT characteristics, collects notifications, and
sends raw HTTP through the Nordic UART service, which the device's bridge
carries to its HTTP API.

    phone = BlePhone(device)
    enable_ble(device)                   # "enabled" saved, then a restart
    phone.connect("AA:BB:CC:DD:EE:01")
    answer = phone.request("GET", "/api/version")
    answer.status, answer.body, answer.pieces

Commands that fail raise PhoneError with the simulator's text."""
import json
import os
import socket
import time

from device import load_factor, wait_until

SERVICES = ("info", "battery", "uart", "hm10", "events")
BLE_SETTINGS = "/ext/apps_data/ble/settings.json"


class PhoneError(RuntimeError):
    """The simulator refused a phone command or it failed (its text)."""


class HttpAnswer:
    """An HTTP answer rebuilt from the Nordic UART's notifications."""

    def __init__(self, lines):
        fields = {}
        for line in lines:
            key, _, value = line.partition(": ")
            fields[key] = value
        self.raw = bytes.fromhex(fields.get("hex", ""))
        self.pieces = [int(n) for n in fields.get("pieces", "").split()]
        self.us = int(fields.get("us", "0"))
        head, _, self.body = self.raw.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def json(self):
        return json.loads(self.body)


class BlePhone:
    def __init__(self, device):
        self.device = device
        self.path = os.path.join(device.state_dir, "coprocessor.sock")

    def command(self, line, timeout=20.0):
        """One `ble` command; its reply lines."""
        end = time.monotonic() + timeout * load_factor()
        while True:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(max(0.1, end - time.monotonic()))
                    s.connect(self.path)
                    s.sendall(f"ble {line}\n".encode())
                    data = b""
                    while not (data.endswith(b"\nok\n") or data == b"ok\n" or b"error: " in data):
                        chunk = s.recv(1 << 16)
                        if not chunk:
                            break
                        data += chunk
                break
            except (FileNotFoundError, ConnectionRefusedError):
                # A device that restarts starts its simulator afresh.
                self.device.check_running("the co-processor's control socket")
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        lines = data.decode().split("\n")[:-1]
        if lines and lines[-1].startswith("error: "):
            raise PhoneError(lines[-1][len("error: "):])
        return lines[:-1]

    def connect(self, address="AA:BB:CC:DD:EE:01"):
        self.command(f"connect {address}")

    def disconnect(self):
        self.command("disconnect")

    def pair(self):
        self.command("pair")

    def read(self, service, characteristic):
        for line in self.command(f"read {service} {characteristic}"):
            if line.startswith("hex: "):
                return bytes.fromhex(line[5:])
        raise PhoneError("no value in the answer")

    def write(self, service, characteristic, data):
        self.command(f"write {service} {characteristic} {data.hex()}")

    def notifications(self):
        """[(service, characteristic, value)] since the last call."""
        out = []
        for line in self.command("notifications"):
            service, characteristic, value = line.split(" ")
            out.append((service, int(characteristic), bytes.fromhex(value)))
        return out

    def http(self, raw, timeout_ms=10000):
        """Writes `raw` (bytes) into the Nordic UART and returns the answer."""
        timeout = timeout_ms / 1000 * load_factor()
        return HttpAnswer(self.command(f"http -t {int(timeout * 1000)} {raw.hex()}", timeout=timeout + 10))

    def request(self, method, path, body=b"", headers=None, timeout_ms=10000):
        """An HTTP/1.1 request on the bridge's one connection."""
        lines = [f"{method} {path} HTTP/1.1", "Host: kivo"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body or method in ("POST", "PUT"):
            lines.append(f"Content-Length: {len(body)}")
        return self.http(("\r\n".join(lines) + "\r\n\r\n").encode() + body, timeout_ms)

    def fault(self, words):
        self.command(f"fault {words}")

    def status(self):
        return self.device.coprocessor_status()


def enable_ble(device, http_port):
    """Saves "enabled" through the storage API and restarts the device, which
    then enables BLE at start; waits until the co-processor advertises and
    returns the restarted device's http port."""
    from web_helpers import raw_http, web_ports
    body = b'{"version":1,"values":{"enabled":true}}'
    answer = raw_http(http_port, b"POST /api/storage/write?path=" + BLE_SETTINGS.encode() + b" HTTP/1.1\r\n"
                      b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    assert b" 200 " in answer.split(b"\r\n")[0], answer
    boots = device.count("Listening on port 80")
    device.bench("reset")
    port, _ = web_ports(device, boots + 1)

    def advertising():
        try:
            return device.coprocessor_status().get("ble state") == "advertising"
        except (ConnectionResetError, BrokenPipeError):
            return False  # the old process, ending

    wait_until(advertising, 30, "BLE advertising")
    return port
