"""The smart-home settings on a running device, driven through the co-processor simulator's
Matter controls: an unpaired device without Wi-Fi asks for Wi-Fi and shows the pairing codes as
soon as Wi-Fi comes (its QR code read back by zbarimg from the back display's picture), then
follows the commissioning progress; a paired device lists its two actions, pairs again, and
forgets its pairings by restarting 2.5 s later; Back on the connect-Wi-Fi screen. Golden frames
of both displays in golden/face_matter_*.png (KIVO_UPDATE_GOLDEN=1 writes them; look at each)."""
import json
import subprocess

import requests

from device import load_factor, wait_until
from face_screens import screen, started, starts_after, tap
from test_face_screens import coprocessor, open_settings_row
from test_gui import panel_png
from test_wifi import HOME, PASSPHRASE, seeded_device, settings_json
from web_helpers import start_web_device

MATTER = "[MatterSettings] \x1b[0m"
# What the simulator hands out as the commissioning window's codes (sim/coprocessor/channels.h).
QR_PAYLOAD = "MT:K3.F5Q0C00KA0648G00"
SMART_HOME_ROW = 2


def runs_round(text):
    """The front matrix's header that runs round: wider than the room beside the icon."""
    return {"front": (text,)}


CONNECT_WIFI = runs_round("Connect to Wi-Fi\nto pair the device")
CONNECTING = runs_round("Connecting...")
CANNOT_CONNECT = runs_round("Cannot connect")
RESTARTING = runs_round("Restarting device...")
# The front submenu runs its focused row round.
MAIN = runs_round("Pair new controller")
MAIN_FORGET = runs_round("Forget all pairings")


def open_smart_home(d, wifi=False):
    """From the settings title card; with Wi-Fi up, the status column's frames of that."""
    if wifi:
        screen(d, "matter_settings_title_wifi")
        tap(d, "ok")
        screen(d, "matter_settings_list_wifi")
        for _ in range(SMART_HOME_ROW):
            tap(d, "up")
    else:
        open_settings_row(d, SMART_HOME_ROW)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Matter settings")


def back_to_the_menu(d, golden="settings_list_smart_home_again"):
    mark = len(d.log)
    tap(d, "back")
    starts_after(d, mark, "Settings menu")
    screen(d, golden)


def qr_on_the_back_display(d):
    out = subprocess.run(["zbarimg", "--quiet", "--raw", panel_png(d, "back")], capture_output=True, text=True)
    return out.stdout.strip()


def test_unpaired_without_wifi_asks_for_wifi_then_shows_the_codes_and_a_failure(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME])
    http, _ = start_web_device(d)
    started(d, 4)
    open_settings_row(d, SMART_HOME_ROW)
    screen(d, "settings_list_smart_home")
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Matter settings")
    screen(d, "matter_connect_wifi", on_purpose=CONNECT_WIFI)
    # Wi-Fi joined from the computer: the codes come without a key press.
    body = json.dumps({"ssid": "HomeNet", "password": PASSPHRASE, "security": "WPA2",
                       "ip_config": {"ip_method": "dhcp"}})
    answer = requests.post(f"http://127.0.0.1:{http}/api/wifi/connect", data=body, timeout=60 * load_factor())
    assert answer.status_code == 200, answer.text
    d.wait_for(f"{MATTER}Commissioning window open", timeout=20)
    screen(d, "matter_codes")
    assert qr_on_the_back_display(d) == QR_PAYLOAD
    assert not any(QR_PAYLOAD in line or "20457113946" in line for line in d.log)
    # A failure reported while the codes are shown replaces them; Back then leaves, the
    # pairing having taken the main scene's place.
    d.coprocessor("matter status failed")
    screen(d, "matter_cannot_connect", on_purpose=CANNOT_CONNECT)
    back_to_the_menu(d, "matter_settings_list_smart_home_wifi")


def test_paired_device_pairs_again_follows_progress_and_forgets_by_restarting(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME], settings_json())
    started(d, 4)
    d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
    d.coprocessor("matter fabrics 1")
    open_smart_home(d, wifi=True)
    screen(d, "matter_main_wifi", on_purpose=MAIN)
    tap(d, "ok")  # Pair new controller
    d.wait_for(f"{MATTER}Commissioning window open", timeout=20)
    screen(d, "matter_codes")
    d.coprocessor("matter status started")
    screen(d, "matter_connecting", on_purpose=CONNECTING)
    tap(d, "back")  # ignored while commissioning runs
    screen(d, "matter_connecting", settle=0.3, seconds=1.0, on_purpose=CONNECTING)
    d.coprocessor("matter status complete")
    screen(d, "matter_connected")
    tap(d, "back")  # to the main scene, which lay below
    screen(d, "matter_main_wifi", on_purpose=MAIN)
    tap(d, "up")  # Forget all pairings
    screen(d, "matter_main_forget_wifi", on_purpose=MAIN_FORGET)
    tap(d, "ok")
    d.wait_for(f"{MATTER}Pairings forgotten", timeout=10)
    screen(d, "matter_restarting", settle=0.3, seconds=1.0, on_purpose=RESTARTING)
    d.wait_for(f"{MATTER}Restarting", timeout=20)
    d.wait_for_count("Startup complete", 2, timeout=60)
    ticks = [int(line.split()[0]) for line in d.log
             if f"{MATTER}Pairings forgotten" in line or line.endswith(f"{MATTER}Restarting")]
    assert len(ticks) == 2 and 2400 <= ticks[1] - ticks[0] <= 2600 + 500 * load_factor(), ticks
    assert coprocessor(d).get("matter fabrics") == "0"


def test_back_on_connect_wifi_returns_to_the_main_scene_or_to_the_menu(device_factory):
    d = started(device_factory(), 4)
    d.coprocessor("matter fabrics 1")
    open_smart_home(d)
    screen(d, "matter_main", on_purpose=MAIN)
    tap(d, "ok")
    screen(d, "matter_connect_wifi_from_main", on_purpose=CONNECT_WIFI)
    tap(d, "back")
    screen(d, "matter_main", on_purpose=MAIN)
    # Unpaired, pairing takes the main scene's place: Back leaves.
    d.coprocessor("matter fabrics 0")
    back_to_the_menu(d)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Matter settings")
    screen(d, "matter_connect_wifi", on_purpose=CONNECT_WIFI)
    back_to_the_menu(d)
