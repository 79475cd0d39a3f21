"""The account settings on a running device, against the cloud tests' Mosquitto (TLS 1.3, a
client certificate required) and a paho client playing the cloud (cloud_helpers.py): the
not-connected views without Wi-Fi; "Connecting..." while the broker is away, then the menu; a
PIN request the cloud leaves unanswered ("Cannot connect"); a PIN shown (its first 4
characters), a fresh one on Ok; the link completed on the web site (the check mark, then the
account); the settings row's icon while linked; unlinking from the dialog. Golden frames of both
displays in golden/face_account_*.png (KIVO_UPDATE_GOLDEN=1 writes them; look at each)."""
import shutil
import time

import pytest
import requests

from cloud_helpers import Broker, Cloud, Pki, cloud_device
from device import load_factor, wait_until
from face_screens import screen, started, starts_after, tap
from kivo_screens import assert_panel, paths, updating
from legibility import assert_legible
from test_gui import panel_png
from test_face_screens import open_settings_row
from web_helpers import forwarded_port

ACCOUNT_ROW = 3
# The front matrix shows the menu's one row as a marquee.
MENU_SCROLLS = {"front": ("Get pairing code",)}


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def account_info(d):
    url = f"http://127.0.0.1:{forwarded_port(d, 80)}/api/account/info"
    return requests.get(url, timeout=10 * load_factor()).json()


def open_account(d, wifi=False):
    """From the settings title card: the account row, then its application. With Wi-Fi up the
    status bar differs from the face's own frames of the menu, so the row has frames of its own."""
    if wifi:
        screen(d, "account_settings_title_wifi")
        tap(d, "ok")
        screen(d, "account_settings_list_wifi")
        for _ in range(ACCOUNT_ROW):
            tap(d, "up")
        shows_row(d, "account_row_wifi")
    else:
        open_settings_row(d, ACCOUNT_ROW)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Account settings")


def one_panel(d, name, which):
    """Display `which` shows golden/face_<name>_<which>.png, legibly (for screens whose other
    display is not held by a frame: see where it is called)."""
    name = "face_" + name
    golden, _ = paths(name, which)
    if updating():
        time.sleep(1.5)
        assert_legible(d, name, which)
        shutil.copy(panel_png(d, which), golden)
        return
    assert_panel(d, name, which)
    assert_legible(d, name, which)


def shows_account_dialog(d, name):
    """The back display shows the Linked scene's dialog (the front's dialog has no golden frame
    yet: see below)."""
    one_panel(d, name, "back")


def shows_row(d, name):
    """The front matrix shows the account row. (How far the back's list has scrolled depends on
    how fast the encoder turned, which the Wi-Fi device's load makes vary.)"""
    one_panel(d, name, "front")


def back_to_menu(d):
    mark = len(d.log)
    tap(d, "back")
    starts_after(d, mark, "Settings menu")


def test_without_wifi_the_account_shows_the_not_connected_views(device_factory):
    d = started(device_factory(), 4)
    open_account(d)
    # The front's hint is wider than the matrix: it scrolls.
    screen(d, "account_no_wifi", on_purpose={"front": ("Connect Wi-Fi via\nPC or KIVO App",)})
    back_to_menu(d)
    screen(d, "account_row")


def test_linking_by_pin_through_the_cloud_and_unlinking(device_factory, tmp_path, pki):
    broker = Broker(tmp_path / "broker", pki)  # not started yet: the client cannot connect
    cloud = None
    d = cloud_device(device_factory, tmp_path, pki, broker.port)
    try:
        started(d, 4)
        d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
        open_account(d, wifi=True)
        screen(d, "account_connecting")
        broker.start()
        cloud = Cloud(broker)
        cloud.pin = None  # the first PIN request stays unanswered
        # The client's back-off may hold the next attempt for up to a minute.
        d.wait_for("MQTT Connected", timeout=90)
        screen(d, "account_not_linked", on_purpose=MENU_SCROLLS)

        tap(d, "ok")
        wait_until(lambda: len(cloud.serials) == 1, 10, "the PIN request at the cloud")
        screen(d, "account_pin_wait", settle=0.3, seconds=1.0)
        d.wait_for("No link PIN came")  # 3 s without a PIN
        screen(d, "account_error", on_purpose={"front": ("Cannot connect",)})
        back_to_menu(d)

        mark = len(d.log)
        tap(d, "ok")
        starts_after(d, mark, "Account settings")
        screen(d, "account_not_linked", on_purpose=MENU_SCROLLS)
        cloud.pin = "58213"  # only the first 4 characters are shown
        tap(d, "ok")
        screen(d, "account_pin")
        # Ok asks for a fresh PIN, shown in place of the old one.
        cloud.pin = "9034"
        tap(d, "ok")
        wait_until(lambda: len(cloud.serials) == 3, 10, "the second PIN request at the cloud")
        screen(d, "account_pin_fresh")

        # The user types the PIN on the web site: the cloud sends the session.
        cloud.send_token(cloud.serials[-1], session_id="s-7", email="ann@example.com")
        screen(d, "account_link_done")
        # Ok shows the account: the front dialog cannot hold its texts beside the options on the
        # matrix yet (its words break), so the Linked scene has no golden frame; it is driven.
        tap(d, "ok")
        shows_account_dialog(d, "account_linked")
        assert account_info(d)["linked"] is True
        back_to_menu(d)
        shows_row(d, "account_row_wifi_linked")

        # Opened while linked, the account comes first; Down focuses "Unlink".
        mark = len(d.log)
        tap(d, "ok")
        starts_after(d, mark, "Account settings")
        shows_account_dialog(d, "account_linked")
        tap(d, "down")
        shows_account_dialog(d, "account_linked_unlink")
        back = len(d.log)
        tap(d, "ok")
        starts_after(d, back, "Settings menu")
        wait_until(lambda: account_info(d) == {"linked": False}, 10, "unlinked")
        shows_row(d, "account_row_wifi")
    finally:
        d.stop()
        if cloud:
            cloud.close()
        broker.stop()
