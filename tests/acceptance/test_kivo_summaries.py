"""The focus-timer application's last screens and its theme choice on a running device, driven
through the bench as a person would: an Interval run that ends shows the summary of its cycles,
then Finish with the session's sound, and Start there returns to the start screen; a theme
chosen in the setup is written to the preset's settings file and loaded after a reset.

The card is made for each test (KIVO_CARD_ASSETS) from the build's card contents and, in place
of the application's assets, fixtures written here: the timer's settings file, a theme folder,
the ending animation and the session's sound."""
import json
import os
import shutil
import struct
import subprocess
import sys
import wave

import pytest
from PIL import Image

from device import BUILD, wait_until
from test_kivo_app import recordings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "applications", "services", "gui", "assets"))
from anim_file import write_anim  # noqa: E402

KIVO_ASSETS = "apps_assets/kivo"
THEME_RGB = (40, 120, 200)


def write(root, path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


def bin_picture(width, height, rgb):
    """A ".bin" RGB888 picture of one colour (header, then rows of blue, green, red)."""
    r, g, b = rgb
    return struct.pack("<BBHHHHH", 0x19, 0x0F, 0, width, height, width * 3, 0) + bytes((b, g, r)) * width * height


def card_assets(tmp_path, ending_animation=True):
    """The build's card contents (the desktop's mask among them) with the application's own
    files replaced by this test's."""
    root = str(tmp_path / "card_assets")
    shutil.copytree(os.path.join(BUILD, "assets", "ext"), root)
    shutil.rmtree(os.path.join(root, KIVO_ASSETS), ignore_errors=True)
    timer = {"mode": "interval", "time": 25, "work_time": 5, "rest_time": 5, "cycle_count": 2,
             "enable_autostart": True, "enable_demo_mode": False}
    write(root, "apps_data/kivo_timer/settings_kivo.json", json.dumps({"version": 0, "timer": timer}).encode())
    write(root, f"{KIVO_ASSETS}/themes/sunset/bg.bin", bin_picture(72, 16, THEME_RGB))
    if ending_animation:
        anim = os.path.join(root, f"{KIVO_ASSETS}/animations/kivo_ending_72x16.anim")
        os.makedirs(os.path.dirname(anim), exist_ok=True)
        write_anim(anim, 25, 3, 72, 16, [[[(0, 40 * i, 0)] * 72 for _ in range(16)] for i in range(6)])
    # A tenth of a second of a square wave: the session's sound, the only one on this card.
    samples = [6000 if (i // 40) % 2 else -6000 for i in range(1600)]
    write(root, f"{KIVO_ASSETS}/sounds/session_completed.snd", struct.pack(f"<{len(samples)}h", *samples))
    return root


def started(device_factory, tmp_path, **assets):
    """A device on a new card with these assets, its Debug flag set (the input service then logs
    each key event), showing the start screen."""
    d = device_factory()
    d._env["KIVO_CARD_ASSETS"] = card_assets(tmp_path, **assets)
    d.start()
    d.wait_for("Startup complete", timeout=60)
    d.bench("state flag debug 1")
    mark = len(d.log)
    d.bench("reset")
    wait_entered(d, "Start", mark, timeout=60)
    return d


def press(d, key):
    """A short press. The bench sends the press and the release apart, and on a loaded host the
    device may see them 300 ms apart: a long press, which these screens ignore. The key is then
    pressed again."""
    name = "InputKey" + key.capitalize()
    for _ in range(5):
        mark = len(d.log)
        d.bench(f"key press {key}")
        d.bench(f"key release {key}")
        wait_until(lambda: logged_since(d, mark, name, "InputTypeRelease"), 10, f"the release of {key}")
        if logged_since(d, mark, name, "InputTypeShort"):
            return
    raise AssertionError(f"{key} was never taken as a short press")


def entered(d, scene, since):
    return any(f"Scene {scene} entered" in line for line in d.log[since:])


def wait_entered(d, scene, since, timeout=20):
    """The scenes follow each other on the application's own timers (the summary, the
    animation), which run in the device's time."""
    d.wait_device_time(lambda: entered(d, scene, since), timeout, f"the {scene} scene")


def logged_since(d, since, *words):
    return any(all(w in line for w in words) for line in d.log[since:])


def run_to_the_end(d):
    """Starts the Interval run of two cycles and skips its three intervals with Ok, each once the
    timer service has taken the one before (it logs the state it leaves)."""
    mark = len(d.log)
    press(d, "start")
    wait_entered(d, "Timer", mark)
    # The timer runs (and the scene knows its mode) once the service has logged its start.
    wait_until(lambda: logged_since(d, mark, "[KivoTimer]", "Started"), 20, "the timer to start")
    for state in ("Work", "Rest", "Work"):
        mark = len(d.log)
        press(d, "ok")
        wait_until(lambda: logged_since(d, mark, "[KivoTimer]", f"Current state: {state}"), 20, f"{state} skipped")


def loudest_sample(path):
    with wave.open(path) as w:
        frames = w.readframes(w.getnframes())
    values = struct.unpack(f"<{len(frames) // 2}h", frames)
    return max((abs(v) for v in values), default=0)


# With and without the ending animation on the card: without it the summary still leads on.
# The summary lasts two seconds of device time, within which no sound may have played yet.
@pytest.mark.serial
@pytest.mark.parametrize("ending_animation", [True, False])
def test_an_interval_run_ends_on_its_summary_then_finish_with_the_sound(device_factory, tmp_path, ending_animation):
    d = started(device_factory, tmp_path, ending_animation=ending_animation)
    mark = len(d.log)
    run_to_the_end(d)
    wait_entered(d, "Ending", mark)
    ending = len(d.log)
    assert recordings(d) == []

    # The summary takes two seconds, the animation a quarter of one; then Finish plays its sound.
    wait_entered(d, "Finish", ending)
    missing = logged_since(d, mark, "Failed to open file", "kivo_ending_72x16.anim")
    assert missing == (not ending_animation)
    wait_until(lambda: len(recordings(d)) == 1, 10, "the session's sound to be played")
    wav = os.path.join(d.state_dir, "sai", recordings(d)[0])
    wait_until(lambda: loudest_sample(wav) > 1000, 10, "the sound's samples")

    finish = len(d.log)
    press(d, "start")
    wait_entered(d, "Start", finish)


def test_start_on_the_summary_skips_to_finish_and_back_on_finish_returns_to_start(device_factory, tmp_path):
    d = started(device_factory, tmp_path)
    mark = len(d.log)
    run_to_the_end(d)
    wait_entered(d, "Ending", mark)
    mark = len(d.log)
    press(d, "start")
    wait_entered(d, "Finish", mark)
    # Skipped before the summary was complete: the ending animation never started.
    assert not any("Scene Finish entered" in line for line in d.log[:mark])
    mark = len(d.log)
    press(d, "back")
    wait_entered(d, "Start", mark)


def panel_rgb(d, which, x, y):
    path = os.path.join(d.state_dir, f"{which}.png")
    d.bench(f"display {which} png {path}")
    with Image.open(path) as im:
        return im.convert("RGB").getpixel((x, y))


def shows_theme_colour(rgb):
    """The panel shows the frame at the matrix's brightness: each channel the theme's colour
    scaled alike."""
    scales = [shown / wanted for shown, wanted in zip(rgb, THEME_RGB)]
    return min(scales) > 0.3 and max(scales) - min(scales) < 0.05


def card_file(d, tmp_path, path):
    out = tmp_path / os.path.basename(path)
    subprocess.run([os.path.join(BUILD, "bin", "kivo-card"), "get", os.path.join(d.state_dir, "card.img"), path,
                    str(out)], check=True)
    return out.read_text()


def test_a_theme_chosen_in_the_setup_is_saved_on_leaving_and_loaded_after_a_reset(device_factory, tmp_path):
    d = started(device_factory, tmp_path)
    mark = len(d.log)
    d.bench("encoder 1")  # the start menu's SETUP
    press(d, "start")
    wait_entered(d, "Setup", mark)
    mark = len(d.log)
    d.bench("encoder 1")  # the setup menu's Theme
    press(d, "ok")
    wait_entered(d, "SetupTheme", mark)

    # The built-in theme first, then the card's: Up shows its picture on the front, where
    # nothing darkens the middle.
    d.bench("encoder 1")
    wait_until(lambda: shows_theme_colour(panel_rgb(d, "front", 36, 8)), 10, "the card theme's picture")
    mark = len(d.log)
    press(d, "back")  # leaving by Back keeps the choice too
    wait_entered(d, "Setup", mark)
    d.wait_card_idle()
    d.stop()
    assert json.loads(card_file(d, tmp_path, "/ext/apps_data/kivo/settings_kivo.json"))["theme"] == "sunset"

    mark = len(d.log)
    d.start()
    wait_entered(d, "Start", mark, timeout=60)
    assert not any("Setting default theme" in line for line in d.log[mark:])
