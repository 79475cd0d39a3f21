"""The card after a failed transfer in a running device: the next access
brings it up again and the files are all there, in the same boot; a read or
a listing that fails meanwhile says so instead of answering 200."""
import json
import os
import socket

import requests

from device import load_factor
from test_card_faults import assert_card_sound, seeded_card
from web_helpers import start_web_device


def request(port, method, target, body=b""):
    """(status, body) of one request."""
    r = requests.request(method, f"http://127.0.0.1:{port}{target}", data=body, timeout=60 * load_factor())
    return r.status_code, r.content


def read_after_fault(port, device, path):
    """Starts reading `path`, puts a read fault on the card once the head
    has arrived, and reads on; returns (announced length, bytes of body
    received) once the device ends the connection."""
    with socket.socket() as s:
        # A small window: most of the file is still on the card when the fault comes.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20 * load_factor())
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET /api/storage/read?path={path} HTTP/1.1\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK"), head
        length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")))
        device.bench("card fault read")
        received = len(body)
        while True:
            chunk = s.recv(65536)  # a timeout here is the fault: a body that never comes
            if not chunk:
                return length, received
            received += len(chunk)


def test_card_comes_back_after_a_failed_write_in_the_same_boot(device_factory, tmp_path):
    d = device_factory()
    image, keep = seeded_card(d, tmp_path)
    http, _ = start_web_device(d)
    names = [f"entry-with-a-long-name-{i:02}.txt" for i in range(40)]
    for name in names:
        assert request(http, "POST", f"/api/storage/write?path=/ext/many/{name}", name.encode())[0] == 200

    d.bench("card fault write")
    assert request(http, "POST", "/api/storage/write?path=/ext/fails.txt", b"lost")[0] == 500
    d.bench("card fault none")

    # The next access brings the card up again: listings, reads and writes
    # work in the same boot, and the files before the fault are whole.
    status, body = request(http, "GET", "/api/storage/list?path=/ext/many")
    assert status == 200
    assert sorted(e["name"] for e in json.loads(body)["list"]) == names
    status, body = request(http, "GET", "/api/storage/read?path=/ext/keep.bin")
    assert (status, body) == (200, keep)
    assert request(http, "POST", "/api/storage/write?path=/ext/after.txt", b"after the fault")[0] == 200
    assert request(http, "GET", "/api/storage/read?path=/ext/after.txt") == (200, b"after the fault")
    assert "fails.txt" not in request(http, "GET", "/api/storage/list?path=/ext")[1].decode()

    # A read that fails after its head: the connection ends, short of the
    # length announced, instead of waiting for ever.
    big = os.urandom(8 << 20)
    assert request(http, "POST", "/api/storage/write?path=/ext/big.bin", big)[0] == 200
    length, received = read_after_fault(http, d, "/ext/big.bin")
    assert length == len(big) and received < length
    # A listing on the failing card is an error, or whole when the card's
    # cache still held it; never 200 with part of it.
    status, body = request(http, "GET", "/api/storage/list?path=/ext/many")
    assert status == 400 or sorted(e["name"] for e in json.loads(body)["list"]) == names
    d.bench("card fault none")
    assert request(http, "GET", "/api/storage/read?path=/ext/big.bin") == (200, big)

    d.stop()
    assert_card_sound(image, tmp_path, keep)
