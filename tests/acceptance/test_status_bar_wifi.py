"""The status column's Wi-Fi icon on a running device, over the settings menu's title card
(switch position 4), following the Wi-Fi service's state as the co-processor simulator's access
point comes, drops and goes: connected, connecting again while the association is being regained,
disconnected. Golden frames of both displays in golden/face_status_wifi_*.png (KIVO_UPDATE_GOLDEN=1
writes them; look at each). And with a co-processor that never answers, whose Wi-Fi service
therefore never starts, the column shows all the same, without the Wi-Fi icon."""
import pytest

from device import Device, wait_until
from face_screens import screen, started
from test_gui import panel_png, pixels
from test_wifi import HOME, seeded_device, settings_json

WIFI = "[WifiSrv] \x1b[0m"
BACK_WIDTH = 160
STATUS_COLUMN = 12


def test_wifi_icon_follows_connected_reconnecting_and_disconnected(device_factory, tmp_path):
    d = seeded_device(device_factory, tmp_path, [HOME], settings_json())
    started(d, 4)
    d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
    screen(d, "status_wifi_connected")
    # The association is lost and regained 30 s later: the service reconnects meanwhile.
    d.coprocessor("wifi drop 30000")
    d.wait_for(f'{WIFI}Disconnected from "HomeNet", trying to reconnect', timeout=20)
    screen(d, "status_wifi_connecting")
    # The access point goes: reconnecting ends in disconnected.
    d.coprocessor("wifi ap off HomeNet")
    screen(d, "status_wifi_disconnected")


@pytest.fixture
def silent_coprocessor_device(tmp_path):
    d = Device(tmp_path / "device", env={"KIVO_COPROCESSOR_SIM_ARGS": "--fault no-answer"})
    yield d
    d.stop()


def test_status_column_shows_without_the_link_and_its_wifi_icon(silent_coprocessor_device):
    d = silent_coprocessor_device.start()
    d.wait_for("Initial sync failed, retrying (#9)", timeout=20)

    def column_lit():
        (width, _), shown = pixels(panel_png(d, "back"))
        return any(px != (0, 0, 0) for i, px in enumerate(shown) if i % width >= BACK_WIDTH - STATUS_COLUMN)
    # Drawn before the status bar waits for the Wi-Fi service, which never comes (dimmed, once
    # the supervisor's warning of the link lies over it).
    wait_until(column_lit, 10, "the status column on the back display")
    assert not any("[WifiSrv]" in line for line in d.log)
