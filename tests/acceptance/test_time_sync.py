"""Time synchronisation against Debian's chrony, serving NTP from the
computer's side of the USB network.

By default the computer is the user-mode network: chronyd serves on a port of
the host's 127.0.0.1, and the computer relays what the device sends to its
own UDP port 123 there (--usb-host-udp 123:PORT). With root, chronyd runs
inside the network namespace of a TAP computer instead. The device's
"server_address" setting points at the computer; the settings file on the
card shortens the boot delay to its least, 60 s.

The retry after a failure comes 300 s later at the least, so the test that
waits for it runs only with KIVO_LONG_TESTS=1.
"""
import calendar
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time

import pytest

from device import BUILD
from test_usb_network import bound_namespace, namespace, needs_root, ns, tap_device  # noqa: F401 (fixtures)

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
SETTINGS_FILE = "/ext/apps_data/sntp/settings.json"
HOUR_MS = 3_600_000
BOOT_DELAY_S = 60
RETRY_S = 300

needs_chrony = pytest.mark.skipif(shutil.which("chronyd") is None and not os.path.exists("/usr/sbin/chronyd"),
                                  reason="chrony is not installed")
long_test = pytest.mark.skipif(os.environ.get("KIVO_LONG_TESTS") != "1",
                               reason="waits the 300 s retry interval; set KIVO_LONG_TESTS=1")


def chronyd_path():
    return shutil.which("chronyd") or "/usr/sbin/chronyd"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ntp_answers(address, port):
    """True when an NTP server answers a client request at address:port."""
    request = bytearray(48)
    request[0] = (4 << 3) | 3
    request[40:48] = struct.pack("!II", int(time.time()) + 2208988800, 0)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        try:
            s.sendto(request, (address, port))
            reply = s.recv(128)
        except OSError:
            return False
    return len(reply) >= 48 and reply[0] & 7 == 4 and reply[1] != 0


class Chrony:
    """chronyd as an NTP server with its own configuration and state in a
    folder of the test (never the system's), not touching the host clock."""

    def __init__(self, folder, address, port, netns=None):
        self.folder, self.address, self.port, self.netns = str(folder), address, port, netns
        os.makedirs(self.folder, exist_ok=True)
        self.config = os.path.join(self.folder, "chrony.conf")
        with open(self.config, "w") as f:
            f.write(f"port {port}\nbindaddress {address}\nallow {address}/24\nlocal stratum 8\ncmdport 0\nbindcmdaddress /\n"
                    f"driftfile {self.folder}/drift\npidfile {self.folder}/chronyd.pid\n")
        self.proc = None

    def start(self):
        command = [chronyd_path(), "-d", "-x", "-f", self.config]
        command += ["-u", "root"] if os.geteuid() == 0 else ["-U"]
        if self.netns:
            command = ["ip", "netns", "exec", self.netns, *command]
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=open(self.folder + "/log", "w"))
        return self

    def wait_answering(self, probe, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError("chronyd ended: " + open(self.folder + "/log").read())
            if probe():
                return
            time.sleep(0.1)
        raise AssertionError("chronyd does not answer: " + open(self.folder + "/log").read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@pytest.fixture
def chrony_factory(tmp_path):
    servers = []

    def make(name, address="127.0.0.1", port=None, netns=None):
        c = Chrony(tmp_path / name, address, port or free_udp_port(), netns)
        servers.append(c)
        return c

    yield make
    for c in servers:
        c.stop()


def card(*args):
    env = dict(os.environ, KIVO_BUILD=BUILD)
    subprocess.run([os.path.join(REPO, "tools", "card"), *args], env=env, check=True, capture_output=True)


def seed_settings(state_dir, server_address, tmp_path):
    """The card of a device about to boot, holding its time-sync settings."""
    os.makedirs(state_dir, exist_ok=True)
    image = os.path.join(state_dir, "card.img")
    card("create", image)
    values = {"is_enabled": True, "server_address": server_address, "timezone_offset": 0,
              "boot_delay": BOOT_DELAY_S, "background_sync_interval": 7200, "retry_sync_interval": RETRY_S}
    seed = tmp_path / (os.path.basename(state_dir) + "-settings.json")
    seed.write_text(json.dumps({"version": 1, "values": values}))
    card("put", image, str(seed), SETTINGS_FILE)


def tick(line):
    """The kernel tick (ms) at the start of a log line."""
    return int(line.split()[0])


def rtc_offset_ms(d):
    return int(next(l for l in d.bench("rtc get") if l.startswith("offset_ms")).split()[1])


def adjustment_seconds(line):
    m = re.search(r"RTC time adjusted by ([+-])(\d+)\.(\d{3}) seconds", line)
    assert m, line
    value = int(m.group(2)) + int(m.group(3)) / 1000
    return -value if m.group(1) == "-" else value


def check_set_back(d, moved_ms):
    """The device's clock, set `moved_ms` away from the host's by the bench, is
    set back by its first synchronisation, no sooner than the boot delay after
    the service started."""
    # The service's first line is "Service starting..."; the simulation's own
    # messages on stderr may split it, but not its tick and tag.
    started = tick(d.wait_for("[SntpSvc] "))
    adjusted = d.wait_for("RTC time adjusted by", timeout=BOOT_DELAY_S + 60)
    assert tick(adjusted) - started >= BOOT_DELAY_S * 1000, adjusted
    assert abs(adjustment_seconds(adjusted) + moved_ms / 1000) < 2.0, adjusted
    exact = next(line for line in reversed(d.log[:d.log.index(adjusted)]) if "Exact UTC time: " in line)
    m = re.search(r"Exact UTC time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}$", exact)
    assert m, exact
    served = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
    assert abs(served - time.time()) < 120, exact  # chrony serves the host's clock
    assert abs(rtc_offset_ms(d)) < 1000
    assert not any("SNTP time update failed" in line for line in d.log), "\n".join(d.log)


@needs_chrony
@pytest.mark.slow
def test_a_moved_clock_is_set_back_and_a_stopped_server_fails(device_factory, chrony_factory, tmp_path):
    # Two devices at once: one whose computer relays to a running chronyd,
    # one whose relay leads to the port of a chronyd that has been stopped.
    server = chrony_factory("chrony").start()
    server.wait_answering(lambda: ntp_answers("127.0.0.1", server.port))
    stopped = chrony_factory("stopped").start()
    stopped.wait_answering(lambda: ntp_answers("127.0.0.1", stopped.port))
    stopped.stop()
    silent_port = stopped.port
    assert not ntp_answers("127.0.0.1", silent_port)

    good = device_factory("good", args=("--usb-host-udp", f"123:{server.port}"))
    seed_settings(good.state_dir, "udp://10.0.4.21:123", tmp_path)
    silent = device_factory("silent", args=("--usb-host-udp", f"123:{silent_port}"))
    seed_settings(silent.state_dir, "udp://10.0.4.21:123", tmp_path)
    good.start()
    silent.start()
    for d in (good, silent):
        d.wait_for("Startup complete")
    good.bench(f"rtc offset {HOUR_MS}")
    silent.bench(f"rtc offset {-HOUR_MS}")

    check_set_back(good, HOUR_MS)
    assert any(f"host udp 123 -> 127.0.0.1:{server.port}" in line and "datagrams_in 1" in line
               for line in good.bench("net")), good.bench("net")

    # The library gives up on the stopped server after a few seconds.
    silent.wait_for("SNTP time update failed", timeout=BOOT_DELAY_S + 60)
    assert any("[SntpTimeUpdate] \x1b[0mSNTP time update timeout" in line for line in silent.log), \
        "\n".join(silent.log)
    assert not any("RTC time adjusted by" in line for line in silent.log)
    assert abs(rtc_offset_ms(silent) + HOUR_MS) < 1000  # untouched
    assert any(re.search(r"host udp 123 -> 127\.0\.0\.1:\d+ datagrams_out [1-9]", line)
               for line in silent.bench("net")), silent.bench("net")


@needs_chrony
@long_test
def test_a_failed_synchronisation_is_retried_after_the_retry_interval(device_factory, chrony_factory, tmp_path):
    port = free_udp_port()
    d = device_factory(args=("--usb-host-udp", f"123:{port}"))
    seed_settings(d.state_dir, "udp://10.0.4.21:123", tmp_path)
    d.start()
    d.wait_for("Startup complete")
    d.bench(f"rtc offset {-HOUR_MS}")
    failed = d.wait_for("SNTP time update failed", timeout=BOOT_DELAY_S + 60)

    # The server comes up at the same port; the retry finds it.
    server = chrony_factory("chrony", port=port).start()
    server.wait_answering(lambda: ntp_answers("127.0.0.1", port))
    adjusted = d.wait_for("RTC time adjusted by", timeout=RETRY_S + 60, scale=False)
    assert RETRY_S * 1000 <= tick(adjusted) - tick(failed) < (RETRY_S + 60) * 1000, adjusted
    assert abs(adjustment_seconds(adjusted) - HOUR_MS / 1000) < 2.0, adjusted
    assert abs(rtc_offset_ms(d)) < 1000


@pytest.fixture
def sntp_card(tmp_path):
    """The card of the TAP device (state folder "device"), made before the
    tap_device fixture boots it: its time server is the computer in the
    namespace."""
    seed_settings(str(tmp_path / "device"), "udp://10.0.4.21:123", tmp_path)


@needs_root
@needs_chrony
@pytest.mark.slow
def test_chrony_in_the_namespace_sets_back_a_moved_clock(sntp_card, tap_device, namespace, chrony_factory,
                                                          tmp_path):
    d, _ = bound_namespace(tap_device, namespace, tmp_path)
    d.bench(f"rtc offset {-HOUR_MS}")
    server = chrony_factory("chrony", address="10.0.4.21", port=123, netns=namespace).start()
    probe = ("import socket, struct, time\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.5)\n"
             "r = bytearray(48); r[0] = 35; r[40:48] = struct.pack('!II', int(time.time()) + 2208988800, 0)\n"
             "s.sendto(r, ('10.0.4.21', 123)); print(len(s.recv(128)))\n")
    server.wait_answering(lambda: ns(namespace, "/usr/bin/python3", "-c", probe, timeout=10).returncode == 0)
    check_set_back(d, -HOUR_MS)
