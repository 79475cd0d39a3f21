"""The command line on TCP port 23 through socat, as a telnet-style client
meets it: the banner and prompt, help, a command, Ctrl+C, two shells at
once, exit, and the access rule it shares with the HTTP API (outside
peers only with root: a second address in a network namespace)."""
import os
import queue
import subprocess
import threading
import time

import pytest

from device import Device, load_factor
from web_helpers import DEVICE, HAVE_ROOT, OUTSIDE, POOL, network_namespace, tap_device, web_device

needs_root = pytest.mark.skipif(not HAVE_ROOT, reason="TAP interfaces and network namespaces need root")

PROMPT = b"\r\n>: "
BANNER_END = b"Run `help` or `?` to list available commands\r\n\r\n\033[0m"


class Socat:
    """socat between a pipe of ours and a TCP connection; every byte the
    device sends is kept."""

    def __init__(self, *command):
        self.proc = subprocess.Popen(list(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.data = b""
        self.closed = threading.Event()
        self._chunks = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                self._chunks.put(None)
                return
            self._chunks.put(chunk)

    def _take(self, deadline):
        try:
            chunk = self._chunks.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            return False
        if chunk is None:
            self.closed.set()
            return False
        self.data += chunk
        return True

    def read_until(self, needle, timeout=30.0, start=0):
        """Waits until `needle` has arrived after offset `start`; returns the
        offset just past it."""
        deadline = time.monotonic() + timeout * load_factor()
        while needle not in self.data[start:]:
            if not self._take(deadline) and (self.closed.is_set() or time.monotonic() >= deadline):
                raise AssertionError(f"{needle!r} not received; got {self.data[-400:]!r}")
        return self.data.index(needle, start) + len(needle)

    def wait_closed(self, timeout=30.0):
        deadline = time.monotonic() + timeout * load_factor()
        while not self.closed.is_set():
            if not self._take(deadline) and time.monotonic() >= deadline:
                raise AssertionError(f"the device kept the connection open; got {self.data[-400:]!r}")
        return self.data

    def send(self, data):
        self.proc.stdin.write(data)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def shell_device(tmp_path_factory):
    with web_device(tmp_path_factory, "shell") as (d, _, shell):
        yield d, shell


def connect(port):
    return Socat("socat", "-", f"TCP:127.0.0.1:{port}")


def test_banner_help_command_and_ctrl_c(shell_device):
    d, port = shell_device
    a = connect(port)
    b = connect(port)
    try:
        for c in (a, b):
            at = c.read_until(BANNER_END)
            c.read_until(PROMPT, start=at)
            assert c.data.startswith(b"\033[38;2;255;130;0m\xe2\x94\x8c")  # the orange box's corner
            assert b"\033[97mWelcome to KIVO Box \033[93mU5\033[97m Command Line Interface!\r\n" in c.data
            assert b"Firmware version: " in c.data
        at = len(a.data)
        a.send(b"help\r\n")
        end = a.read_until(PROMPT, start=at)
        listing = a.data[at:end]
        assert listing.startswith(b"help\r\nAvailable commands:\r\n")
        for name in (b"help", b"exit", b"input", b"loader", b"sl_cli"):
            assert name + b" " in listing, name

        # A command that runs until Ctrl+C, fed from the second shell.
        at = len(a.data)
        a.send(b"input dump\r\n")
        a.read_until(b"Press CTRL+C to stop\r\n", start=at)
        at_b = len(b.data)
        b.send(b"input send InputKeyOk InputTypeShort\r\n")
        b.read_until(PROMPT, start=at_b)
        at = a.read_until(b"key: InputKeyOk type: InputTypeShort\r\n", start=at)
        a.send(b"\x03")
        a.read_until(PROMPT, start=at)
        # The shell takes commands again.
        at = len(a.data)
        a.send(b"nosuch\r\n")
        a.read_until(b"could not find command `nosuch`, try `help`", start=at)
        a.read_until(PROMPT, start=at)

        # exit ends the shell, and the device closes the connection.
        b.send(b"exit\r\n")
        b.wait_closed()
        assert d.running()
    finally:
        a.close()
        b.close()


def test_a_long_output_arrives_whole(shell_device):
    d, port = shell_device
    c = connect(port)
    try:
        at = c.read_until(PROMPT)
        # Many commands typed at once: every answer comes back, in order.
        c.send(b"".join(b"nosuch%d\r\n" % i for i in range(40)))
        for i in range(40):
            at = c.read_until(b"could not find command `nosuch%d`" % i, start=at)
    finally:
        c.close()
    assert d.running()


# Outside peers (root) --------------------------------------------------------

@pytest.fixture
def namespace():
    with network_namespace("kivo-sh") as name:
        yield name


@needs_root
def test_outside_peers_follow_the_access_mode(tmp_path, namespace):
    tap = f"kvs{os.getpid() % 100000}"
    d = Device(tmp_path / "device", ("--usb-net", f"tap:{tap}")).start()

    def shell_from(source):
        return Socat("ip", "netns", "exec", namespace, "socat", "-", f"TCP:{DEVICE}:23,bind={source}")

    def set_access(query):
        out = subprocess.run(["ip", "netns", "exec", namespace, "curl", "-s", "--interface", POOL, "-X", "POST",
                              f"http://{DEVICE}/api/access?{query}"], capture_output=True, text=True,
                             timeout=60 * load_factor())
        assert out.stdout == '{"result":"OK"}\n', out

    try:
        tap_device(d, namespace, tap, OUTSIDE)
        # Disabled: refused before any shell; the pool address gets one.
        c = shell_from(OUTSIDE)
        assert c.wait_closed() == b"Forbidden\r\n"
        c = shell_from(POOL)
        c.read_until(PROMPT)
        c.close()

        set_access("mode=key&key=0123456789")
        for line, admitted in ((b"0123456789\r\n", True), (b"012345678\r\n", False), (b"01234567890\r\n", False),
                               (b"\xff\xfb\x18\xff\xfd\x01" b"0123456789\r\x00", True)):  # telnet options first
            c = shell_from(OUTSIDE)
            c.read_until(b"Access key: ")
            c.send(line)
            if admitted:
                at = c.read_until(BANNER_END)
                c.read_until(PROMPT, start=at)
                at = len(c.data)
                c.send(b"help\r\n")
                c.read_until(b"Available commands:", start=at)
                c.close()
            else:
                assert c.wait_closed() == b"Access key: Forbidden\r\n", line
        assert not any("0123456789" in line for line in d.log)

        set_access("mode=enabled")
        c = shell_from(OUTSIDE)
        c.read_until(PROMPT)
        c.close()
        assert d.running()
    finally:
        d.stop()
