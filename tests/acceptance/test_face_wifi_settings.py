"""The Wi-Fi settings on a running device against the co-processor simulator's access points,
opened from the settings menu (switch position 4, the second row): not set up (the shared
"connect Wi-Fi" view); started while the service reconnects to a lost access point ("Offline")
and turning to "Connected" by itself with the new lease; the menu; the address; forgetting the network (the device disconnects,
the stored network is reset and the settings menu opens at the Wi-Fi row); and the menu giving
way to the not-set-up view when the access point goes. Golden frames of both displays in
golden/face_wifi_*.png (KIVO_UPDATE_GOLDEN=1 writes them; look at each)."""
import requests

from device import load_factor
from face_screens import screen, started, starts_after, tap
from test_face_screens import open_settings_row
from test_wifi import HOME, read_settings, seeded_device, settings_json
from web_helpers import web_ports

WIFI_ROW = 1
# The front hint is wider than the display and scrolls.
NOT_CONNECTED = {"front": ("Connect Wi-Fi via\nPC or KIVO App",)}
# The focused row of the front menu scrolls when it is wider than the display.
MENU = {"front": ("View IP address",)}
MENU_FORGET = {"front": ("Forget network",)}
FORGET = {"front": ("Forget network?",)}


def open_wifi_settings(d, list_name):
    """From the settings title card: the list (golden `list_name`, first row focused), then the
    Wi-Fi row started."""
    tap(d, "ok")
    screen(d, list_name)
    tap(d, "up")
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Wifi settings")


def back_to_the_menu_at_wifi(d, name):
    mark = len(d.log)
    tap(d, "back")
    starts_after(d, mark, "Settings menu")
    screen(d, name)


def test_a_device_without_wifi_shows_the_connect_view_and_back_returns_to_its_row(device_factory):
    d = started(device_factory(), 4)
    open_settings_row(d, WIFI_ROW)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Wifi settings")
    screen(d, "wifi_not_connected", on_purpose=NOT_CONNECTED)
    back_to_the_menu_at_wifi(d, "wifi_list_not_connected_again")


def test_offline_while_reconnecting_then_connected_the_address_and_forget(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME], settings_json())
    started(d)
    port, _ = web_ports(d)
    d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
    # The association is lost and comes back 30 s later: the application starts meanwhile.
    d.coprocessor("wifi drop 30000")
    d.wait_for('[WifiSrv] \x1b[0mDisconnected from "HomeNet", trying to reconnect', timeout=20)
    d.bench("switch 4")
    d.wait_for("Starting Settings menu", timeout=30)
    screen(d, "wifi_title_connecting")
    open_wifi_settings(d, "wifi_list_connecting")
    screen(d, "wifi_offline")
    # A fresh lease: the screen turns to "Connected" without a key.
    d.wait_for('[WifiSrv] \x1b[0mReconnected to "HomeNet"', timeout=60)
    d.wait_for_count("IPv4 address:\t10.0.5.15", 2, timeout=60)
    screen(d, "wifi_connected")

    tap(d, "ok")
    screen(d, "wifi_menu", on_purpose=MENU)
    tap(d, "ok")
    screen(d, "wifi_info")
    tap(d, "ok")  # Ok leaves the address
    screen(d, "wifi_menu", on_purpose=MENU)
    tap(d, "up")
    screen(d, "wifi_menu_forget", on_purpose=MENU_FORGET)
    tap(d, "ok")
    screen(d, "wifi_forget", on_purpose=FORGET)
    tap(d, "up")  # Cancel, and back to the menu, built anew
    tap(d, "ok")
    screen(d, "wifi_menu", on_purpose=MENU)
    tap(d, "up")
    screen(d, "wifi_menu_forget", on_purpose=MENU_FORGET)
    tap(d, "ok")
    screen(d, "wifi_forget", on_purpose=FORGET)
    mark = len(d.log)
    tap(d, "ok")  # Forget
    starts_after(d, mark, "Settings menu")
    screen(d, "wifi_list_not_connected_again")
    assert read_settings(d, tmp_path)["credentials"]["ssid"] == ""
    assert requests.get(f"http://127.0.0.1:{port}/api/wifi/status", timeout=10 * load_factor()).json() == {
        "state": "disconnected"}


def test_the_menu_gives_way_to_the_connect_view_when_the_access_point_goes(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME], settings_json())
    started(d, 4)
    d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
    screen(d, "wifi_title_connected")
    open_wifi_settings(d, "wifi_list_connected")
    screen(d, "wifi_connected")
    tap(d, "ok")
    screen(d, "wifi_menu", on_purpose=MENU)
    d.coprocessor("wifi ap off HomeNet")
    d.wait_for('[WifiSrv] \x1b[0mDisconnected from "HomeNet", trying to reconnect', timeout=20)
    screen(d, "wifi_not_connected", on_purpose=NOT_CONNECTED)
    back_to_the_menu_at_wifi(d, "wifi_list_not_connected_again")
