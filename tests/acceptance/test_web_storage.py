"""The storage and asset routes as a computer on the USB link uses them:
files of every size in and out, listings and usage beside what the card
tool reads from the same image once the device has stopped, the path rules,
and uploads that are cut, chunked or longer than announced."""
import hashlib
import json
import os
import socket

import pytest
import requests

from device import Device, load_factor
from web_helpers import CLOSING_JSON_HEADERS, card, card_ls, expected_reply, raw_http, start_web_device

HEAP_BYTES = 0x22B840  # the firmware heap (kKernHeapRegionSize)


def timeout():
    return 120 * load_factor()


@pytest.fixture(scope="module")
def storage(tmp_path_factory):
    d = Device(tmp_path_factory.mktemp("storage") / "device")
    http, _ = start_web_device(d)
    yield d, f"http://127.0.0.1:{http}", http
    d.stop()


def write(base, path, data):
    r = requests.post(base + "/api/storage/write", params={"path": path}, data=data, timeout=timeout())
    return r.status_code, r.json()


def read(base, path):
    return requests.get(base + "/api/storage/read", params={"path": path}, timeout=timeout())


OK = (200, {"result": "OK"})
BAD = (400, {"error": "Bad Request"})


def pattern(size, seed):
    """`size` bytes that differ at every offset from another seed's."""
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (size // len(block) + 1))[:size]


def test_round_trips_listing_and_usage_agree_with_the_card(tmp_path):
    d = Device(tmp_path / "device")
    http, _ = start_web_device(d)
    base = f"http://127.0.0.1:{http}"
    files = {"empty.bin": b"", "one.bin": b"\x00", "ten.bin": pattern(10 << 20, "ten"),
             "beyond-heap.bin": pattern(HEAP_BYTES + (1 << 20), "heap"),
             # Names a card written elsewhere may carry: they come back in
             # the listing and the download header as they are.
             "caf\u00e9 & 'quotes'; \U0001F600.txt": b"name"}
    try:
        assert requests.post(base + "/api/storage/mkdir", params={"path": "/ext/rt"}).json() == {"result": "OK"}
        for name, data in files.items():
            assert write(base, "/ext/rt/" + name, data) == OK, name
        assert requests.post(base + "/api/storage/mkdir", params={"path": "/ext/rt/sub/"}).json() == {"result": "OK"}
        for name, data in files.items():
            r = read(base, "/ext/rt/" + name)
            assert r.status_code == 200 and r.content == data, name
            assert r.headers["Content-Type"] == "application/octet-stream"
            assert r.headers["Content-Disposition"].encode("latin-1").decode() == f'attachment; filename="{name}"'
            assert "Access-Control-Allow-Origin" not in r.headers
        listed = requests.get(base + "/api/storage/list", params={"path": "/ext/rt"}).json()["list"]
        status = requests.get(base + "/api/storage/status").json()
    finally:
        d.stop()
    image = os.path.join(d.state_dir, "card.img")
    on_card = card_ls(image, "/ext/rt")
    assert {e["name"]: ("d", 0) if e["type"] == "dir" else ("f", e["size"]) for e in listed} == on_card
    assert on_card["sub"] == ("d", 0) and on_card["ten.bin"] == ("f", 10 << 20)
    info = {line.split()[0]: line.split() for line in card("info", image).splitlines()}["/ext"]
    total, free = int(info[info.index("total") + 1]), int(info[info.index("free") + 1])
    assert status == {"used_bytes": total - free, "free_bytes": free, "total_bytes": total}
    out = tmp_path / "back.bin"
    card("get", image, "/ext/rt/beyond-heap.bin", str(out))
    assert out.read_bytes() == files["beyond-heap.bin"]


def test_path_rules_and_answers(storage):
    d, base, port = storage
    assert write(base, "/ext/p/a.txt", b"A") == OK
    cases = [
        # (method, route, query, expected status and body)
        ("GET", "list", {"path": "/ext/"}, 200),
        ("GET", "list", {"path": "/ext"}, 200),
        ("GET", "list", {"path": "/extra"}, BAD),
        ("GET", "list", {"path": "/bkp/x"}, BAD),
        ("GET", "list", {"path": "/ext/../bkp"}, BAD),
        ("GET", "list", {"path": "/ext/p/..hidden"}, BAD),
        ("GET", "list", {"path": "/ext/" + "x" * 60}, BAD),  # 64 characters count as absent
        ("GET", "list", {}, BAD),
        ("GET", "list", {"path": "/ext/missing"}, BAD),
        ("GET", "read", {"path": "/ext/p"}, BAD),  # a folder
        ("GET", "read", {"path": "/ext/p/none"}, BAD),
        ("POST", "mkdir", {"path": "/ext/p"}, BAD),  # exists
        ("POST", "mkdir", {"path": "/ext/nothing/below"}, BAD),  # no parent
        ("POST", "write", {"path": "/bkp/x"}, BAD),
        ("POST", "write", {"path": "/ext/../bkp/x"}, BAD),
        ("POST", "write", {}, BAD),
        ("PUT", "write", {"path": "/ext/p/b"}, BAD),  # no row takes it
        ("GET", "status", {}, 200),
        ("POST", "assets/upload", {"app_id": "demo"}, BAD),
        ("POST", "assets/upload", {"file": "a.png"}, BAD),
        ("POST", "assets/upload", {"app_id": "..", "file": "a.png"}, (500, {"error": "Failed to open file for writing"})),
        ("POST", "assets/upload", {"app_id": "demo", "file": "../../apps_data/x"},
         (500, {"error": "Failed to open file for writing"})),
        ("DELETE", "assets/upload", {"app_id": ".."}, BAD),
        ("DELETE", "assets/upload", {"app_id": "a/b"}, BAD),
        ("DELETE", "assets/upload", {}, BAD),
    ]
    for method, route, query, expected in cases:
        url = base + "/api/" + (route if route.startswith("assets") else "storage/" + route)
        r = requests.request(method, url, params=query, data=b"x" if method == "POST" else None, timeout=timeout())
        got = r.status_code if isinstance(expected, int) else (r.status_code, r.json())
        assert got == expected, (method, route, query, r.text)
    assert json.loads(requests.get(base + "/api/storage/list", params={"path": "/ext/p"}).text) == \
        {"list": [{"type": "file", "name": "a.txt", "size": 1}]}
    assert "x" not in {e["name"] for e in requests.get(base + "/api/storage/list",
                                                          params={"path": "/ext/apps_data"}).json()["list"]}
    # Exact bytes of the small answers.
    assert raw_http(port, b"GET /api/storage/list?path=/ext/p HTTP/1.1\r\nConnection: close\r\n\r\n") == \
        expected_reply(b"200 OK", b'{"list":[{"type":"file","name":"a.txt","size":1}]}\n')
    assert raw_http(port, b"POST /api/storage/mkdir?path=/ext/q HTTP/1.1\r\nContent-Length: 0\r\n"
                          b"Connection: close\r\n\r\n") == expected_reply(b"200 OK", b'{"result":"OK"}\n')
    assert raw_http(port, b"GET /api/storage/list?path=/ext/q HTTP/1.1\r\nConnection: close\r\n\r\n") == \
        expected_reply(b"200 OK", b'{"list":[]}\n')

    # Assets: upload into the area, then remove the whole app folder.
    for name in ("a.png", "b.snd"):
        r = requests.post(base + "/api/assets/upload", params={"app_id": "demo", "file": name}, data=b"img")
        assert (r.status_code, r.json()) == OK
    names = {e["name"] for e in requests.get(base + "/api/storage/list", params={"path": "/ext/assets/demo"}).json()["list"]}
    assert names == {"a.png", "b.snd"}
    assert requests.delete(base + "/api/assets/upload", params={"app_id": "demo"}).json() == {"result": "OK"}
    assert requests.get(base + "/api/storage/list", params={"path": "/ext/assets/demo"}).status_code == 400
    assert d.running()


def test_a_cut_or_chunked_upload_keeps_the_old_file(storage):
    d, base, port = storage
    old = b"the old content\n"
    assert write(base, "/ext/keep.txt", old) == OK

    # Half of an announced body, then the peer goes away.
    with socket.create_connection(("127.0.0.1", port), timeout=timeout()) as s:
        s.sendall(b"POST /api/storage/write?path=/ext/keep.txt HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" +
                  b"n" * 300000)
    d.wait_for("Upload of /ext/keep.txt cut", timeout=60)
    assert read(base, "/ext/keep.txt").content == old

    # A chunked body has no length to tell it complete: refused before
    # anything changes.
    answer = raw_http(port, b"POST /api/storage/write?path=/ext/keep.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                            b"\r\n5\r\nhello\r\n0\r\n\r\n")
    assert answer == expected_reply(b"400 Bad Request", b'{"error":"Bad Request"}\n', CLOSING_JSON_HEADERS)
    assert read(base, "/ext/keep.txt").content == old

    # Bytes beyond the announced length are not written.
    answer = raw_http(port, b"POST /api/storage/write?path=/ext/keep.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\n"
                            b"newEXTRA")
    # An upload's answer ends its connection.
    assert answer == expected_reply(b"200 OK", b'{"result":"OK"}\n', CLOSING_JSON_HEADERS)
    assert read(base, "/ext/keep.txt").content == b"new"
    # No temporary file stays behind.
    assert requests.get(base + "/api/storage/list",
                        params={"path": "/ext/apps_data/web_server/upload"}).json() == {"list": []}


def test_an_upload_that_waits_to_be_asked_arrives_whole(storage):
    d, base, port = storage
    continue_line = b"HTTP/1.1 100 Continue\r\n\r\n"
    # A client that holds its body back until it is asked for it (as curl
    # does above 1 MiB) hears the interim answer once, then its body, sent
    # in pieces that fit no card block, arrives whole.
    body = pattern(300_001, "continue")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout()) as s:
        s.sendall(b"POST /api/storage/write?path=/ext/asked.bin HTTP/1.1\r\nExpect: 100-continue\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        interim = b""
        while len(interim) < len(continue_line):
            chunk = s.recv(len(continue_line) - len(interim))
            assert chunk, interim
            interim += chunk
        assert interim == continue_line
        for at in range(0, len(body), 7777):
            s.sendall(body[at:at + 7777])
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    assert answer == expected_reply(b"200 OK", b'{"result":"OK"}\n', CLOSING_JSON_HEADERS)
    assert read(base, "/ext/asked.bin").content == body

    # An upload refused from its head is answered at once, without an
    # invitation to send the body.
    for target in (b"/api/storage/write?path=/bkp/x", b"/api/storage/write"):
        answer = raw_http(port, b"POST " + target + b" HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n")
        assert answer == expected_reply(b"400 Bad Request", b'{"error":"Bad Request"}\n', CLOSING_JSON_HEADERS)
    assert d.running()
