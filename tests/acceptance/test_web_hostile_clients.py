"""The HTTP server under clients that misbehave: connections that send
nothing or stop half-way, hundreds of idle connections at once, bodies that
are not JSON, WebSocket frames without a mask, names the card refuses."""
import base64
import json
import os
import socket
import threading
import time

import pytest
import requests

from device import Device, load_factor, wait_until
from web_helpers import start_web_device, web_device

VERSION = b"GET /api/version HTTP/1.1\r\n\r\n"


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    with web_device(tmp_path_factory, "hostile") as (d, http, _):
        yield d, http


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10 * load_factor())


def answered(port, timeout):
    """Whether a new client gets its answer within `timeout` seconds."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(VERSION)
            return s.recv(65536).startswith(b"HTTP/1.1 200 OK")
    except OSError:
        return False


def seconds_until_closed(sock, begun, limit, trickle=None):
    """Host seconds from `begun` until the device ends the connection (end
    of file or a reset), at most `limit`; `trickle` bytes go out one a
    second meanwhile."""
    sock.settimeout(1.0)
    pending = list(trickle or b"")
    while time.monotonic() - begun < limit:
        try:
            if pending:
                sock.sendall(bytes([pending.pop(0)]))
            if not sock.recv(65536):
                return time.monotonic() - begun
        except TimeoutError:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return time.monotonic() - begun
    return None


def test_connections_that_stay_silent_are_closed_after_their_limit(tmp_path):
    d = Device(tmp_path / "device")
    try:
        http, _ = start_web_device(d)
        cases = {}  # name: (connection, when its limit began, the limit in seconds, bytes sent meanwhile)

        def opened(name, limit, first=b"", trickle=None):
            s = connect(http)
            s.sendall(first)
            cases[name] = (s, time.monotonic(), limit, trickle)

        opened("silent", 10)
        opened("head that trickles", 10, b"GET /api/version HTTP/1.1\r\n", b"Host: device\r\nX-Slow: " + b"z" * 40)
        opened("body that stops", 30, b"POST /api/name HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"name\":")
        opened("upload that stops", 30,
               b"POST /api/storage/write?path=/ext/cut.bin HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + b"x" * 100)
        kept_alive = connect(http)
        kept_alive.sendall(VERSION)
        assert kept_alive.recv(65536).startswith(b"HTTP/1.1 200 OK")
        cases["kept alive"] = (kept_alive, time.monotonic(), 30, None)
        # Device time never runs ahead of the host's: a limit is never cut
        # short, and is late at most by a poll of the server and the load.
        slack = 3 * load_factor()
        closed = {}
        threads = [threading.Thread(target=lambda name=name, c=c: closed.__setitem__(
                       name, seconds_until_closed(c[0], c[1], c[2] + slack + 10, c[3])))
                   for name, c in cases.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name, (_, _, limit, _) in cases.items():
            assert closed[name] is not None, f"{name}: still open after {limit + slack + 10:.0f} s"
            assert limit - 0.5 <= closed[name] <= limit + slack, f"{name}: closed after {closed[name]:.1f} s"
        # The cut upload left nothing behind.
        r = requests.get(f"http://127.0.0.1:{http}/api/storage/read", params={"path": "/ext/cut.bin"})
        assert r.status_code == 400
        assert answered(http, 5 * load_factor())
    finally:
        d.stop()


def test_a_new_client_is_answered_while_hundreds_of_idle_connections_are_held(tmp_path):
    d = Device(tmp_path / "device")
    idle = []
    try:
        http, _ = start_web_device(d)
        for _ in range(500):
            idle.append(connect(http))
        # The device takes the idle ones in turn, each new one in the place
        # of the one silent longest; then every newcomer is answered at once.
        wait_until(lambda: answered(http, 2 * load_factor()), 60, "the first answer beside 500 idle connections")
        for _ in range(5):
            assert answered(http, 1.0 * load_factor())
        assert not [line for line in d.log if "accept failed" in line]
    finally:
        for s in idle:
            s.close()
        d.stop()


def test_a_name_that_is_not_valid_json_is_refused_and_changes_nothing(web):
    d, http = web
    base = f"http://127.0.0.1:{http}/api/name"
    before = requests.get(base).json()
    for body in (b'{"name":"Desk\x00 7"}', b'{"name":"Desk\\u0000 7"}', b'{"name":"two\nlines"}',
                 b'{"name":"Desk 7"} trailing', b'{"name":"Desk 7"'):
        r = requests.post(base, data=body)
        assert (r.status_code, r.json()) == (400, {"error": "Bad Request"}), body
        assert requests.get(base).json() == before
    assert requests.post(base, data=b'{"name":"Desk 7"}').json() == {"result": "OK"}
    assert requests.get(base).json() == {"name": "Desk 7"}


def websocket(port, path):
    s = connect(port)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: device\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def frame(payload, masked):
    if not masked:
        return bytes([0x81, len(payload)]) + payload
    mask = os.urandom(4)
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def test_an_unmasked_websocket_frame_is_a_protocol_error(web):
    _, http = web
    for path in ("/api/input", "/api/screen/ws"):
        s = websocket(http, path)
        try:
            # A masked frame is taken and the socket stays.
            s.sendall(frame(b'{"display":0}' if "screen" in path else b'{"ok":0}', masked=True))
            s.settimeout(0.5)
            try:
                while s.recv(65536):
                    pass
                raise AssertionError(f"{path}: closed after a masked frame")
            except TimeoutError:
                pass
            s.sendall(frame(b'{"ok":1}', masked=False))
            s.settimeout(10 * load_factor())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            # The last frame is the server's Close with status 1002; then the connection ends.
            assert data.endswith(b"\x88\x02\x03\xea"), (path, data[-16:])
        finally:
            s.close()


REFUSED = ["/ext/./hh", "/ext/al/./a.txt", "/ext/al/a.txt/.", "/ext/.", "/ext/\udcff\udcfe", "/ext/a:b",
           "/ext/a*b", "/ext/a?b", '/ext/a"b', "/ext/a<b", "/ext/a>b", "/ext/a|b"]


def path_param(path):
    return path.encode("utf-8", "surrogateescape")


def test_names_the_card_refuses_are_the_clients_error_on_every_route(web):
    _, http = web
    base = f"http://127.0.0.1:{http}/api/storage"
    assert requests.post(base + "/mkdir", params={"path": "/ext/al"}).status_code in (200, 400)
    assert requests.post(base + "/write", params={"path": "/ext/al/a.txt"}, data=b"kept").status_code == 200

    def listing(path):
        return json.loads(requests.get(base + "/list", params={"path": path}).content)["list"]

    before = (listing("/ext"), listing("/ext/al"))
    bad = (400, {"error": "Bad Request"})
    for path in REFUSED:
        params = {"path": path_param(path)}
        r = requests.post(base + "/write", params=params, data=b"never")
        assert (r.status_code, r.json()) == bad, path
        for method, route in (("GET", "read"), ("GET", "list"), ("POST", "mkdir"), ("DELETE", "remove")):
            r = requests.request(method, f"{base}/{route}", params=params)
            assert r.status_code == 400, (route, path)
    # Nothing was written, made or removed.
    assert (listing("/ext"), listing("/ext/al")) == before
    assert requests.get(base + "/read", params={"path": "/ext/al/a.txt"}).content == b"kept"
