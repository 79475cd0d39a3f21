"""The web server under load: 50 keep-alive clients at once, each with 2,000
requests, first of GET /api/version alone and then of a mixed set; every
answer must be byte for byte the one a lone client gets, and the firmware
heap must come back to its level once the clients are gone."""
import asyncio
import json
import os
import re

import pytest
import requests

from device import Device, load_factor
from web_helpers import assert_heap_back, card, heap_free, start_web_device

CLIENTS = 50
REQUESTS = 2000

VERSION = b"GET /api/version HTTP/1.1\r\nHost: kivobox.local\r\n\r\n"
MIXED = [
    VERSION,
    b"GET /api/access HTTP/1.1\r\nHost: kivobox.local\r\nX-API-Sem-Ver: 4.1.0\r\n\r\n",
    b"GET /api/storage/status HTTP/1.1\r\nHost: kivobox.local\r\n\r\n",
    b"GET /api/storage/list?path=/ext/load HTTP/1.1\r\nHost: kivobox.local\r\n\r\n",
    b"GET /api/storage/read?path=/ext/load/small.txt HTTP/1.1\r\nHost: kivobox.local\r\n\r\n",
    b"OPTIONS /api/storage/list HTTP/1.1\r\nHost: kivobox.local\r\n\r\n",
    b"POST /api/storage/mkdir?path=/ext/load HTTP/1.1\r\nHost: kivobox.local\r\nContent-Length: 0\r\n\r\n",
    b"GET /nothing.html HTTP/1.1\r\nHost: kivobox.local\r\n\r\n",
]


async def read_answer(reader):
    """One answer, whole. A served file's Etag names the card's last change
    (the mixed set's mkdir is one), so its value is left out."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return re.sub(rb'Etag: "[^"]*"', b'Etag: ""', head) + await reader.readexactly(length)


async def client(port, requests_list, expected, count, errors):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        for i in range(count):
            request = requests_list[i % len(requests_list)]
            writer.write(request)
            answer = await read_answer(reader)
            if answer != expected[request]:
                errors.append((request, answer, expected[request]))
                return
    except (OSError, asyncio.IncompleteReadError) as e:
        errors.append(("connection", repr(e)))
    finally:
        writer.close()


def load(port, requests_list, expected, count=REQUESTS):
    errors = []

    async def run():
        await asyncio.wait_for(asyncio.gather(*(client(port, requests_list, expected, count, errors)
                                                for _ in range(CLIENTS))), timeout=900 * load_factor())
    asyncio.run(run())
    return errors


def without_time_sync(state_dir, tmp_path):
    """A card whose time synchronisation is off: its worker thread, which
    comes and goes with its own heap, would otherwise meet the comparisons
    of the firmware heap (its first attempt falls five minutes after boot,
    inside the load)."""
    os.makedirs(state_dir, exist_ok=True)
    image = os.path.join(state_dir, "card.img")
    card("create", image)
    settings = tmp_path / "sntp-settings.json"
    settings.write_text(json.dumps({"version": 1, "values": {"is_enabled": False}}))
    card("put", image, str(settings), "/ext/apps_data/sntp/settings.json")


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    state_dir = tmp_path_factory.mktemp("load") / "device"
    without_time_sync(str(state_dir), tmp_path_factory.mktemp("seed"))
    d = Device(state_dir)
    http, _ = start_web_device(d)
    # The switch at the applications' menu: the focus-timer application at
    # position 0 loads and frees animation frames as it plays, which the
    # heap comparisons would count.
    d.bench("switch 3")
    d.wait_for("Starting AppsMenu", timeout=30)
    base = f"http://127.0.0.1:{http}"
    assert requests.post(base + "/api/storage/write", params={"path": "/ext/load/small.txt"}, data=b"small\n").ok
    # What a lone client gets, each request on a connection of its own.
    async def lone(request):
        reader, writer = await asyncio.open_connection("127.0.0.1", http)
        writer.write(request)
        answer = await asyncio.wait_for(read_answer(reader), timeout=60 * load_factor())
        writer.close()
        return answer
    expected = {r: asyncio.run(lone(r)) for r in MIXED}
    statuses = [answer.split(b" ", 2)[1] for answer in expected.values()]
    assert statuses == [b"200"] * 6 + [b"400", b"404"], statuses
    yield d, http, expected
    d.stop()


@pytest.mark.slow
@pytest.mark.parametrize("requests_list", [[VERSION], MIXED], ids=["version", "mixed"])
def test_fifty_keep_alive_clients(loaded, requests_list):
    d, port, expected = loaded
    # A first burst of as many connections makes what the network stack and
    # the server keep once made (their pools grow to the largest number of
    # connections seen); what the full load takes beyond that must come back.
    assert load(port, requests_list, expected, count=10) == []
    heap_before = heap_free(d)
    errors = load(port, requests_list, expected)
    assert errors == []
    # Every connection's buffers are given back once the clients are gone.
    assert_heap_back(d, heap_before)
    assert d.running()
