"""The HTTP API on port 80 as a computer on the USB link meets it: the
server's own answers, the API root's access and version rules, the access
settings and their file, and static pages.

By default the computer is the user-mode network, whose peer is a USB pool
address (which the access rule always admits). With root, a TAP interface
in a network namespace carries a second address that the device never
leased, which gets the treatment of any outside peer."""
import json
import os
import socket

import pytest
import requests

from device import Device, wait_until
from web_helpers import (CLOSING_JSON_HEADERS, CORS_HEADERS, DEVICE, HAVE_ROOT, OUTSIDE, POOL, card, expected_reply, network_namespace,
                         ns, raw_http, start_web_device, tap_device, upgrade_status, web_ports)

needs_root = pytest.mark.skipif(not HAVE_ROOT, reason="TAP interfaces and network namespaces need root")

ACCESS_FILE = "/ext/apps_data/web_server/access.json"


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    """One device for the read-mostly tests of this module; each test puts
    back the access mode it changes."""
    d = Device(tmp_path_factory.mktemp("web") / "device")
    http, _ = start_web_device(d)
    # The web server answers before the desktop has started its first
    # application, whose heap the tests' heap comparisons would count.
    d.wait_for("Scene Start entered", timeout=30)
    yield d, f"http://127.0.0.1:{http}", http
    d.stop()


def get_raw(port, target, headers=b""):
    return raw_http(port, b"GET " + target + b" HTTP/1.1\r\nHost: kivobox.local\r\n" + headers +
                    b"Connection: close\r\n\r\n")


def test_server_and_root_answers_are_exact(web):
    d, base, port = web
    assert get_raw(port, b"/api/version") == expected_reply(b"200 OK", b'{"api_semver":"4.1.0"}\n')
    assert get_raw(port, b"/api/access") == expected_reply(b"200 OK", b'{"mode":"disabled","key_valid":false}\n')
    # OPTIONS on any API path: the three CORS lines and nothing else.
    for target in (b"/api/storage/list", b"/api/version", b"/api/kivo/snapshot"):
        answer = raw_http(port, b"OPTIONS " + target + b" HTTP/1.1\r\nConnection: close\r\n\r\n")
        assert answer == expected_reply(b"200 OK", b"", CORS_HEADERS), answer
    bad = expected_reply(b"400 Bad Request", b'{"error":"Bad Request"}\n')
    # No row takes these: outside "/api", a head-stage-only path, the access
    # route's other methods, a family not built yet, paths behind a route.
    for method, target in ((b"POST", b"/nothing"), (b"POST", b"/api/update/x"), (b"PUT", b"/api/access"),
                           (b"DELETE", b"/api/access"), (b"PUT", b"/api/kivo/snapshot/x"), (b"POST", b"/api/versionx")):
        answer = raw_http(port, method + b" " + target + b" HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        assert answer == bad, (method, target, answer)
    # A GET that no API row takes reaches the static folder, which has no
    # such file.
    for target in (b"/nothing", b"/api/status/foo", b"/apix", b"/api/name/x", b"/api/version/x"):
        r = requests.get(base + target.decode())
        assert (r.status_code, r.text) == (404, "Not found\n"), target
        assert r.headers["Access-Control-Allow-Origin"] == "*"
    # The static folder never leaves its tree.
    r = requests.get(base + "/%2e%2e/%2e%2e/apps_data/web_server/access.json")
    assert (r.status_code, r.text) == (400, "Invalid path")
    assert d.running()


def test_version_header_rules(web):
    d, base, port = web
    for version, status, body in (("4", 200, None), ("4.0.7", 200, None), ("4.9", 200, None),
                                  ("5.0.0", 405, {"error": "Incompatible API version"}),
                                  ("x.1", 400, {"error": "Bad Request"}), ("256", 400, {"error": "Bad Request"}),
                                  ("", 400, {"error": "Bad Request"})):
        r = requests.get(base + "/api/access", headers={"X-API-Sem-Ver": version})
        assert r.status_code == status, version
        if body:
            assert r.json() == body and r.headers["Content-Type"] == "application/json"
        # Any value passes on the version route itself.
        assert requests.get(base + "/api/version", headers={"X-API-Sem-Ver": version}).status_code == 200
    # A refusal closes the connection after its answer, and says so.
    answer = raw_http(port, b"GET /api/access HTTP/1.1\r\nX-API-Sem-Ver: 5.0.0\r\n\r\n"
                            b"GET /api/access HTTP/1.1\r\n\r\n")
    assert answer == expected_reply(b"405 Method Not Allowed", b'{"error":"Incompatible API version"}\n',
                                    CLOSING_JSON_HEADERS)

    # A WebSocket upgrade carries the version in the query (seven
    # characters at most). Nothing upgrades yet, so an admitted request ends
    # at the static folder's 404.
    ws = base.replace("http", "ws") + "/api/storage"
    for query, status in (("?x-api-sem-ver=5.0.0", 405), ("?x-api-sem-ver=x.1", 400), ("?x-api-sem-ver=4.0.7", 404),
                          ("?x-api-sem-ver=5.0.0000", 404),  # too long: absent
                          ("", 404)):
        assert upgrade_status(ws + query) == status, query


def test_access_route_sets_mode_and_key(web):
    d, base, port = web

    def access():
        return requests.get(base + "/api/access").json()

    def post(query):
        r = requests.post(base + "/api/access" + query)
        return r.status_code, r.json()

    ok, bad = (200, {"result": "OK"}), (400, {"error": "Bad Request"})
    assert post("") == bad
    assert post("?key=abcd") == bad
    assert post("?mode=key") == bad
    assert post("?mode=key&key=abc") == bad  # 3 characters
    assert post("?mode=key&key=abcdefghijk") == bad  # 11 characters count as absent
    assert post("?mode=open") == bad
    assert access() == {"mode": "disabled", "key_valid": False}
    assert post("?mode=key&key=abcdefghij") == ok
    assert access() == {"mode": "key", "key_valid": True}
    assert post("?mode=enabled") == ok
    assert access() == {"mode": "enabled", "key_valid": True}
    assert post("?mode=disabled&key=%61bcd") == ok
    assert access() == {"mode": "disabled", "key_valid": True}
    # The key is never handed out, nor logged.
    assert "abcdefghij" not in requests.get(base + "/api/access").text
    assert not any("abcdefghij" in line for line in d.log)


def test_access_settings_last_across_a_reset_and_stay_unreadable(tmp_path):
    d = Device(tmp_path / "device")
    http, _ = start_web_device(d)
    base = f"http://127.0.0.1:{http}"
    try:
        assert requests.post(base + "/api/access?mode=key&key=s3cr3t-key").status_code == 200
        # The settings file is refused by every storage route, whatever
        # spelling names it.
        for path in (ACCESS_FILE, ACCESS_FILE.upper().replace("/EXT", "/ext"), "/ext/apps_data/web_server/ACCESS~1.JSO",
                     "/ext/apps_data//web_server/access.json.", ACCESS_FILE + ".tmp"):
            r = requests.get(base + "/api/storage/read", params={"path": path})
            assert (r.status_code, r.json()) == (403, {"error": "Forbidden"}), path
        assert requests.delete(base + "/api/storage/remove", params={"path": ACCESS_FILE}).status_code == 403
        assert requests.post(base + "/api/storage/mkdir", params={"path": ACCESS_FILE}).status_code == 403
        r = requests.post(base + "/api/storage/write", params={"path": ACCESS_FILE},
                          data=b'{"access_mode":1,"access_key":"abcd"}')
        assert (r.status_code, r.json()) == (403, {"error": "Forbidden"})

        d.bench("reset")
        http, _ = web_ports(d, boots=2)
        assert requests.get(f"http://127.0.0.1:{http}/api/access").json() == {"mode": "key", "key_valid": True}
    finally:
        d.stop()
    out = tmp_path / "access.json"
    card("get", os.path.join(d.state_dir, "card.img"), ACCESS_FILE, str(out))
    assert json.loads(out.read_text()) == {"access_mode": 2, "access_key": "s3cr3t-key"}


def test_static_pages_come_from_the_www_asset_folder(web):
    d, base, port = web
    page = b"<!DOCTYPE html><title>kivo</title><p>hello</p>\n"
    # Uploads make one folder level; the asset folder's parents come first.
    for folder in ("/ext/apps_assets", "/ext/apps_assets/web_server"):
        requests.post(base + "/api/storage/mkdir", params={"path": folder})
    for name, data in (("index.html", page), ("app.js", b"console.log(1);\n")):
        r = requests.post(base + "/api/storage/write", params={"path": "/ext/apps_assets/web_server/www/" + name},
                          data=data)
        assert r.status_code == 200
    r = requests.get(base + "/")
    assert (r.status_code, r.content) == (200, page)
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert r.headers["Access-Control-Allow-Headers"] == "*"
    r = requests.get(base + "/app.js")
    assert r.headers["Content-Type"] == "text/javascript; charset=utf-8"
    # A folder without an index page gets the library's listing.
    requests.post(base + "/api/storage/write", params={"path": "/ext/apps_assets/web_server/www/docs/a.txt"}, data=b"a")
    r = requests.get(base + "/docs/")
    assert r.status_code == 200 and "a.txt" in r.text


def test_request_bodies_are_bounded(web):
    d, base, port = web
    heap_before = _heap_free(d)
    # A request-stage route buffers its whole request: a large body is
    # refused from its head, before it arrives.
    for path in ("/api/storage/mkdir?path=/ext/big", "/api/access?mode=enabled", "/api/kivo/snapshot", "/x"):
        r = requests.post(base + path, data=b"x" * (3 << 20))
        assert (r.status_code, r.json()) == (413, {"error": "Payload Too Large"}), path
    # A chunked body without end is cut at the receive limit.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"POST /api/access HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
        try:
            for _ in range(200):
                s.sendall(b"1000\r\n" + b"y" * 0x1000 + b"\r\n")
        except OSError:
            pass
        s.settimeout(30)
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass
    assert requests.get(base + "/api/version").status_code == 200
    wait_until(lambda: _heap_free(d) >= heap_before - 4096, 10, "the heap back at its level")
    assert requests.get(base + "/api/access").json()["mode"] == "disabled"


def _heap_free(d):
    return int(next(l.split()[1] for l in d.bench("heap") if l.startswith("free ")))


# Outside peers (root): a second address on the computer's side.

CLIENT = r"""
import json, sys, requests
from requests.adapters import HTTPAdapter
sys.path.insert(0, sys.argv[4])
from web_helpers import upgrade_status

class Bound(HTTPAdapter):
    def init_poolmanager(self, *a, **k):
        k["source_address"] = (sys.argv[1], 0)
        super().init_poolmanager(*a, **k)

s = requests.Session()
s.mount("http://", Bound())
results = []
for method, path, headers in json.loads(sys.argv[2]):
    if method == "WS":
        results.append([upgrade_status("ws://%s%s" % (sys.argv[3], path), headers, sys.argv[1]), ""])
        continue
    r = s.request(method, "http://%s%s" % (sys.argv[3], path), headers=headers, timeout=20)
    results.append([r.status_code, r.text])
print(json.dumps(results))
"""


def from_address(namespace, source, requests_list):
    out = ns(namespace, "/usr/bin/python3", "-c", CLIENT, source, json.dumps(requests_list), DEVICE,
             os.path.dirname(os.path.abspath(__file__)), timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return [tuple(r) for r in json.loads(out.stdout)]


@pytest.fixture
def namespace():
    with network_namespace("kivo-web") as name:
        yield name


@pytest.fixture
def outside_device(tmp_path, namespace):
    """A device whose computer is a TAP interface in `namespace`, holding a
    pool address and OUTSIDE."""
    tap = f"kvw{os.getpid() % 100000}"
    d = Device(tmp_path / "device", ("--usb-net", f"tap:{tap}")).start()
    try:
        tap_device(d, namespace, tap, OUTSIDE)
        yield d
    finally:
        d.stop()


@needs_root
def test_outside_peers_follow_the_access_mode(outside_device, namespace):
    d = outside_device
    pool = from_address(namespace, POOL, [["GET", "/api/storage/status", {}]])[0]
    assert pool[0] == 200
    forbidden = (403, '{"error":"Forbidden"}\n')

    # Disabled: only the two whitelisted GETs.
    assert from_address(namespace, OUTSIDE, [
        ["GET", "/api/version", {}], ["GET", "/api/access", {}], ["GET", "/api/storage/status", {}],
        ["POST", "/api/access?mode=enabled", {}], ["OPTIONS", "/api/version", {}],
        ["GET", "/api/storage/status", {"X-API-Token": "anything"}],
    ]) == [(200, '{"api_semver":"4.1.0"}\n'), (200, '{"mode":"disabled","key_valid":false}\n'),
           forbidden, forbidden, forbidden, forbidden]

    # Key: set from the pool address; ten characters pass in the header
    # and, for an upgrade, in the query.
    assert from_address(namespace, POOL, [["POST", "/api/access?mode=key&key=0123456789", {}]])[0][0] == 200
    results = from_address(namespace, OUTSIDE, [
        ["GET", "/api/storage/status", {"X-API-Token": "0123456789"}],
        ["GET", "/api/storage/status", {"X-API-Token": "012345678"}],
        ["GET", "/api/storage/status", {"X-API-Token": "01234567890"}],
        ["GET", "/api/storage/status", {}],
        ["GET", "/api/storage/status?x-api-token=0123456789", {}],
        ["WS", "/api/storage?x-api-token=0123456789", {}],
        ["WS", "/api/storage?x-api-token=01234567890", {}],
        ["WS", "/api/storage", {"X-API-Token": "0123456789"}],
    ])
    assert results[0][0] == 200 and json.loads(results[0][1])["total_bytes"] > 0
    assert results[1:5] == [forbidden] * 4
    assert results[5][0] == 404  # admitted; nothing upgrades there yet
    assert [r[0] for r in results[6:]] == [403, 403]

    # Enabled: everyone.
    assert from_address(namespace, POOL, [["POST", "/api/access?mode=enabled", {}]])[0][0] == 200
    assert from_address(namespace, OUTSIDE, [["GET", "/api/storage/status", {}]])[0][0] == 200
    assert d.running()


REOPEN = r"""
import errno, socket, sys, time
source, device = sys.argv[1], sys.argv[2]
# The device closes this one first (the request asks it to), so the
# connection waits on its side in TIME-WAIT.
first = socket.create_connection((device, 80), timeout=20, source_address=(source, 0))
port = first.getsockname()[1]
first.sendall(b"GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n")
while first.recv(4096):
    pass
first.close()
# A new connection from the same port. Until the device acknowledged this
# side's close, the kernel still holds the port.
while True:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # The device, deaf to the port, would hold it for two minutes; a
    # retransmitted SYN comes after one second.
    s.settimeout(30)
    try:
        s.bind((source, port))
        s.connect((device, 80))
        break
    except OSError as e:
        s.close()
        if e.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
            raise
        time.sleep(0.05)
s.sendall(b"GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n")
answer = b""
while chunk := s.recv(4096):
    answer += chunk
print(answer.split(b"\r\n")[0].decode())
"""


@needs_root
def test_a_client_reconnects_from_the_port_it_just_used(outside_device, namespace):
    out = ns(namespace, "/usr/bin/python3", "-c", REOPEN, OUTSIDE, DEVICE, timeout=120)
    assert (out.returncode, out.stdout) == (0, "HTTP/1.1 200 OK\n"), out.stderr
    assert outside_device.running()
