"""The screen routes' frames as a client reads them, written from their
published layout (not from the device's encoder): the raw frames of both
displays, the run-length packets of the stream, and the pictures the
display models' PNGs show; and a device running the screen probe firmware
(applications/services/web_server/tests/probe), whose scene the tests and
the benchmark look at."""
import base64
import json
import os
import shutil

import requests
from PIL import Image

from device import BUILD, Device, wait_until
from web_helpers import web_ports

PROBE = os.path.join(BUILD, "applications", "services", "web_server", "tests", "probe", "screen-probe-firmware")

FRONT, BACK = 0, 1
SIZE = {FRONT: (72, 16), BACK: (160, 80)}
RAW_LENGTH = {FRONT: 72 * 16 * 3, BACK: 160 * 80 // 2}
BLOCK = {FRONT: 3, BACK: 2}


def decode(frame, display):
    """The raw frame a stream frame holds. A header byte below 128 repeats
    the one block after it that many times (3 to 127); from 128 up, header -
    128 blocks (1 to 127) follow as they are. Anything else is an error."""
    block = BLOCK[display]
    out = bytearray()
    i = 0
    while i < len(frame):
        header = frame[i]
        i += 1
        if header < 128:
            assert 3 <= header <= 127, f"repeat count {header} at {i - 1}"
            chunk = frame[i:i + block]
            assert len(chunk) == block, f"a repeat packet cut short at {i}"
            out += chunk * header
            i += block
        else:
            count = header - 128
            assert count >= 1, f"an empty literal packet at {i - 1}"
            chunk = frame[i:i + count * block]
            assert len(chunk) == count * block, f"a literal packet cut short at {i}"
            out += chunk
            i += count * block
    assert len(out) == RAW_LENGTH[display], f"{len(out)} bytes decoded, not {RAW_LENGTH[display]}"
    return bytes(out)


def pixels(raw, display):
    """The picture of a raw frame as (R, G, B) tuples in row order: the front
    holds blue, green, red bytes; the back two pixels a byte, the left one in
    the low four bits, each level shown as 17 times itself (as the back
    panel's PNG has it)."""
    if display == FRONT:
        return [(raw[i + 2], raw[i + 1], raw[i]) for i in range(0, len(raw), 3)]
    out = []
    for byte in raw:
        for level in (byte & 0x0F, byte >> 4):
            out.append((level * 17,) * 3)
    return out


def png_pixels(path):
    with Image.open(path) as im:
        return list(im.convert("RGB").getdata())


def panel_pixels(device, display):
    """The picture the display model shows now, read through the bench."""
    which = "front" if display == FRONT else "back"
    path = os.path.join(device.state_dir, f"panel-{which}.png")
    device.bench(f"display {which} png {path}")
    return png_pixels(path)


def screen_raw(port, display):
    """GET /api/screen?display=N: the raw frame."""
    r = requests.get(f"http://127.0.0.1:{port}/api/screen", params={"display": str(display)}, timeout=30)
    assert r.status_code == 200, r.text
    assert r.content.endswith(b"\r\n")
    return base64.b64decode(r.content[:-2], validate=True)


def device_ms(device):
    """The device's clock (kernel ticks of 1 ms)."""
    return device.device_ms()


def task_names(device):
    return {line.split()[1] for line in device.bench("tasks") if line.startswith("task ")}


def start_probe(state_dir, pages=(), extra_args=(), http=True):
    """Starts the screen probe firmware on a card of its own: time
    synchronisation off (its worker comes and goes with heap of its own, in
    the middle of heap readings), `pages` ((name, bytes) pairs) in the web
    server's static folder, the front matrix at full brightness (its model
    then shows every level the probe draws as it is). Returns (device, http
    port) once the scene holds still on both panels and in the screen
    route. With `http` False (a network of the caller's, `extra_args`
    naming it), returns (device, None) once the probe has drawn."""
    if not os.path.exists(PROBE):
        raise AssertionError(f"the screen probe firmware is not built ({PROBE})")
    state_dir = str(state_dir)
    # The new card gets the build's own contents (the desktop's and the
    # GUI's assets) and these files on "/ext".
    contents = os.path.join(state_dir, "card-contents")
    shutil.copytree(os.path.join(BUILD, "assets", "ext"), contents)
    files = [("apps_data/sntp/settings.json", json.dumps({"version": 1, "values": {"is_enabled": False}}).encode())]
    files += [(f"apps_assets/web_server/www/{name}", data) for name, data in pages]
    for path, data in files:
        os.makedirs(os.path.dirname(os.path.join(contents, path)), exist_ok=True)
        with open(os.path.join(contents, path), "wb") as f:
            f.write(data)
    d = Device(state_dir, extra_args, program=[PROBE, "--state", state_dir], env={"KIVO_CARD_ASSETS": contents}).start()
    if not http:
        # A computer that the test connects itself: only the probe's start.
        d.wait_for("[ScreenProbe] \x1b[0mReady", timeout=30)
        return d, None
    try:
        port, _ = web_ports(d)
        d.wait_for("[ScreenProbe] \x1b[0mReady", timeout=20)
        r = requests.post(f"http://127.0.0.1:{port}/api/display/brightness", params={"front": "100"}, timeout=30)
        assert r.status_code == 200, r.text
        # The desktop fades the first screen in: wait until the probe's full
        # red and white fields show at full level, then for the panels to
        # show what the screen route gives.
        wait_until(lambda: screen_raw(port, FRONT)[36 * 3:36 * 3 + 3] == b"\x00\x00\xff" and
                   screen_raw(port, BACK)[35] == 0xFF, 30, "the end of the first screen's fade")
        for display in (FRONT, BACK):
            wait_until(lambda: panel_pixels(d, display) == pixels(screen_raw(port, display), display), 30,
                       f"display {display} to hold the probe's scene")
    except BaseException:
        d.stop()
        raise
    return d, port
