"""The focus-timer application on a running device, driven through the bench
as a person would (keys, the mode switch, the clock) and, for a timer started
from outside, through the web API: each step is followed by the scene's log
line ("Scene <name> entered"), the status lights and the Matter switch as the
co-processor simulator saw them, the sounds in the audio interface's
recordings, the settings files on the card, and both displays against golden
frames (golden/kivo_*, see kivo_screens.py; KIVO_UPDATE_GOLDEN=1 writes them,
look at each before it is committed).

The card is made from the build's contents, the application's asset pack
among them, with the pack's sounds replaced by sounds made here (distinct
lengths tell them apart in the recordings); the displays show the pack's
pictures and animations."""
import json
import os
import re
import shutil
import subprocess
import time
import wave

import pytest
import requests

from device import BUILD, Device, load_factor, realtime_output, wait_until
from kivo_screens import assert_paused_screen, assert_screen
from test_desktop import move_switch
from test_gui import panel_png, pixels
from test_kivo_between_intervals import put_interval
from web_helpers import start_web_device

CARD_TOOL = os.path.join(BUILD, "bin", "kivo-card")
SOUNDS = "apps_assets/kivo/sounds"
# Samples of each sound (a square wave; every sample non-zero).
SOUND_SAMPLES = {"countdown_tick": 1500, "countdown_finish": 4500, "session_completed": 7500}
# How the simulator reports the status lights ("<preset> rgb r,g,b").
OFF_LIGHTS = "Off rgb"
WORK_LIGHTS = "rgb 150,0,0"
REST_LIGHTS = "rgb 10,150,5"
NIL_CARD = "00000000-0000-0000-0000-000000000000"


@pytest.fixture(scope="module")
def card_assets(tmp_path_factory):
    root = tmp_path_factory.mktemp("kivo-card") / "ext"
    shutil.copytree(os.path.join(BUILD, "assets", "ext"), root)
    for name, count in SOUND_SAMPLES.items():
        samples = b"".join((8000 if (i // 20) % 2 else -8000).to_bytes(2, "little", signed=True)
                           for i in range(count))
        (root / SOUNDS / f"{name}.snd").write_bytes(samples)
    return str(root)


def kivo_device(tmp_path, card_assets, name="device"):
    return Device(tmp_path / name, env={"KIVO_CARD_ASSETS": card_assets})


def tap(d, key):
    """A short press of ok, back or start; up and down come from the encoder. The press and its
    release go in one command: between two, a loaded host could hold the test up for longer than
    a short press lasts."""
    if key in ("up", "down"):
        d.bench("encoder " + ("1" if key == "up" else "-1"))
        return
    d.bench(f"key tap {key}")


def scene(d, name, since):
    """Waits for "Scene <name> entered" after log index `since`; returns the
    index after it."""
    needle = f"[Kivo] \x1b[0mScene {name} entered"
    found = []

    def entered():
        found.extend(i + 1 for i in range(since, len(d.log)) if d.log[i].endswith(needle))
        return found

    # The scenes that follow each other on the application's own timers take
    # their time in the device's time.
    d.wait_device_time(entered, 20, f"the scene {name}")
    return found[0]


def scenes_since(d, since):
    return re.findall(r"Scene (\w+) entered", "\n".join(d.log[since:]))


def coprocessor(d):
    return dict(line.partition(": ")[::2] for line in d.coprocessor("status") if ": " in line)


def wait_status(d, lights, matter):
    """The status lights show `lights` (one of the texts above) and the
    Matter switch stands at `matter` ("on"/"off")."""
    def shown():
        s = coprocessor(d)
        return lights in s.get("status lights", "") and s.get("matter switch") == matter
    try:
        wait_until(shown, 10, f"lights {lights}, Matter switch {matter}")
    except AssertionError:
        raise AssertionError(f"expected lights {lights!r}, Matter {matter!r}; the simulator: {coprocessor(d)}; "
                             "log:\n" + "\n".join(d.log[-80:]))


def recordings(d):
    folder = os.path.join(d.state_dir, "sai")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def sound_of(path):
    """The name of the fixture sound a recording holds, by its non-zero samples."""
    with wave.open(path) as w:
        data = w.readframes(w.getnframes())
    loud = sum(1 for i in range(0, len(data), 2) if data[i:i + 2] != b"\0\0")
    names = [n for n, count in SOUND_SAMPLES.items() if count == loud]
    return names[0] if names else f"{loud} samples"


def sounds_after(d, before):
    """The sounds played since the recordings listed in `before`, in order
    (waiting until the last has been written out)."""
    wait_until(lambda: audio_stopped(d), 10, "the audio interface to stop")
    return [sound_of(os.path.join(d.state_dir, "sai", f)) for f in recordings(d) if f not in before]


def audio_stopped(d):
    return dict(line.partition(" ")[::2] for line in d.bench("sai")).get("enabled") == "0"


def card_json(d, path, out):
    subprocess.run([CARD_TOOL, "get", os.path.join(d.state_dir, "card.img"), path, str(out)], check=True,
                   capture_output=True)
    return json.loads(out.read_text())


def booted_at_start(d):
    d.start()
    since = scene(d, "Start", 0)
    d.wait_card_idle()
    return since


def test_kivo_preset_runs_work_then_rest_with_lights_matter_and_sounds(tmp_path, card_assets):
    d = kivo_device(tmp_path, card_assets)
    try:
        booted_at_start(d)
        assert_screen(d, "kivo_start")
        wait_status(d, OFF_LIGHTS, "off")

        # START: the Kivo preset is an Interval run of 20 and 5 minutes, so
        # the overview shows first and leads on to the timer by itself.
        mark = len(d.log)
        tap(d, "start")
        after_overview = scene(d, "Overview", mark)
        scene(d, "Timer", after_overview)
        wait_status(d, WORK_LIGHTS, "on")

        # Pause: the lights go out and the device is no longer working; resume
        # brings both back.
        tap(d, "start")
        wait_status(d, OFF_LIGHTS, "off")
        tap(d, "start")
        wait_status(d, WORK_LIGHTS, "on")

        # The clock moved to a few seconds before the work interval's end:
        # the last three seconds tick, the end sounds, and the interval is
        # over (the timer waits, paused, for the rest interval).
        before = recordings(d)
        mark = len(d.log)
        d.bench("rtc move %d" % ((20 * 60 - 8) * 1000))
        progress = scene(d, "Progress", mark)
        # The counter of work intervals done, which lasts two seconds.
        assert_screen(d, "kivo_progress", settle=0.6, seconds=0.6)
        played = sounds_after(d, before)
        assert played, "no sound at the interval's end"
        if realtime_output():
            assert played[-1] == "countdown_finish", played
            ticks = played[:-1]
            # A second the loaded host swallowed is caught up without its tick.
            assert 1 <= len(ticks) <= 3 and set(ticks) == {"countdown_tick"}, played
            assert played.count("countdown_finish") == 1, played

        # On to the rest interval: through the next-interval prompt, or
        # (while that screen is not built) from the start screen again.
        nxt = scene_any(d, ("Next", "Start"), progress)
        if nxt == "Next" and realtime_output():
            # The invitation to the rest interval: its bar blinks, the text bounces every 3 s.
            assert_screen(d, "kivo_next", seconds=6.5)
        mark = len(d.log)
        tap(d, "start")
        if nxt == "Start":
            scene(d, "Overview", mark)
        scene(d, "Timer", mark)
        wait_status(d, REST_LIGHTS, "off")

        # Back stops the rest interval and returns to the start screen.
        mark = len(d.log)
        tap(d, "back")
        scene(d, "Start", mark)
        wait_status(d, OFF_LIGHTS, "off")
    finally:
        d.stop()


def scene_any(d, names, since):
    end = time.monotonic() + 20 * load_factor()
    while time.monotonic() < end:
        for name in scenes_since(d, since):
            if name in names:
                return name
        d.check_running(f"one of the scenes {names}")
        time.sleep(0.02)
    raise AssertionError(f"none of the scenes {names}; log:\n" + "\n".join(d.log[since:][-40:]))


def test_custom_preset_at_position_1_keeps_its_own_settings(tmp_path, card_assets):
    d = kivo_device(tmp_path, card_assets)
    try:
        booted_at_start(d)
        mark = len(d.log)
        d.bench("switch 1")
        start = scene(d, "Start", mark)
        assert any("Starting Kivo" in line for line in d.log[mark:start])
        # The Custom preset's timer profile is an Infinite timer: START goes
        # straight to the timer screen, without the overview.
        tap(d, "start")
        scene(d, "Timer", start)
        assert "Overview" not in scenes_since(d, start)
        wait_status(d, WORK_LIGHTS, "on")
        d.wait_card_idle()
    finally:
        d.stop()
    assert card_json(d, "/ext/apps_data/kivo/settings_custom.json", tmp_path / "custom.json") == \
        {"version": 0, "theme": "keep_out"}


def test_setup_edits_the_timer_and_the_card_keeps_it_after_a_reset(tmp_path, card_assets):
    d = kivo_device(tmp_path, card_assets)
    try:
        since = booted_at_start(d)
        # Up moves both menus to SETUP; START chooses it.
        tap(d, "up")
        tap(d, "start")
        since = scene(d, "Setup", since)
        # The matrix shows one row at a time: the row's value, wider than its place there,
        # runs round.
        assert_screen(d, "kivo_setup", on_purpose={"front": ("Interval",)})
        tap(d, "ok")
        since = scene(d, "SetupTimer", since)
        # So do the names of the timer's rows.
        assert_screen(d, "kivo_setup_timer_interval", on_purpose={"front": ("Mode",)})
        # Mode: Interval down to Simple, which shows the Time row alone.
        tap(d, "ok")
        tap(d, "down")
        tap(d, "ok")
        assert_screen(d, "kivo_setup_timer_simple")
        tap(d, "back")
        since = scene(d, "Setup", since)
        # The theme picker (Up moves on to THEME), at the built-in theme.
        tap(d, "up")
        tap(d, "ok")
        since = scene(d, "SetupTheme", since)
        assert_screen(d, "kivo_setup_theme")
        tap(d, "back")
        since = scene(d, "Setup", since)
        tap(d, "back")
        scene(d, "Start", since)
        d.wait_card_idle()
        settings = card_json(d, "/ext/apps_data/kivo_timer/settings_kivo.json", tmp_path / "timer.json")
        assert settings["timer"]["mode"] == "simple", settings

        mark = len(d.log)
        d.bench("reset")
        since = scene(d, "Start", mark)
        # A Simple timer: no overview before the timer screen.
        tap(d, "start")
        scene(d, "Timer", since)
        assert "Overview" not in scenes_since(d, since)
        wait_status(d, WORK_LIGHTS, "on")
    finally:
        d.stop()


def snapshot_now_ms(base):
    return requests.get(base + "/api/kivo/snapshot").json()["snapshot_timestamp_ms"]


def web_base(d):
    """Starts the device; returns the address of its web API once it answers."""
    http, _ = start_web_device(d)
    return f"http://127.0.0.1:{http}"


def put_snapshot(base, snapshot):
    body = {"snapshot": dict(snapshot, card_id=NIL_CARD), "snapshot_timestamp_ms": snapshot_now_ms(base)}
    r = requests.put(base + "/api/kivo/snapshot", data=json.dumps(body))
    assert r.status_code == 200, r.text


def test_a_timer_started_from_outside_opens_its_screen(tmp_path, card_assets):
    d = kivo_device(tmp_path, card_assets)
    try:
        base = web_base(d)
        since = scene(d, "Start", 0)
        # An Infinite timer from another device (it counts nothing down, so
        # its screen holds still): the running application shows it.
        put_snapshot(base, {"type": "INFINITE", "is_paused": False})
        since = scene(d, "ShowTimer", since)
        since = scene(d, "Timer", since)
        wait_status(d, WORK_LIGHTS, "on")
        assert_screen(d, "kivo_timer_infinite")
        # Back stops it and, as the application was started from the switch,
        # returns to the start screen.
        tap(d, "back")
        since = scene(d, "Start", since)
        wait_status(d, OFF_LIGHTS, "off")

        # With another application at the switch, the desktop starts this
        # one for the timer; Back then stops the timer and ends it.
        mark = len(d.log)
        move_switch(d, 3, "AppsMenu", finished=False)
        put_snapshot(base, {"type": "SIMPLE", "is_paused": False, "time_left_ms": 600000})
        since = scene(d, "ShowTimer", mark)
        since = scene(d, "Timer", since)
        wait_status(d, WORK_LIGHTS, "on")
        # Paused with ten minutes left, once the front has drawn the running timer (the matrix
        # stays dark while the screen comes in), the screen holds still: the front's overlay over
        # its frozen picture, the back's card the time left under the mirror of the front.
        wait_until(lambda: max(max(p) for p in pixels(panel_png(d, "front"))[1]) > 100, 10,
                   "the front to draw the running timer")
        put_snapshot(base, {"type": "SIMPLE", "is_paused": True, "time_left_ms": 600000})
        wait_status(d, OFF_LIGHTS, "off")
        assert_paused_screen(d, "kivo_timer_simple_paused")
        put_snapshot(base, {"type": "SIMPLE", "is_paused": False, "time_left_ms": 600000})
        wait_status(d, WORK_LIGHTS, "on")
        mark = len(d.log)
        tap(d, "back")
        wait_until(lambda: any("Starting AppsMenu" in line for line in d.log[mark:]), 15,
                   "the apps menu again")
        assert "Start" not in scenes_since(d, mark)
        wait_status(d, OFF_LIGHTS, "off")
    finally:
        d.stop()


@pytest.mark.serial
def test_the_last_interval_ends_on_the_summary_then_finish(tmp_path, card_assets):
    # The last work interval of a run of two cycles, put from outside three
    # seconds before its end, as a computer does: the summary of the cycles,
    # then Finish, where Start returns to the start screen.
    d = kivo_device(tmp_path, card_assets)
    try:
        base = web_base(d)
        since = scene(d, "Start", 0)
        put_interval(base, 3000, index=2, cycles=2)
        since = scene(d, "Timer", since)
        since = scene(d, "Ending", since)
        # Half a second of delay, then the two cycles light up in a second.
        assert_screen(d, "kivo_ending", settle=1.6, seconds=0.3)
        since = scene(d, "Finish", since)
        # Confetti loops behind the label, which bounces and switches every 3 s.
        if realtime_output():
            assert_screen(d, "kivo_finish", settle=1.0, seconds=6.5)
        tap(d, "start")
        scene(d, "Start", since)
    finally:
        d.stop()


def test_a_timer_put_while_the_device_boots_is_shown_and_keeps_running(tmp_path, card_assets):
    # The web server answers before the application is started at boot (or
    # while it starts, before it can be asked to show a timer): the timer put
    # then is shown once the application is up, and is not stopped by it.
    d = kivo_device(tmp_path, card_assets)
    try:
        base = web_base(d)
        put_snapshot(base, {"type": "INFINITE", "is_paused": False})
        since = scene(d, "Timer", 0)
        wait_status(d, WORK_LIGHTS, "on")
        got = requests.get(base + "/api/kivo/snapshot").json()["snapshot"]
        assert (got["type"], got["is_paused"]) == ("INFINITE", False), got
        tap(d, "back")
        scene(d, "Start", since)
        wait_status(d, OFF_LIGHTS, "off")
    finally:
        d.stop()


def kivo_starts(d, since):
    return [i for i in range(since, len(d.log)) if "Starting Kivo" in d.log[i]]


def test_a_timer_put_while_the_application_starts_outlives_its_replacement(tmp_path, card_assets):
    # The application started from the switch waits on a held card (before it
    # looks at the timer or publishes its record) while a timer is put: the
    # service finds no application to show it through and asks the desktop
    # for the application with "timer". The one starting then finds the timer
    # running and shows it, until the desktop replaces it with the one asked
    # for, which must still find it running.
    # The card holds the focus-timer application's pack alone: the applications menu left meanwhile
    # then has no icons to read from the held card (pictures are read again for every frame drawn
    # of them, on the GUI's thread, which the menu's end waits for).
    assets = tmp_path / "ext"
    shutil.copytree(card_assets, assets)
    for pack in os.listdir(assets / "apps_assets"):
        if pack != "kivo":
            shutil.rmtree(assets / "apps_assets" / pack)
    d = kivo_device(tmp_path, str(assets))
    try:
        base = web_base(d)
        scene(d, "Start", 0)
        move_switch(d, 3, "AppsMenu", finished=False)
        d.wait_card_idle()
        d.bench("card fault hold")
        mark = len(d.log)
        move_switch(d, 0, "Kivo", finished=False)
        put_snapshot(base, {"type": "INFINITE", "is_paused": False})
        d.bench("card fault none")
        wait_until(lambda: len(kivo_starts(d, mark)) == 2, 15, "the application started for the timer")
        first = scene(d, "Timer", mark)
        assert first <= kivo_starts(d, mark)[1], "the first application did not find the timer running"
        scene(d, "Timer", first)
        wait_status(d, WORK_LIGHTS, "on")
        assert not any("[KivoTimer] \x1b[0mStopped" in line for line in d.log[mark:]), "\n".join(d.log[mark:])
        got = requests.get(base + "/api/kivo/snapshot").json()["snapshot"]
        assert (got["type"], got["is_paused"]) == ("INFINITE", False), got
    finally:
        d.stop()


def test_a_timer_shown_from_outside_pauses_and_resumes(tmp_path, card_assets):
    # With the pack's "grid" theme, a still picture: the paused screen blurs
    # the picture it froze, which with the default theme's animation would be
    # another one each time.
    themed = tmp_path / "card_assets"
    shutil.copytree(card_assets, themed)
    settings = themed / "apps_data" / "kivo" / "settings_kivo.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"version": 0, "theme": "grid"}))
    d = kivo_device(tmp_path, str(themed))
    try:
        base = web_base(d)
        since = scene(d, "Start", 0)
        put_snapshot(base, {"type": "INFINITE", "is_paused": False})
        since = scene(d, "Timer", since)
        wait_status(d, WORK_LIGHTS, "on")
        assert_screen(d, "kivo_timer_grid")
        # Paused: the pause overlay over the frozen screen, lights off, not
        # working; resumed: both back.
        tap(d, "start")
        wait_status(d, OFF_LIGHTS, "off")
        assert_screen(d, "kivo_timer_paused")
        tap(d, "start")
        wait_status(d, WORK_LIGHTS, "on")
        assert_screen(d, "kivo_timer_grid")
    finally:
        d.stop()
