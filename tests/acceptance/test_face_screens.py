"""The device's own screens on a running device, through the bench: the first-use screen and
its marker, the power-off position, both menus (title card, list, launch, Back), the clock, the
settings rows (brightness, sound with its slider and click, the debug list). Golden frames of
both displays in golden/face_*.png (KIVO_UPDATE_GOLDEN=1 writes them; look at each)."""
import calendar
import json
import os
import time
import wave

from device import Device, wait_until
from face_screens import SHIP_MODE_EXIT_STATUS, card_ls, screen, started, starts_after, tap
from web_helpers import raw_http, start_web_device


def coprocessor(d):
    return dict(line.partition(": ")[::2] for line in d.coprocessor("status") if ": " in line)


def bench_status(d, command):
    return dict(line.partition(" ")[::2] for line in d.bench(command))


def first_use_device(tmp_path, name="device"):
    return Device(tmp_path / name, first_use_done=False)


def test_first_use_plays_until_start_and_then_boots_straight_to_the_application(tmp_path):
    d = first_use_device(tmp_path)
    try:
        started(d)
        d.wait_for("[Loader] \x1b[0mStarting Power On")
        screen(d, "first_use", settle=4.0, seconds=3.0)
        mark = len(d.log)
        tap(d, "start")
        starts_after(d, mark, "Kivo")
        d.stop()
        assert "done.txt" in (card_ls(d, "/ext/apps_data/power_on") or "")
        # The next boot leaves the power-on application as soon as the position is known.
        mark = len(d.log)
        d.start()
        starts_after(d, mark, "Kivo", timeout=30)
        assert not any("PowerON" in line for line in d.log[mark:])
    finally:
        d.stop()


def test_long_back_on_the_first_use_screen_powers_off(tmp_path):
    d = first_use_device(tmp_path)
    try:
        started(d)
        d.wait_for("[Loader] \x1b[0mStarting Power On")
        screen(d, "first_use", settle=4.0, seconds=3.0)
        d.bench("key press back")
        assert d.wait_exit(timeout=20) == SHIP_MODE_EXIT_STATUS
        assert card_ls(d, "/ext/apps_data/power_on") in (None, "")
    finally:
        d.stop()


def test_power_off_position_puts_the_back_display_to_sleep_and_leaving_wakes_it(device_factory):
    d = started(device_factory(), 2)
    wait_until(lambda: bench_status(d, "oled").get("display") == "0", 10, "the back display asleep")
    screen(d, "soft_off", settle=2.0, seconds=1.0)
    mark = len(d.log)
    d.bench("switch 4")
    starts_after(d, mark, "Settings menu")
    wait_until(lambda: bench_status(d, "oled").get("display") == "1", 10, "the back display awake")
    screen(d, "settings_title")


def test_apps_menu_launches_the_clock_showing_the_time_the_bench_set(device_factory):
    d = started(device_factory(), 3)
    screen(d, "apps_title")
    tap(d, "ok")
    screen(d, "apps_list")
    # 9:41:05 UTC on 15 July 2031: the clock shows it in the device's time zone.
    target = calendar.timegm((2031, 7, 15, 9, 41, 5)) * 1000
    d.bench(f"rtc offset {target - int(time.time() * 1000)}")
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Clock")
    screen(d, "clock", settle=0.5, seconds=2.0)
    mark = len(d.log)
    tap(d, "back")
    starts_after(d, mark, "AppsMenu")
    screen(d, "apps_title")


def open_settings_row(d, steps):
    """From the settings title card: opens the list and launches the row `steps` down."""
    screen(d, "settings_title")
    tap(d, "ok")
    screen(d, "settings_list")
    for _ in range(steps):
        tap(d, "up")


def recordings(d):
    folder = os.path.join(d.state_dir, "sai")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def peak_of(d, name):
    with wave.open(os.path.join(d.state_dir, "sai", name)) as w:
        data = w.readframes(w.getnframes())
    return max(abs(int.from_bytes(data[i:i + 2], "little", signed=True)) for i in range(0, len(data), 2))


def click_after(d, before):
    """The peak of the one sound played since the recordings `before`."""
    wait_until(lambda: len(recordings(d)) > len(before) and bench_status(d, "sai").get("enabled") == "0", 10,
               "the click played and the audio interface stopped")
    new = [f for f in recordings(d) if f not in before]
    assert len(new) == 1, new
    return peak_of(d, new[0])


def test_sound_slider_steps_by_5_clicks_at_the_new_volume_and_returns_to_its_row(device_factory):
    d = started(device_factory(), 4)
    open_settings_row(d, 4)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Sound settings")
    screen(d, "sound_100")
    tap(d, "up")  # at the top already: no step, no click
    peaks = []
    for level in (95, 90):
        before = recordings(d)
        tap(d, "down")
        peaks.append(click_after(d, before))
    screen(d, "sound_90")
    assert 0 < peaks[1] < peaks[0], peaks
    for _ in range(18):
        tap(d, "down")
    # At 0 the speaker shows off on the slider and in the status column.
    screen(d, "sound_0")
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Settings menu")
    screen(d, "settings_list_sound_0")


def display_brightness(port):
    """The displays' brightness settings as the web API reports them."""
    answer = raw_http(port, b"GET /api/display/brightness HTTP/1.1\r\nHost: kivobox.local\r\n"
                            b"Connection: close\r\n\r\n")
    return json.loads(answer.partition(b"\r\n\r\n")[2])


def test_brightness_reaches_both_displays_and_the_status_lights(device_factory):
    d = device_factory()
    http, _ = start_web_device(d)
    started(d, 4)
    open_settings_row(d, 5)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Brightness settings")
    screen(d, "brightness_auto")
    assert display_brightness(http) == {"front": "auto", "back": "auto"}
    tap(d, "ok")  # edit the mode
    tap(d, "down")  # Manual, at the level the settings last had
    tap(d, "back")  # done editing: applied
    screen(d, "brightness_manual_50")
    tap(d, "up")  # the level row
    tap(d, "ok")
    for _ in range(2):
        tap(d, "down")
    tap(d, "back")
    screen(d, "brightness_manual_40")
    # 40 % is 43 on the back display, 55 on the front and 40 on the status lights.
    wait_until(lambda: display_brightness(http) == {"front": "55", "back": "43"}, 10, "both displays at 40 %")
    wait_until(lambda: coprocessor(d).get("status lights brightness") == "0.40", 10, "the status lights at 40 %")


def test_debug_list_launches_the_focused_row(device_factory):
    d = started(device_factory(), 4)
    open_settings_row(d, 7)
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Debug app list")
    screen(d, "debug_list")
    tap(d, "up")
    screen(d, "debug_list_power")
    mark = len(d.log)
    tap(d, "ok")
    starts_after(d, mark, "Power")
