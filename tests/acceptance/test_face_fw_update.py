"""The firmware update settings on a running device, opened from the settings menu (switch
position 4, the seventh row): without Wi-Fi it says so and never checks; with Wi-Fi it checks the
update server (an HTTPS server on loopback serving a directory and a bundle made by
tools/make_bundle), offers the new version, downloads it on Ok with its progress on both displays,
checks its SHA-256 and installs it, and the device restarts into the new version. Leaving during a
download aborts it and lets the updater's session go. Golden frames of both displays in
golden/face_fw_update_*.png (KIVO_UPDATE_GOLDEN=1 writes them; look at each)."""
import functools
import http.server
import os
import shutil
import threading

import pytest
import requests
from PIL import Image

from device import load_factor, wait_until
from face_screens import screen, started, starts_after, tap
from kivo_screens import assert_legible, assert_panel, moving_part, paths, updating
from test_gui import panel_png, pixels
from test_face_screens import open_settings_row
from test_update_stage import NEW, make_bundle, versions
from test_updater import api_firmware_version
from update_server import BUNDLE_PATH, DIRECTORY_PATH, UpdateServer, update_device, updater_settings
from web_helpers import forwarded_port, web_ports

FW_ROW = 6
# The front matrix is narrower than these texts: they run round.
NO_PROGRESS = {"front": ("See back screen",)}
AVAILABLE = {"front": ("See back screen",), "back": ("New version, press OK to update",)}
DOWNLOADING = {"front": ("Downloading",)}
# The back's progress line ("<speed> kB/s, <received>/<total>"): its speed is measured.
SPEED_LINE = (0, 50, 159, 56)
# Progress is reported every 96 arrivals of data, so a download held half-way shows the last report
# before the hold, which varies from run to run by a few percent: the back's percentage and the end of
# its bar's fill are left out of the comparison. The front's bar is a gradient stretched over its fill,
# so the whole bar changes with the percentage: assert_front_progress checks it apart.
PROGRESS_PARTS = {"back": [(116, 20, 143, 32), (52, 38, 76, 45)]}
FRONT_DIGITS = (53, 65)  # the columns of the front's percentage, beside its constant "%"
FRONT_BAR = (2, 69, 10, 13)  # the front bar's columns and rows


def assert_front_progress(d, name):
    """The front shows its golden frame above the bar (outside its moving part and the percentage's
    digits), and a bar whose green fill reaches from its left end to between 35 % and 50 % of it, the
    track's grey after it."""
    golden, _ = paths(f"face_{name}", "front")
    size, want = pixels(golden)
    moving = moving_part(f"face_{name}", "front", len(want))
    left, right, top, bottom = FRONT_BAR
    width = size[0]
    track = want[top * width + right]

    def shown():
        got_size, got = pixels(panel_png(d, "front"))
        if got_size != size:
            return False
        for i, (g, w, m) in enumerate(zip(got, want, moving)):
            x, y = i % width, i // width
            if y < top - 1 and not m and not FRONT_DIGITS[0] <= x <= FRONT_DIGITS[1] and g != w:
                return False
        for y in range(top, bottom + 1):
            row = got[y * width + left:y * width + right + 1]
            fill = next((n for n, p in enumerate(row) if not p[1] > p[0] + 20), len(row))
            if not 0.35 * len(row) <= fill <= 0.5 * len(row) + 1 or any(p != track for p in row[fill:]):
                return False
        return True
    try:
        wait_until(shown, 10, f"the front panel to show {golden} above a bar filled 35 to 50 %")
    except AssertionError as e:
        raise AssertionError(f"{e}; it shows {panel_png(d, 'front')}") from None
    assert_legible(d, f"face_{name}", "front", DOWNLOADING["front"])
CHANNEL = "release"


def open_fw_update(d, wifi=False):
    """From the settings title card (its frames with the Wi-Fi icon as it is)."""
    if wifi:
        screen(d, "wifi_title_connected")
        tap(d, "ok")
        screen(d, "wifi_list_connected")
        for _ in range(FW_ROW):
            tap(d, "up")
    else:
        open_settings_row(d, FW_ROW)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Firmware update")
    entered(d, mark)


def entered(d, mark):
    """The screen built (it says so once it has asked for a check, or found no Wi-Fi) and laid out
    by the graphics library (its front text runs round), so that the legibility check that follows
    a frame's comparison walks the laid-out scene."""
    wait_until(lambda: any("[FwUpdate] \x1b[0mVersion " in line for line in d.log[mark:]), 20, "the screen built")
    wait_until(lambda: d.bench("legibility front See back screen") == ["0 findings"], 10, "the screen laid out")


def update_status(port):
    return requests.get(f"http://127.0.0.1:{port}/api/update/status", timeout=10 * load_factor()).json()


def test_without_wifi_it_says_so_never_checks_and_ok_does_nothing(device_factory):
    d = started(device_factory(), 4)
    port, _ = web_ports(d)
    open_fw_update(d)
    screen(d, "fw_update_no_wifi", on_purpose=NO_PROGRESS)
    tap(d, "ok")  # no new version known: nothing but the progress set to 0
    screen(d, "fw_update_no_wifi", on_purpose=NO_PROGRESS)
    assert update_status(port)["check"] == {"available_version": "", "event": "none", "status": "none"}
    assert update_status(port)["install"]["event"] == "none"
    mark = len(d.log)
    tap(d, "back")
    starts_after(d, mark, "Settings menu")
    screen(d, "settings_list_firmware_again")


class GatedBundle(http.server.SimpleHTTPRequestHandler):
    """Serves the folder; the bundle stops half-way until the test opens the gate."""
    gate = threading.Event()
    halfway = threading.Event()

    def do_GET(self):
        if not self.path.endswith(BUNDLE_PATH) or self.gate.is_set():
            return super().do_GET()
        with open(self.translate_path(self.path), "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        half = len(data) // 2
        self.wfile.write(data[:half])
        self.wfile.flush()
        self.halfway.set()
        self.gate.wait(120)
        try:
            self.wfile.write(data[half:])
        except OSError:
            pass  # the device let go of the download

    def log_message(self, *args):
        pass


@pytest.fixture
def gated_server(tmp_path):
    root = tmp_path / "www"
    os.makedirs(root / "kivobox-firmware")
    os.makedirs(tmp_path / "certs")
    server = UpdateServer(root, tmp_path / "certs")
    GatedBundle.gate.clear()
    GatedBundle.halfway.clear()
    server.server.RequestHandlerClass = functools.partial(GatedBundle, directory=str(root))
    out = make_bundle(tmp_path / "bundle", "--url", server.url(BUNDLE_PATH), "--channel", CHANNEL)
    for name in ("bundle.tar", "directory.json"):
        shutil.copy(out / name, root / "kivobox-firmware" / name)
    yield server
    GatedBundle.gate.set()
    server.stop()


def mask_box(name, which, left, top, right, bottom):
    """Leaves the box left..right, top..bottom of a golden frame out of its comparison (what
    differs from run to run, such as a measured speed): written with the frame, under
    KIVO_UPDATE_GOLDEN=1."""
    if not updating():
        return
    golden, moving = paths(f"face_{name}", which)
    with Image.open(golden) as g:
        size = g.size
    mask = Image.open(moving).convert("L") if os.path.exists(moving) else Image.new("L", size, 0)
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            mask.putpixel((x, y), 255)
    mask.save(moving)


def test_ok_downloads_with_progress_leaving_aborts_and_a_second_ok_installs_the_new_version(tmp_path,
                                                                                            gated_server):
    settings = updater_settings(check_url=gated_server.url(DIRECTORY_PATH), check_channel_id=CHANNEL,
                                check_startup_interval=1200000)
    d = update_device(tmp_path / "device", gated_server, settings)
    d.start()
    try:
        d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
        started(d, 4)
        old = versions(d)[0]
        open_fw_update(d, wifi=True)
        screen(d, "fw_update_available", on_purpose=AVAILABLE)
        tap(d, "ok")
        assert GatedBundle.halfway.wait(60 * load_factor())
        if updating():
            screen(d, "fw_update_downloading", on_purpose=DOWNLOADING)
            mask_box("fw_update_downloading", "back", *SPEED_LINE)
            for which, boxes in PROGRESS_PARTS.items():
                for box in boxes:
                    mask_box("fw_update_downloading", which, *box)
        else:
            assert_front_progress(d, "fw_update_downloading")
            assert_panel(d, "face_fw_update_downloading", "back")
            assert_legible(d, "face_fw_update_downloading", "back")
        port = forwarded_port(d, 80)
        download = update_status(port)["install"]["download"]
        assert 0 < download["received_bytes"] <= download["total_bytes"] // 2 + 1, download

        # Leaving aborts the download, then lets the session go.
        mark = len(d.log)
        tap(d, "back")
        starts_after(d, mark, "Settings menu")
        d.wait_for("Leaving during the download: aborting it", timeout=20)
        wait_until(lambda: update_status(port)["install"]["event"] == "session_stop", 30, "the session released")

        GatedBundle.gate.set()
        mark = len(d.log)
        tap(d, "ok")
        starts_after(d, mark, "Firmware update")
        entered(d, mark)
        screen(d, "fw_update_available", on_purpose=AVAILABLE)
        tap(d, "ok")
        d.wait_for("[FwUpdate] \x1b[0mBundle SHA-256 verified: installing", timeout=120)
        d.wait_for_count("Startup complete", 2, timeout=180)
        assert versions(d) == [old, NEW]
        assert api_firmware_version(d) == NEW
    finally:
        d.stop()
