"""The forwarded ports of the USB computer across resets: chosen once for
the state folder, and every forwarded connection ends with the image that
had it."""
import re
import socket
import time

from device import load_factor, wait_until
from web_helpers import forwarded_port, web_ports

VERSION = b"GET /api/version HTTP/1.1\r\n\r\n"


def printed_ports(device):
    """{device port: host port} as the forwards were printed, each print."""
    printed = []
    for line in device.log:
        m = re.match(r"usb-net: 127\.0\.0\.1:(\d+) \(tcp\) forwards to the device's port (\d+)$", line)
        if m:
            printed.append((int(m.group(2)), int(m.group(1))))
    return printed


def ended_within(sock, seconds):
    """Whether the peer ends the connection (end of file or a reset) within
    `seconds`; bytes still on their way are read past."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except ConnectionResetError:
            return True
        except TimeoutError:
            return False
    return False


def answers(port):
    """Whether the web server answers a keep-alive client on `port`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5 * load_factor()) as client:
            client.sendall(VERSION)
            return client.recv(65536).startswith(b"HTTP/1.1 200 OK")
    except OSError:
        return False


def test_a_fresh_folder_prints_the_ports_once_and_a_reset_keeps_them(device_factory):
    d = device_factory()
    d.start()
    # A fresh state folder resets once on its first boot, before its
    # services start: the ports the first image printed are those that work.
    http, shell = web_ports(d)
    assert sorted(printed_ports(d)) == sorted([(80, http), (23, shell), (5001, forwarded_port(d, 5001))])

    d.bench("reset")
    d.wait_for_count("Listening on port 80", 2, timeout=30)
    assert (forwarded_port(d, 80), forwarded_port(d, 23)) == (http, shell)
    wait_until(lambda: answers(http), 30, "the web server on the same port after the reset")
    assert len(printed_ports(d)) == 3


def test_a_reset_ends_every_forwarded_connection_and_the_port_takes_new_ones(device_factory):
    d = device_factory()
    d.start()
    http, shell = web_ports(d)
    keep_alive = socket.create_connection(("127.0.0.1", http), timeout=10 * load_factor())
    keep_alive.sendall(VERSION)
    assert keep_alive.recv(65536).startswith(b"HTTP/1.1 200 OK")
    console = socket.create_connection(("127.0.0.1", shell), timeout=10 * load_factor())
    assert console.recv(65536)  # the banner
    try:
        d.bench("reset")
        assert ended_within(keep_alive, 1.0 * load_factor()), "the HTTP connection outlived the reset"
        assert ended_within(console, 1.0 * load_factor()), "the shell connection outlived the reset"
    finally:
        keep_alive.close()
        console.close()

    d.wait_for_count("Listening on port 80", 2, timeout=30)
    wait_until(lambda: answers(http), 30, "a keep-alive client on the same port after the reset")
    with socket.create_connection(("127.0.0.1", shell), timeout=10 * load_factor()) as console:
        wait_until(lambda: console.recv(65536), 10, "the shell's banner after the reset")
