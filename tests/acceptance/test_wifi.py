"""Wi-Fi on a running device against the co-processor simulator's access
points: the network stored on the card is joined at boot and leased by the
simulated network, HTTP (curl) and the shell (socat) answer through the
Wi-Fi forwards as a peer outside the USB pool, a network whose access point
was off at boot is joined after a reset once it is back, and USB HTTP and
keys keep their pace while Wi-Fi waits for an address.

With root, the network behind Wi-Fi is a TAP interface moved into a network
namespace, where busybox udhcpd leases the device its address and ping and
iperf 2 reach it."""
import csv
import io
import json
import os
import re
import subprocess
import time

import pytest

from device import BUILD, load_factor, wait_until
from test_tcp_shell import BANNER_END, PROMPT, Socat
from web_helpers import HAVE_ROOT, forwarded_port, network_namespace, ns, raw_http

needs_root = pytest.mark.skipif(not HAVE_ROOT, reason="TAP interfaces and network namespaces need root")

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
SETTINGS = "/ext/apps_data/wifi/settings.json"
PASSPHRASE = "correct-horse-42"


def card(*args):
    env = dict(os.environ, KIVO_BUILD=BUILD)
    return subprocess.run([os.path.join(REPO, "tools", "card"), *args], env=env, check=True, capture_output=True)


def settings_json(ssid="HomeNet", passphrase=PASSPHRASE, security="WPA2", management="dhcp", address="0.0.0.0"):
    return json.dumps({"version": 1, "values": {
        "credentials": {"ssid": ssid, "passphrase": passphrase, "security": security},
        "ip_config": {"management": management, "type": "v4",
                      "ipv4": {"address": address, "mask": "255.255.255.0", "gateway": "10.0.5.2"}}}})


def seeded_device(device_factory, tmp_path, access_points, settings=None, args=()):
    """A device whose card holds a stored network and whose simulator starts
    with the given access-point table lines."""
    d = device_factory(args=args)
    image = os.path.join(d.state_dir, "card.img")
    card("create", image)
    if settings is not None:
        seed = tmp_path / "wifi-settings.json"
        seed.write_text(settings)
        card("put", image, str(seed), SETTINGS)
    with open(os.path.join(d.state_dir, "wifi-access-points.txt"), "w") as f:
        f.write("".join(line + "\n" for line in access_points))
    return d


def wifi_port(device, device_port):
    for line in device.bench("net"):
        m = re.match(rf"wifi forward tcp 127\.0\.0\.1:(\d+) -> {device_port}$", line)
        if m:
            return int(m.group(1))
    raise AssertionError(f"no Wi-Fi forward to port {device_port}")


def curl(url, *args):
    out = subprocess.run(["curl", "-s", "-m", str(int(20 * load_factor())), "-w", "\n%{http_code}", *args, url],
                         capture_output=True, text=True, timeout=60 * load_factor())
    body, _, code = out.stdout.rpartition("\n")
    return int(code or 0), body.strip()


def read_settings(d, tmp_path):
    out = tmp_path / "read-back.json"
    card("get", os.path.join(d.state_dir, "card.img"), SETTINGS, str(out))
    return json.loads(out.read_text())["values"]


HOME = f"HomeNet wpa2 {PASSPHRASE} -52 11 02:aa:00:00:00:01 on"


def test_the_stored_network_is_joined_at_boot_and_serves_http_and_the_shell_as_an_outside_peer(device_factory,
                                                                                              tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME], settings_json()).start()
    d.wait_for('Connecting to "HomeNet"', timeout=30)
    d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
    assert not any(PASSPHRASE in line for line in d.log)
    status = d.bench("net")
    assert "wifi network 10.0.5.0/24 gateway 10.0.5.2 dns 10.0.5.3 device 10.0.5.15 mtu 1005" in status
    assert "wifi associated yes" in status
    http, shell = wifi_port(d, 80), wifi_port(d, 23)
    assert d.coprocessor("wifi ping 3")[-1].startswith("3 sent, 3 received"), "echo from the gateway"

    # curl through the Wi-Fi forward: the device sees the network's gateway,
    # not a USB pool address, so the access mode applies.
    assert curl(f"http://127.0.0.1:{http}/api/version") == (200, '{"api_semver":"4.1.0"}')
    usb = forwarded_port(d, 80)
    assert curl(f"http://127.0.0.1:{usb}/api/access?mode=enabled", "-X", "POST")[0] == 200
    assert curl(f"http://127.0.0.1:{http}/api/status")[0] == 200
    assert curl(f"http://127.0.0.1:{usb}/api/access?mode=disabled", "-X", "POST")[0] == 200
    assert curl(f"http://127.0.0.1:{http}/api/status")[0] == 403
    assert curl(f"http://127.0.0.1:{usb}/api/status")[0] == 200
    c = Socat("socat", "-", f"TCP:127.0.0.1:{shell}")
    try:
        assert c.wait_closed() == b"Forbidden\r\n"
    finally:
        c.close()
    assert curl(f"http://127.0.0.1:{usb}/api/access?mode=enabled", "-X", "POST")[0] == 200
    c = Socat("socat", "-", f"TCP:127.0.0.1:{shell}")
    try:
        at = c.read_until(BANNER_END)
        at = c.read_until(PROMPT, start=at)
        c.send(b"help\r\n")
        c.read_until(b"Available commands:", start=at)
    finally:
        c.close()

    # The settings file holds the passphrase in the clear: no route reads it.
    assert curl(f"http://127.0.0.1:{usb}/api/storage/read?path={SETTINGS}")[0] == 403
    trace = open(os.path.join(d.state_dir, "coprocessor-trace.log"), errors="replace").read()
    assert "Connect ssid \"HomeNet\"" in trace and PASSPHRASE.encode().hex(" ")[:20] not in trace
    assert not any(PASSPHRASE in line for line in d.coprocessor("wifi ap"))
    d.stop()
    stored = read_settings(d, tmp_path)["credentials"]
    assert stored["ssid"] == "HomeNet" and stored["security"] == "wpa2"


def test_an_access_point_off_at_boot_keeps_the_network_which_a_reset_joins_once_it_is_back(device_factory,
                                                                                           tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME.replace(" on", " off")], settings_json()).start()
    d.wait_for("Request type: 2 failed with status: 6", timeout=60)
    assert d.count("Connection success") == 0
    d.coprocessor("wifi ap on HomeNet")
    mark = len(d.log)
    d.bench("reset")
    end = time.monotonic() + 60 * load_factor()
    while not any("IPv4 address:\t10.0.5.15" in line for line in d.log[mark:]):
        d.check_running("the connection after the reset")
        assert time.monotonic() < end, "no connection after the reset:\n" + "\n".join(d.log[-60:])
        time.sleep(0.05)
    assert curl(f"http://127.0.0.1:{wifi_port(d, 80)}/api/version")[0] == 200


def test_a_static_configuration_comes_up_without_dhcp(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, ["Office open - -60 1 02:aa:00:00:00:02 on"],
                      settings_json("Office", "", "open", "static", "10.0.5.15")).start()
    d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
    assert d.count("Waiting for IP configuration") == 0
    assert curl(f"http://127.0.0.1:{wifi_port(d, 80)}/api/version")[0] == 200


@pytest.mark.serial
def test_usb_http_and_keys_keep_their_pace_while_wifi_waits_for_an_address(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME], settings_json()).start()
    d.wait_for("Startup complete")
    d.bench("state flag debug 1")  # the input service logs each key
    mark = len(d.log)
    d.bench("reset")
    end = time.monotonic() + 60 * load_factor()
    while not any("IPv4 address:\t10.0.5.15" in line for line in d.log[mark:]):
        d.check_running("the connection after the reset")
        assert time.monotonic() < end, "no connection:\n" + "\n".join(d.log[-60:])
        time.sleep(0.05)
    usb = forwarded_port(d, 80)
    waits = d.count("Waiting for IP configuration")
    successes = d.count("Connection success")
    d.coprocessor("wifi fault dhcp silent")
    d.coprocessor("wifi drop 50")
    d.wait_for_count("Waiting for IP configuration", waits + 1, timeout=30)
    d.coprocessor("wifi report connected 5")  # more than the response queue holds
    for _ in range(3):
        start = time.monotonic()
        reply = raw_http(usb, b"GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n", timeout=5)
        assert b'{"api_semver":"4.1.0"}' in reply
        assert time.monotonic() - start < 2 * load_factor()
        presses = d.count("InputKeyOk InputTypePress")
        start = time.monotonic()
        d.bench("key press ok")
        d.bench("key release ok")
        d.wait_for_count("InputKeyOk InputTypePress", presses + 1, timeout=2)
        assert time.monotonic() - start < 2 * load_factor()
    assert d.count("Connection success") == successes  # the wait has not ended
    d.coprocessor("wifi fault dhcp none")
    d.wait_for_count("Connection success", successes + 1, timeout=60)
    assert d.count("Failed to receive IP configuration") == 0


# The network behind Wi-Fi in a namespace (root) ------------------------------

def iperf_rows(out):
    rows = [r for r in csv.reader(io.StringIO(out.stdout)) if len(r) >= 9]
    assert rows, out.stdout + out.stderr
    return rows


@needs_root
def test_udhcpd_in_a_namespace_leases_the_address_and_ping_and_iperf_reach_the_device(device_factory, tmp_path):
    tap = f"kvw{os.getpid() % 100000}"
    with network_namespace("kivo-wifi") as namespace:
        d = seeded_device(device_factory, tmp_path, [HOME], settings_json(), args=("--wifi-net", f"tap:{tap}"))
        d.start()
        # The simulator makes the TAP interface; a first boot resets once it has set its option
        # bytes, and the simulator of that first run takes its interface with it. The one to move
        # is that of the run that completes its start-up.
        d.wait_for("Startup complete", timeout=30)
        wait_until(lambda: subprocess.run(["ip", "link", "show", tap], capture_output=True).returncode == 0, 30,
                   "the TAP interface")
        subprocess.run(["ip", "link", "set", tap, "netns", namespace], check=True)
        for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", tap, "up"],
                        ["ip", "addr", "add", "10.0.6.1/24", "dev", tap]):
            assert ns(namespace, *command).returncode == 0
        conf = tmp_path / "udhcpd.conf"
        leases = tmp_path / "udhcpd.leases"
        leases.write_text("")
        conf.write_text(f"start 10.0.6.50\nend 10.0.6.60\ninterface {tap}\nlease_file {leases}\n"
                        "option subnet 255.255.255.0\noption router 10.0.6.1\noption lease 600\n")
        server = subprocess.Popen(["ip", "netns", "exec", namespace, "busybox", "udhcpd", "-f", str(conf)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            d.wait_for("IPv4 address:\t10.0.6.50", timeout=90)
            # A reply may wait for as long as a loaded host holds the device and the simulator up.
            reply_wait = str(round(5 * load_factor()))
            out = ns(namespace, "ping", "-c", "3", "-W", reply_wait, "10.0.6.50", timeout=60 * load_factor())
            assert out.returncode == 0 and " 0% packet loss" in out.stdout, out.stdout + out.stderr
            out = ns(namespace, "ping", "-c", "2", "-s", "977", "-M", "do", "-W", reply_wait, "10.0.6.50",
                     timeout=60 * load_factor())
            assert out.returncode == 0, out.stdout + out.stderr  # a full 1005-byte datagram
            out = ns(namespace, "iperf", "-c", "10.0.6.50", "-p", "5001", "-t", "2", "-y", "C", timeout=60)
            assert int(iperf_rows(out)[-1][7]) > 50_000
            assert ns(namespace, "curl", "-s", "-m", "20", "http://10.0.6.50/api/version").stdout.strip() == \
                '{"api_semver":"4.1.0"}'
        finally:
            server.terminate()
            server.wait(timeout=10)
            d.stop()
