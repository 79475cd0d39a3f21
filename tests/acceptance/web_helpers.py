"""What the web API and TCP shell tests share: the device's forwarded
ports, waiting for the web server, raw HTTP exchanges that keep every byte,
the card tool, and devices whose computer is a TAP interface in a network
namespace of their own (root only)."""
import asyncio
import contextlib
import os
import re
import shutil
import socket
import subprocess

import websockets.client
from websockets.exceptions import InvalidStatusCode

from device import BUILD, Device, load_factor, wait_until

HAVE_ROOT = os.geteuid() == 0 and shutil.which("ip") is not None
CARD_TOOL = os.path.join(BUILD, "bin", "kivo-card")

JSON_HEADERS = (b"Access-Control-Allow-Origin: *\r\n"
                b"Access-Control-Allow-Methods: GET, POST, PUT, DELETE\r\n"
                b"Access-Control-Allow-Headers: *\r\n"
                b"Content-Type: application/json\r\n")
CORS_HEADERS = JSON_HEADERS[:JSON_HEADERS.index(b"Content-Type")]
# An answer after which the device closes the connection says so.
CLOSING_JSON_HEADERS = JSON_HEADERS + b"Connection: close\r\n"


def forwarded_port(device, device_port):
    for line in device.bench("net"):
        m = re.match(rf"forward tcp 127\.0\.0\.1:(\d+) -> {device_port}$", line)
        if m:
            return int(m.group(1))
    raise AssertionError(f"no forward to port {device_port}")


def raw_http(port, request, host="127.0.0.1", timeout=20.0, source=None):
    """Sends `request` (bytes) and returns every byte of the answer until
    the device closes the connection."""
    with socket.create_connection((host, port), timeout=timeout * load_factor(),
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def read_answer(sock):
    """One HTTP answer from `sock`, read to its Content-Length (or until the
    peer closes), for connections the device keeps open."""
    data = b""
    while True:
        head, blank, rest = data.partition(b"\r\n\r\n")
        length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
        if blank and length and len(rest) >= int(length.group(1)):
            return data
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def http_answer(port, request, timeout=20.0):
    """Sends `request` (bytes) on a new connection; the answer (read_answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout * load_factor()) as s:
        s.sendall(request)
        return read_answer(s)


def expected_reply(status_line, body, headers=JSON_HEADERS):
    """An answer as the device's HTTP library writes it: the headers, then
    a Content-Length padded to ten places."""
    return (b"HTTP/1.1 " + status_line + b"\r\n" + headers +
            b"Content-Length: " + str(len(body)).encode().ljust(10) + b" \r\n\r\n" + body)


def start_web_device(device):
    """Starts the device and waits until its web server answers through the
    forwarded port; returns (http port, shell port)."""
    device.start()
    return web_ports(device)


@contextlib.contextmanager
def web_device(tmp_path_factory, name):
    """A device of its own folder with its web server answering, for a
    module's tests; yields (device, http port, shell port) and stops it."""
    d = Device(tmp_path_factory.mktemp(name) / "device")
    try:
        yield (d, *start_web_device(d))
    finally:
        d.stop()


def web_ports(device, boots=1):
    """Waits for the web server of the device's `boots`-th start to answer
    through its forwarded port (a reset keeps the ports; they are read again
    all the same); returns (http port, shell port)."""
    device.wait_for_count("Listening on port 80", boots, timeout=30)
    ports = {}

    def answers():
        try:
            ports["http"] = forwarded_port(device, 80)
            return raw_http(ports["http"], b"GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n", timeout=2)
        except (OSError, AssertionError):
            return None

    wait_until(answers, 30, "the web server through the forwarded port")
    return ports["http"], forwarded_port(device, 23)


def upgrade_status(url, headers=None, source=None):
    """The status of a WebSocket upgrade to `url`: 101 when it opened, else
    the status the device answered."""
    async def attempt():
        extra = {"local_addr": (source, 0)} if source else {}
        try:
            async with websockets.client.connect(url, extra_headers=headers or {}, open_timeout=10 * load_factor(),
                                                 **extra):
                return 101
        except InvalidStatusCode as e:
            return e.status_code
    return asyncio.run(attempt())


def headless_chromium(tmp_path):
    """Headless Chromium under chromedriver (python3-selenium), with a
    profile of its own under `tmp_path`; the caller quits it."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                f"--user-data-dir={tmp_path / 'chromium'}"):
        options.add_argument(arg)
    options.binary_location = shutil.which("chromium")
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_script_timeout(60 * load_factor())
    driver.set_page_load_timeout(60 * load_factor())
    return driver


def heap_free(device):
    """The firmware heap's free bytes now (bench `heap`)."""
    return int(next(line.split()[1] for line in device.bench("heap") if line.startswith("free ")))


def assert_heap_back(device, before, timeout=30):
    """Waits for the firmware heap to have at least `before` bytes free
    again; when it does not, the failure shows both figures."""
    try:
        wait_until(lambda: heap_free(device) >= before, timeout, "the firmware heap back at its level")
    except AssertionError:
        pass
    assert heap_free(device) >= before


def card(*args):
    out = subprocess.run([CARD_TOOL, *args], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def card_ls(image, path):
    """{name: (kind, size)} as the card tool lists a folder."""
    entries = {}
    for line in card("ls", image, path).splitlines():
        kind, size, name = line.split(None, 2)
        entries[name] = (kind, int(size))
    return entries


def ns(namespace, *command, **kwargs):
    return subprocess.run(["ip", "netns", "exec", namespace, *command], capture_output=True, text=True, **kwargs)


# The USB link's addresses: the device, the first pool address and one of
# the same network that the device never leases.
DEVICE = "10.0.4.20"
POOL = "10.0.4.21"
OUTSIDE = "10.0.4.99"


@contextlib.contextmanager
def network_namespace(prefix):
    """A network namespace of this test run, removed afterwards."""
    name = f"{prefix}-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name])


def tap_device(device, namespace, tap, extra_address):
    """Moves the device's TAP interface into `namespace`, takes a pool
    address with busybox udhcpc and adds `extra_address`, an address of the
    same network that the device never leased."""
    device.wait_for("Listening on port 80", timeout=30)
    wait_until(lambda: any(l.startswith("link up") for l in device.bench("net")), 30, "the USB link")
    host_mac = next(l.split()[1] for l in device.bench("net") if l.startswith("host_mac "))
    wait_until(lambda: host_mac in subprocess.run(["ip", "link", "show", tap], capture_output=True, text=True).stdout,
               30, "the TAP interface's address")
    subprocess.run(["ip", "link", "set", tap, "netns", namespace], check=True)
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", tap, "up"]):
        assert ns(namespace, *command).returncode == 0
    script = os.path.join(device.state_dir, "udhcpc.script")
    with open(script, "w") as f:
        f.write('#!/bin/sh\n[ "$1" = bound ] || exit 0\nip addr add "$ip/$mask" dev "$interface"\n')
    os.chmod(script, 0o755)
    out = ns(namespace, "udhcpc", "-i", tap, "-f", "-q", "-n", "-t", "10", "-T", "1", "-s", script, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert ns(namespace, "ip", "addr", "add", f"{extra_address}/24", "dev", tap).returncode == 0
