"""The GUI service on a running device: the first screens of both displays
(the focus-timer application's start screen), read back from the panel
models through the bench, equal golden frames; a
new card carries the title card's wave; keys pressed through the bench
reach, layer by layer, the widgets and input callbacks of the probe
firmware (the device's firmware with one more start hook,
applications/services/gui/tests/probe), which logs what each receiver got
and shows some of it on the displays.

Golden frames live in golden/ beside this file; KIVO_UPDATE_GOLDEN=1 writes
them from what the panels show (look at each before it is committed)."""
import os
import re
import shutil
import subprocess
import time

import pytest
from PIL import Image

from device import BUILD, Device, wait_until
from legibility import assert_legible

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
WAVE = "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"
GOLDEN = os.path.join(os.path.dirname(__file__), "golden")
PROBE = os.path.join(BUILD, "applications", "services", "gui", "tests", "probe", "gui-probe-firmware")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
RECEIVED = re.compile(r"^\d+ \[I\]\[GuiProbe\] (.+) InputKey(\w+) InputType(\w+)$")


def status(d, command):
    return dict(line.partition(" ")[::2] for line in d.bench(command))


def lit(d):
    return status(d, "display front").get("shown") == "yes" and status(d, "display back").get("display") == "1"


def panel_png(d, which):
    path = os.path.join(d.state_dir, f"{which}.png")
    d.bench(f"display {which} png {path}")
    return path


def pixels(path):
    with Image.open(path) as im:
        return im.size, list(im.convert("RGB").getdata())


def assert_panels_show(d, name, on_purpose=None):
    """Both panels show golden/<name>_front.png and golden/<name>_back.png
    (the panels take a new frame on their own schedule, so this waits), legibly
    (legibility.py; `on_purpose` maps "front" and "back" to the texts scrolled or clipped
    there on purpose)."""
    for which in ("front", "back"):
        golden = os.path.join(GOLDEN, f"{name}_{which}.png")
        if os.environ.get("KIVO_UPDATE_GOLDEN"):
            # Written once the picture has held still for a while, and only of a legible scene.
            previous = None
            for _ in range(20):
                now = pixels(panel_png(d, which))
                if now == previous:
                    break
                previous = now
                time.sleep(0.2)
            assert_legible(d, name, which, (on_purpose or {}).get(which, ()))
            shutil.copy(panel_png(d, which), golden)
        want = pixels(golden)
        try:
            wait_until(lambda: pixels(panel_png(d, which)) == want, 10, f"the {which} panel to show {golden}")
        except AssertionError as e:
            raise AssertionError(f"{e}; it shows {panel_png(d, which)}") from None
        assert_legible(d, name, which, (on_purpose or {}).get(which, ()))


def test_first_screens_of_both_displays(device_factory):
    # The first screens are the focus-timer application's start screen, which
    # the mode switch's first position starts once the device is up; until it
    # draws, both panels are black.
    from kivo_screens import assert_screen  # it imports this module
    d = device_factory().start()
    d.wait_for("Startup complete")
    d.wait_for("[Gui] \x1b[0mStarted", timeout=20)
    wait_until(lambda: lit(d), 30, "both panels lit")
    d.wait_for("[Kivo] \x1b[0mScene Start entered", timeout=20)
    assert_screen(d, "kivo_start")


def probe_device(tmp_path):
    if not os.path.exists(PROBE):
        raise AssertionError(f"the probe firmware is not built ({PROBE})")
    d = Device(tmp_path / "probe", program=[PROBE, "--state", str(tmp_path / "probe")]).start()
    d.wait_for("Startup complete")
    d.wait_for("[GuiProbe] \x1b[0mReady", timeout=20)
    wait_until(lambda: lit(d), 30, "both panels lit")
    # Keys come from the co-processor simulator over the link's Input channel,
    # which opens after start-up: turn the mode switch (its keys are not used
    # below, so a late one does no harm) until its event arrives.
    turns = [0]

    def switch_arrived():
        turns[0] += 1
        position, key = (1, "Custom") if turns[0] % 2 else (0, "Kivo")
        mark = len(d.log)
        d.bench(f"switch {position}")
        end = time.monotonic() + 1
        while time.monotonic() < end:
            if received(d, mark, key, "Release"):
                return True
            time.sleep(0.05)
        return False
    wait_until(switch_arrived, 30, "the first key through the link")
    return d


def received(d, since, key, kind="Press"):
    """Receivers of the `kind` events of `key` logged from log index `since`, in order."""
    out = []
    for line in d.log[since:]:
        m = RECEIVED.match(ANSI.sub("", line).strip())
        if m and m.group(2) == key and m.group(3) == kind:
            out.append(m.group(1))
    return out


# What each key's press reaches: System's widget takes Up, Top's callback
# Down, the front Main widget Ok (the back one still gets it), Main's older
# callback Back (its newer one is called first), Bottom the rest.
PRESSES = [
    ("key press ok", "key release ok", "Ok", ["system", "top", "main front", "main back"]),
    ("key press back", "key release back", "Back",
     ["system", "top", "main front", "main back", "main newer", "main older"]),
    ("key press start", "key release start", "Start",
     ["system", "top", "main front", "main back", "main newer", "main older", "bottom"]),
    ("encoder 1", None, "Up", ["system"]),
    ("encoder -1", None, "Down", ["system", "top"]),
    ("key press ok", "key release ok", "Ok", ["system", "top", "main front", "main back"]),
]


def test_keys_reach_the_widgets_and_callbacks_layer_by_layer(tmp_path):
    d = probe_device(tmp_path)
    try:
        for press, release, key, want in PRESSES:
            mark = len(d.log)
            d.bench(press)
            if release:
                d.bench(release)
            # The release (or the encoder's one-shot event) has gone the same way.
            wait_until(lambda: received(d, mark, key, "Release")[-1:] == want[-1:], 10,
                       f"the release of {key} at {want[-1]}")
            assert received(d, mark, key) == want, "\n".join(d.log[mark:])
        # The front Main widget counted both Ok presses it consumed; the
        # back Main widget saw Ok last (Up and Down stopped above it).
        assert_panels_show(d, "probe_after_keys")
    finally:
        d.stop()


def test_a_new_card_holds_the_title_cards_wave(device_factory, tmp_path):
    d = device_factory().start()
    d.wait_for("Startup complete")
    # The card is made when the firmware first reaches it.
    wait_until(lambda: int(status(d, "card stats").get("read", 0)) >= 8, 30, "the card read")
    d.wait_card_idle()
    d.stop()
    card = os.path.join(REPO, "tools", "card")
    got = tmp_path / "wave.anim"
    subprocess.run([card, "get", os.path.join(d.state_dir, "card.img"), WAVE, str(got)], check=True,
                   env={**os.environ, "KIVO_BUILD": BUILD})
    with open(os.path.join(BUILD, "assets", "ext", WAVE[len("/ext/"):]), "rb") as f:
        assert got.read_bytes() == f.read()
