"""The screen routes on a device running the screen probe firmware: one
frame of either display through GET /api/screen, equal to what the display
models show; the streaming WebSocket, whose frames, decoded by this test's
own reader of the frame layout, equal GET /api/screen; its rates with one
and two clients, its message texts, its client limit, its heartbeat, and
the worker and its buffers gone once the last client has left; and a page
of the device's static folder (www/screen.html beside this file) that
streams both displays into canvas elements of headless Chromium, whose
pixels, read back through the browser, equal the display models'."""
import asyncio
import base64
import contextlib
import os
import socket
import struct
import subprocess
import time

import shutil

import pytest
import requests
import websockets.client
from websockets.exceptions import InvalidStatusCode

from device import load_factor, wait_until
from screen_frames import (BACK, FRONT, RAW_LENGTH, decode, device_ms, panel_pixels, pixels, screen_raw,
                           start_probe, task_names)
from web_helpers import (CORS_HEADERS, DEVICE, HAVE_ROOT, OUTSIDE, assert_heap_back, headless_chromium, heap_free,
                         network_namespace, tap_device)

needs_root = pytest.mark.skipif(not HAVE_ROOT, reason="TAP interfaces and network namespaces need root")
PAGE = os.path.join(os.path.dirname(__file__), "www", "screen.html")


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    with open(PAGE, "rb") as f:
        page = f.read()
    d, port = start_probe(tmp_path_factory.mktemp("screen") / "device", pages=[("screen.html", page)])
    yield d, port
    d.stop()


def ws_url(port):
    return f"ws://127.0.0.1:{port}/api/screen/ws"


async def next_text(ws):
    """The next text message, past any frames."""
    while True:
        message = await asyncio.wait_for(ws.recv(), 30 * load_factor())
        if isinstance(message, str):
            return message


@contextlib.asynccontextmanager
async def both_displays(port):
    """Two clients, streaming the front and the back display."""
    async with websockets.client.connect(ws_url(port)) as front, websockets.client.connect(ws_url(port)) as back:
        await front.send('{"display":0}')
        await back.send('{"display":1}')
        assert await next_text(front) == "Start streaming..."
        assert await next_text(back) == "Start streaming..."
        yield front, back


async def frames_for(ws, seconds):
    """The binary messages received in `seconds` of host time."""
    got = []
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        try:
            message = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            break
        assert isinstance(message, bytes), f"a text {message!r} among the frames"
        got.append(message)
    return got


def test_one_frame_of_each_display_equals_the_panels(probe):
    d, port = probe
    for display, length in ((FRONT, RAW_LENGTH[FRONT]), (BACK, RAW_LENGTH[BACK])):
        r = requests.get(f"http://127.0.0.1:{port}/api/screen?display={display}")
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "image/bmp"
        for line in CORS_HEADERS.decode().strip().split("\r\n"):
            name, _, value = line.partition(": ")
            assert r.headers[name] == value
        assert r.content.endswith(b"\r\n") and b"\r\n" not in r.content[:-2]
        raw = base64.b64decode(r.content[:-2], validate=True)
        assert len(raw) == length
        assert pixels(raw, display) == panel_pixels(d, display)
    # The probe's scene, as it drew it: the front's first pixel in blue,
    # green, red order, its red field, four black rows; the back's packed
    # pixels, left one low.
    front, back = screen_raw(port, FRONT), screen_raw(port, BACK)
    assert front[:6] == bytes([7, 7, 7, 7, 20, 44])
    assert front[36 * 3:37 * 3] == b"\x00\x00\xff"
    assert front[12 * 216:] == bytes(4 * 216)
    assert back[0] == 0x00 | (1 << 4) and back[35] == 0xFF
    # None of the front's levels is one the matrix cannot show (1 to 6), so
    # the panel comparison above held for every byte.
    assert not set(front) & set(range(1, 7))


@pytest.mark.parametrize("request_line, status, body", [
    ("GET /api/screen?display=2", 400, b'{"error":"Wrong display"}\n'),
    ("GET /api/screen?display=00", 400, b'{"error":"Wrong display"}\n'),
    ("GET /api/screen?display=", 400, b'{"error":"Wrong display"}\n'),
    ("GET /api/screen?display=-1", 400, b'{"error":"Wrong display"}\n'),
    ("GET /api/screen", 400, b'{"error":"Wrong display"}\n'),
    ("POST /api/screen?display=x", 400, b'{"error":"Wrong display"}\n'),
    # Without the upgrade the stream's row takes nothing: a GET falls to
    # the static folder, another method to the answer of no row at all.
    ("POST /api/screen/ws", 400, b'{"error":"Bad Request"}\n'),
    ("GET /api/screenshot?display=0", 404, None),
])
def test_screen_route_refusals(probe, request_line, status, body):
    _, port = probe
    method, path = request_line.split(" ", 1)
    r = requests.request(method, f"http://127.0.0.1:{port}{path}")
    assert r.status_code == status
    if body is not None:
        assert r.content == body


def test_any_method_takes_a_frame(probe):
    _, port = probe
    for method in ("POST", "PUT", "OPTIONS"):
        r = requests.request(method, f"http://127.0.0.1:{port}/api/screen?display=1")
        assert r.status_code == 200 and len(base64.b64decode(r.content[:-2])) == RAW_LENGTH[BACK], method


@pytest.mark.serial
def test_stream_of_one_display_decodes_to_the_screen_at_ten_frames_a_second(probe):
    d, port = probe
    expected = {display: screen_raw(port, display) for display in (FRONT, BACK)}

    async def run():
        async with websockets.client.connect(ws_url(port), max_size=None) as ws:
            await ws.send('{"display":0}')
            assert await next_text(ws) == "Start streaming..."
            first = await frames_for(ws, 1.0)
            start = device_ms(d)
            counted = await frames_for(ws, 5.0)
            elapsed = device_ms(d) - start
            await ws.send('{"display":1}')
            assert await next_text(ws) == "Change screen"
            back = await frames_for(ws, 1.5)
            return first + counted, len(counted), elapsed, back

    front_frames, counted, elapsed_ms, back_frames = asyncio.run(run())
    assert front_frames and back_frames
    for frame in front_frames:
        assert decode(frame, FRONT) == expected[FRONT]
        # The black rows and fields are runs: far fewer bytes than raw.
        assert len(frame) < RAW_LENGTH[FRONT] * 0.8
    # After the change, frames of the back only (a front frame would fail
    # to decode as one).
    for frame in back_frames:
        assert decode(frame, BACK) == expected[BACK]
    # One pass every 100 ms of device time, plus the pass's own work. The
    # frames counted and the device clock's two readings straddle by a
    # frame or two in flight, which a window of 5 s of host time turns
    # into a few per cent; a host that holds the device up lengthens the
    # device time less than the host time the window covers.
    rate = counted * 1000 / max(elapsed_ms, 1)
    assert 7.0 <= rate <= 11.5, f"{counted} frames in {elapsed_ms} ms of device time"


@pytest.mark.serial
def test_two_clients_on_two_displays_get_their_own_frames_at_five_a_second(probe):
    d, port = probe
    expected = {display: screen_raw(port, display) for display in (FRONT, BACK)}

    async def run():
        async with both_displays(port) as (front, back):
            await asyncio.gather(frames_for(front, 1.0), frames_for(back, 1.0))
            start = device_ms(d)
            got = await asyncio.gather(frames_for(front, 6.0), frames_for(back, 6.0))
            return got, device_ms(d) - start

    (front_frames, back_frames), elapsed_ms = asyncio.run(run())
    for display, frames in ((FRONT, front_frames), (BACK, back_frames)):
        for frame in frames:
            assert decode(frame, display) == expected[display]
        rate = len(frames) * 1000 / max(elapsed_ms, 1)
        assert 3.5 <= rate <= 6.0, f"display {display}: {len(frames)} frames in {elapsed_ms} ms of device time"


def test_message_texts(probe):
    _, port = probe

    async def run():
        async with websockets.client.connect(ws_url(port)) as ws:
            said = []
            for text in ('{"display":2}', '{}', 'not json', '{"display":"0"}', '{"display":0}', '{"display":0}',
                         '{"display":1}', '{"display":1}', '{"display":-1}', '{"display":0}'):
                await ws.send(text)
                said.append(await next_text(ws))
            return said

    assert asyncio.run(run()) == [
        "Wrong display value", "Wrong display value", "Wrong display value", "Wrong display value",
        "Start streaming...", "Same screen ignore", "Change screen", "Same screen ignore", "Wrong display value",
        "Change screen",
    ]


def test_a_client_that_pinged_first_changes_rather_than_starts(probe):
    _, port = probe

    async def run():
        async with websockets.client.connect(ws_url(port)) as ws:
            await asyncio.wait_for(await ws.ping(), 30 * load_factor())
            await ws.send('{"display":1}')
            return await next_text(ws)

    assert asyncio.run(run()) == "Change screen"


def test_fifth_client_refused_until_one_leaves(probe):
    _, port = probe
    upgrade = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()}
    clients = [RawClient(port) for _ in range(4)]
    try:
        r = requests.get(f"http://127.0.0.1:{port}/api/screen/ws", headers=upgrade, timeout=30 * load_factor())
        assert (r.status_code, r.content) == (400, b'{"error":"Exceed max clients count"}\n')
        assert r.headers["Content-Type"] == "application/json"
        clients.pop().close()

        async def again():
            # The device notices the close on its own time.
            for _ in range(100):
                try:
                    async with websockets.client.connect(ws_url(port)) as ws:
                        await ws.send('{"display":0}')
                        return await next_text(ws)
                except InvalidStatusCode as e:
                    assert e.status_code == 400
                    await asyncio.sleep(0.1)
            return None
        assert asyncio.run(again()) == "Start streaming..."
    finally:
        for c in clients:
            c.close()


class RawClient:
    """A WebSocket client of its own that answers nothing unless told to:
    the heartbeat's pings reach the test, which decides whether to pong."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60 * load_factor())
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /api/screen/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            assert chunk, "closed during the upgrade"
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        assert len(payload) < 126
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def message(self):
        """(opcode, payload) of the next frame; EOFError once closed."""
        first, second = self._take(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._take(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._take(8))[0]
        return first & 0x0F, self._take(length)

    def close(self):
        self.sock.close()


def test_a_client_that_stops_answering_pings_is_closed(probe):
    """The heartbeat pings each client every 10 s; one that has not answered
    by the next heartbeat is closed: within 20 s of its last sign of life.
    A client that answers stays, and one that never chose a display gets
    no frames."""
    d, port = probe

    async def quiet_but_alive(stop):
        async with websockets.client.connect(ws_url(port), ping_interval=None) as ws:
            frames = 0
            while not stop.is_set():
                try:
                    await asyncio.wait_for(ws.recv(), 0.5)
                    frames += 1
                except asyncio.TimeoutError:
                    pass
            return frames, ws.open

    def silent():
        c = RawClient(port)
        try:
            c.send_text('{"display":0}')
            opcode, text = c.message()
            assert (opcode, text) == (1, b"Start streaming...")
            frames = 0
            while True:
                opcode, payload = c.message()
                if opcode == 2:
                    frames += 1
                    continue
                assert opcode == 9, f"opcode {opcode}"  # the heartbeat's ping, left unanswered
                break
            pinged = device_ms(d)
            c.send_text('{"display":1}')
            answers = []
            try:
                while True:
                    opcode, payload = c.message()
                    if opcode == 1:
                        answers.append(payload)
                    if opcode == 8:
                        break
            except (EOFError, ConnectionResetError):
                pass
            return frames, pinged, device_ms(d), answers
        finally:
            c.close()

    async def run():
        stop = asyncio.Event()
        alive = asyncio.ensure_future(quiet_but_alive(stop))
        connected = device_ms(d)
        frames, pinged, closed, answers = await asyncio.get_running_loop().run_in_executor(None, silent)
        stop.set()
        return connected, frames, pinged, closed, answers, await alive

    connected, frames, pinged, closed, answers, (alive_frames, still_open) = asyncio.run(run())
    assert frames > 0
    # Between the ping and the close the client is neither streaming nor
    # choosing: its choice is answered as such.
    assert answers == [b"Unknown client state"]
    assert pinged - connected <= 10_000 + 1000
    # The readings of the device clock follow the events by what the host
    # takes to hand them to the test: seconds at most.
    assert 5_000 <= closed - pinged <= 10_000 + 3000, (pinged, closed)
    assert closed - connected <= 20_000 + 3000
    # The other client answered the same heartbeats (the library pongs) and
    # is still there, without a frame since it chose no display.
    assert still_open and alive_frames == 0


# Run in the network namespace of the device's TAP interface: CLIENTS
# connections choose the back display, then for SECONDS send a ping every
# second and read nothing, with receive buffers as small as the host allows,
# so that the device's own send buffers are what fills.
SILENT_READERS = """
import base64, os, socket, sys, time
device, clients, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
def frame(opcode, payload):
    mask = os.urandom(4)
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
socks = []
for _ in range(clients):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.settimeout(60)
    s.connect((device, 80))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /api/screen/ws HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
               "Sec-WebSocket-Key: " + key + "\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n").encode())
    head = b""
    while b"\\r\\n\\r\\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    s.sendall(frame(1, b'{"display":1}'))
    socks.append(s)
print("streaming", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for s in socks:
        s.sendall(frame(9, b""))
    time.sleep(1)
print("done", flush=True)
"""


@needs_root
@pytest.mark.slow
def test_clients_that_ping_but_never_read_cost_the_device_a_bounded_heap(tmp_path):
    """Pings keep a client alive whether or not it reads. Four that never
    read would have the device keep every back frame (about 2 KiB, ten a
    second each) in its send buffers until the heap runs out; it keeps at
    most about two frames a client, and stays up."""
    tap = f"kvs{os.getpid() % 100000}"
    with network_namespace("kivo-screen") as namespace:
        d, _ = start_probe(tmp_path / "device", extra_args=("--usb-net", f"tap:{tap}"), http=False)
        try:
            tap_device(d, namespace, tap, OUTSIDE)
            before = heap_free(d)
            readers = subprocess.Popen(["ip", "netns", "exec", namespace, "/usr/bin/python3", "-c", SILENT_READERS,
                                        DEVICE, "4", "40"], stdout=subprocess.PIPE, text=True)
            try:
                assert readers.stdout.readline().strip() == "streaming"
                lowest = before
                while readers.poll() is None:
                    lowest = min(lowest, heap_free(d))
                    time.sleep(0.5)
                assert readers.returncode == 0
            finally:
                if readers.poll() is None:
                    readers.kill()
            assert d.running()
            # Two of the largest frames for each of four clients are 56 KiB;
            # the rest is what the connections hold of their own.
            assert before - lowest < 256 * 1024, (before, lowest)
        finally:
            d.stop()


def test_worker_stops_and_heap_returns_when_all_clients_leave(probe):
    d, port = probe

    async def stream(seconds):
        async with both_displays(port) as (front, back):
            running = "FrameUpd" in task_names(d)
            got = await asyncio.gather(frames_for(front, seconds), frames_for(back, seconds))
            return running, got

    asyncio.run(stream(1.0))  # the connections' first buffers are made
    wait_until(lambda: "FrameUpd" not in task_names(d), 30, "the frame worker to stop")
    before = heap_free(d)
    running, (front_frames, back_frames) = asyncio.run(stream(3.0))
    assert running and front_frames and back_frames
    wait_until(lambda: "FrameUpd" not in task_names(d), 30, "the frame worker to stop")
    assert_heap_back(d, before)
    assert d.running()


@pytest.mark.skipif(shutil.which("chromedriver") is None, reason="chromium-driver is not installed")
def test_a_browser_paints_both_streams_as_the_panels_show_them(probe, tmp_path):
    pytest.importorskip("selenium")
    from selenium.webdriver.support.ui import WebDriverWait

    d, port = probe
    browser = headless_chromium(tmp_path)
    try:
        browser.get(f"http://127.0.0.1:{port}/screen.html")
        assert browser.title == "kivo screens"
        # A few frames of each, so that what is painted is a whole frame
        # of the still scene.
        WebDriverWait(browser, 60 * load_factor()).until(
            lambda b: min(b.execute_script("return state.painted")) >= 3 or b.execute_script("return state.errors"))
        assert browser.execute_script("return state.errors") == []
        assert browser.execute_script("return state.texts") == [["Start streaming..."]] * 2
        for display, name in ((FRONT, "front"), (BACK, "back")):
            rgba = browser.execute_script(
                "const c = document.getElementById(arguments[0]);"
                "return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);", name)
            painted = [tuple(rgba[i:i + 3]) for i in range(0, len(rgba), 4)]
            assert set(rgba[3::4]) == {255}
            assert painted == panel_pixels(d, display), name
    finally:
        browser.quit()
