"""The Bluetooth settings on a running device against the co-processor simulator, opened from the
settings menu (switch position 4, the first row): the menu on both displays; "Enable" starts
advertising, "Disable" stops it, "Forget pairing" drops the pairing a phone made; Back returns to
the menu at the Bluetooth row and turns the status lights off. Golden frames of both displays in
golden/face_ble_*.png (KIVO_UPDATE_GOLDEN=1 writes them; look at each)."""
from ble_phone import BlePhone
from device import wait_until
from face_screens import screen, started, starts_after, tap
from shell_helpers import bench_cli
from test_face_screens import open_settings_row

BLE_ROW = 0
PHONE = "AA:BB:CC:DD:EE:01"
# The focused row of the front menu scrolls when it is wider than the display.
MENU_FORGET = {"front": ("Forget pairing",)}


def ble_status(d, key):
    return d.coprocessor_status()[f"ble {key}"]


def test_enable_disable_and_forget_reach_the_coprocessor_and_leaving_turns_the_lights_off(device_factory):
    d = started(device_factory(), 4)
    open_settings_row(d, BLE_ROW)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Ble settings")
    screen(d, "ble_menu")
    assert ble_status(d, "state") != "advertising"

    tap(d, "ok")  # Enable
    wait_until(lambda: ble_status(d, "state") == "advertising", 20, "BLE advertising")
    phone = BlePhone(d)
    phone.connect(PHONE)
    d.coprocessor("ble pair")
    assert ble_status(d, "pairing") == "paired"

    tap(d, "up")
    tap(d, "up")
    screen(d, "ble_menu_forget", on_purpose=MENU_FORGET)
    tap(d, "ok")  # Forget pairing
    wait_until(lambda: ble_status(d, "pairing") == "not paired", 20, "the pairing forgotten")

    d.coprocessor("ble disconnect")
    tap(d, "down")
    screen(d, "ble_menu_disable")
    tap(d, "ok")  # Disable
    wait_until(lambda: ble_status(d, "state") not in ("advertising", "connected"), 20, "BLE advertising stopped")

    bench_cli(d, "status_lights 255 0 0")
    wait_until(lambda: d.coprocessor_status()["status lights"] == "StaticColor rgb 255,0,0", 10, "the lights red")
    mark = len(d.log)
    tap(d, "back")
    starts_after(d, mark, "Settings menu")
    wait_until(lambda: d.coprocessor_status()["status lights"] == "Off rgb 0,0,0", 10, "the lights off")
    screen(d, "settings_list_bluetooth_again")
