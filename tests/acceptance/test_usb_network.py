"""The USB network as a computer meets it: a DHCP address, the device's name
over mDNS with its HTTP service, iperf on port 5001.

By default the computer is the user-mode network, whose forwarded ports on
127.0.0.1 reach the device. With root, the computer is a TAP interface that
the test moves into a network namespace of its own, where Debian's own
clients (busybox udhcpc, dig, python3-zeroconf, iperf 2) talk to the device.
"""
import csv
import io
import os
import shutil
import socket
import subprocess

import pytest

from device import wait_until
from web_helpers import forwarded_port

HAVE_ROOT = os.geteuid() == 0 and shutil.which("ip") is not None
needs_root = pytest.mark.skipif(not HAVE_ROOT, reason="TAP interfaces and network namespaces need root")


def net_status(device):
    return device.bench("net")


def iperf_bytes(args, timeout=60):
    """Runs an iperf 2 client with CSV output; the bytes it moved."""
    out = subprocess.run(["iperf", *args, "-y", "C"], capture_output=True, text=True, timeout=timeout)
    rows = [r for r in csv.reader(io.StringIO(out.stdout)) if len(r) >= 9]
    assert rows, f"iperf gave no report: {out.stdout}{out.stderr}"
    return int(rows[-1][7])


def test_default_computer_gets_a_lease_and_reaches_iperf_through_127_0_0_1(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    wait_until(lambda: any(l.startswith("computer 10.0.4.21 ") for l in net_status(d)), 30, "the computer's lease")
    status = net_status(d)
    assert "computer 10.0.4.21 netmask 255.255.255.0 lease 86400 s domain usb" in status
    assert any(l.startswith("device 10.0.4.20 ") for l in status)
    assert any(l.startswith("link up high-speed") for l in status)

    moved = iperf_bytes(["-c", "127.0.0.1", "-p", str(forwarded_port(d, 5001)), "-t", "2"])
    assert moved > 100_000

    ping = d.bench("net ping 3")
    assert ping[-1].startswith("3 sent, 3 received"), ping


def test_a_forward_to_a_port_the_host_holds_is_shown_failed(device_factory):
    # Listed as a forward, the port would lead a client to whatever holds it.
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        d = device_factory(args=("--usb-forward", f"{port}:80", "--usb-forward", "0:23")).start()
        d.wait_for("Startup complete")
        wait_until(lambda: any(l.endswith(" failed") for l in net_status(d)), 30, "the forwards made")
        status = net_status(d)
        assert f"forward tcp 127.0.0.1:{port} -> 80 failed" in status, status
        with pytest.raises(AssertionError):
            forwarded_port(d, 80)
        # The other forward stands: the shell greets through it.
        with socket.create_connection(("127.0.0.1", forwarded_port(d, 23)), timeout=30) as shell:
            shell.settimeout(30)
            assert shell.recv(64)


def ns(namespace, *command, **kwargs):
    return subprocess.run(["ip", "netns", "exec", namespace, *command], capture_output=True, text=True, **kwargs)


@pytest.fixture
def namespace():
    name = f"kivo-usb-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    yield name
    subprocess.run(["ip", "netns", "del", name])


@pytest.fixture
def tap_device(device_factory, namespace):
    """A device whose computer is a TAP interface, moved into the namespace
    with the hardware address the device named for it."""
    tap = f"kvt{os.getpid() % 100000}"
    d = device_factory(args=("--usb-net", f"tap:{tap}")).start()
    d.wait_for("Startup complete")
    wait_until(lambda: any(l.startswith("link up") for l in net_status(d)), 30, "the USB link")
    host_mac = next(l.split()[1] for l in net_status(d) if l.startswith("host_mac "))
    wait_until(lambda: host_mac in subprocess.run(["ip", "link", "show", tap], capture_output=True, text=True).stdout,
               30, "the TAP interface's address")
    subprocess.run(["ip", "link", "set", tap, "netns", namespace], check=True)
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", tap, "up"]):
        assert ns(namespace, *command).returncode == 0
    return d, tap


@needs_root
def test_udhcpc_gets_a_pool_address_with_its_lease_and_options(tap_device, namespace, tmp_path):
    d, tap = tap_device
    record = tmp_path / "lease.env"
    script = tmp_path / "udhcpc.script"
    script.write_text('#!/bin/sh\n[ "$1" = bound ] || exit 0\nenv > "$LEASE_RECORD"\n'
                      'ip addr add "$ip/$mask" dev "$interface"\n')
    script.chmod(0o755)
    out = ns(namespace, "udhcpc", "-i", tap, "-f", "-q", "-n", "-t", "10", "-T", "1", "-s", str(script),
             env=dict(os.environ, LEASE_RECORD=str(record)), timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    lease = dict(line.split("=", 1) for line in record.read_text().splitlines() if "=" in line)
    assert lease["ip"] == "10.0.4.21"
    assert lease["subnet"] == "255.255.255.0"
    assert lease["serverid"] == "10.0.4.20"
    assert lease["lease"] == "86400"
    assert lease["domain"] == "usb"
    assert "router" not in lease and "dns" not in lease


def bound_namespace(tap_device, namespace, tmp_path):
    d, tap = tap_device
    script = tmp_path / "udhcpc.script"
    script.write_text('#!/bin/sh\n[ "$1" = bound ] || exit 0\nip addr add "$ip/$mask" dev "$interface"\n')
    script.chmod(0o755)
    out = ns(namespace, "udhcpc", "-i", tap, "-f", "-q", "-n", "-t", "10", "-T", "1", "-s", str(script), timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    return d, tap


@needs_root
def test_dig_and_zeroconf_find_the_name_and_the_http_service(tap_device, namespace, tmp_path):
    d, tap = bound_namespace(tap_device, namespace, tmp_path)
    # mDNS answers once the responder has probed its name: retry a while.
    def dig(*query):
        out = ns(namespace, "dig", "-p", "5353", "@10.0.4.20", *query, "+short", "+time=1", "+tries=1", timeout=10)
        return out.stdout.strip()
    wait_until(lambda: dig("kivobox.local") == "10.0.4.20", 30, "an mDNS answer for kivobox.local")
    assert dig("_http._tcp.local", "PTR") == "httpd._http._tcp.local."
    srv = dig("httpd._http._tcp.local", "SRV").split()
    assert srv[2:] == ["80", "kivobox.local."], srv
    assert dig("httpd._http._tcp.local", "TXT") == '"path=/"'

    # A multicast client: python3-zeroconf browses from the computer's address.
    assert ns(namespace, "ip", "route", "add", "224.0.0.0/4", "dev", tap).returncode == 0
    program = (
        "from zeroconf import Zeroconf, IPVersion\n"
        "zc = Zeroconf(interfaces=['10.0.4.21'], ip_version=IPVersion.V4Only)\n"
        "info = zc.get_service_info('_http._tcp.local.', 'httpd._http._tcp.local.', timeout=10000)\n"
        "print(info.port, info.server, info.parsed_addresses(), info.properties)\n"
        "zc.close()\n")
    out = ns(namespace, "/usr/bin/python3", "-c", program, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "80 kivobox.local. ['10.0.4.20'] {b'path': b'/'}", out.stdout


@needs_root
def test_iperf_in_the_namespace_reaches_port_5001(tap_device, namespace, tmp_path):
    d, tap = bound_namespace(tap_device, namespace, tmp_path)
    out = ns(namespace, "iperf", "-c", "10.0.4.20", "-p", "5001", "-t", "2", "-y", "C", timeout=60)
    rows = [r for r in csv.reader(io.StringIO(out.stdout)) if len(r) >= 9]
    assert rows, out.stdout + out.stderr
    assert int(rows[-1][7]) > 100_000
