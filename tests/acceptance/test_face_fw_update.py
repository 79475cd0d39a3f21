"""The firmware update settings on a running device, opened from the settings menu (switch
position 4, the seventh row): without Wi-Fi it says so and never checks; with Wi-Fi it checks the
update server (an HTTPS server on loopback serving a directory and a bundle made by
tools/make_bundle), offers the new version, downloads it on Ok with its progress on both displays,
checks its SHA-256 and installs it, and the device restarts into the new version. Leaving during a
download aborts it and lets the updater's session go. Golden frames of both displays in
golden/face_fw_update_*.png (KIVO_UPDATE_GOLDEN=1 writes them; look at each)."""
import json

import requests

from device import load_factor
from face_screens import screen, started, starts_after, tap
from test_face_screens import open_settings_row
from web_helpers import web_ports

FW_ROW = 6
# The front matrix is narrower than these texts: they run round.
NO_PROGRESS = {"front": ("See back screen",)}


def open_fw_update(d):
    open_settings_row(d, FW_ROW)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Firmware update")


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
