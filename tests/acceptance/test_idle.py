"""A device left alone on a still screen sleeps between the ticks at which something is due,
and keeps its clock, its timers and its timing windows through the idle time.

The idle period is ten minutes of host time cut to KIVO_IDLE_SECONDS (60 by default): what the
device sleeps through is the same each second, and device time keeps its promises within one
second as it does over ten minutes."""
import json
import os
import re
import time

import requests

from device import Device, load_factor, wait_until
from test_desktop import move_switch, reset_into_kivo, wait_after
from test_input import plain
from web_helpers import web_ports

IDLE_SECONDS = int(os.environ.get("KIVO_IDLE_SECONDS", "60"))
TIMED_OUT = "[D][CanvasApp] Element timed out"
TEXT = {"id": "still", "type": "text", "text": "Idle", "font": "small", "color": "#FFFFFFFF",
        "x": 36, "y": 8, "align": "center"}


def tick_figures(d):
    return {key: int(value) for key, _, value in (line.partition(" ") for line in d.bench("tick"))
            if value.strip().isdigit()}


def stamp(line):
    """The device time (ms) a log line was written at."""
    return int(re.match(r"\s*(\d+)\s", plain(line)).group(1))


def timed_out_lines(d, since):
    return [line for line in d.log[since:] if plain(line).endswith(TIMED_OUT)]


def draw(d, element):
    r = requests.post(d.base + "/api/display/draw", data=json.dumps({"app_id": "idle", "elements": [element]}),
                      timeout=30 * load_factor())
    assert (r.status_code, r.json()) == (200, {"result": "OK"})


def timed_draw(d, element):
    """Draws `element`; the device times just before and after the request."""
    before = d.device_ms()
    draw(d, element)
    return before, d.device_ms()


def test_a_device_left_idle_keeps_its_clock_timers_and_windows(tmp_path):
    d = Device(tmp_path / "device")
    try:
        boot = reset_into_kivo(d.start())  # Debug lines on
        wait_after(d, boot, "Listening on port 80", timeout=30)
        http, _ = web_ports(d, boots=d.count("Listening on port 80"))
        d.base = f"http://127.0.0.1:{http}"
        move_switch(d, 3, "AppsMenu")
        since = len(d.log)
        # A text with a timeout as long as the idle period: the canvas shows it, still, until
        # its timer (an event-loop timer of the firmware) takes it away.
        sent_from, sent_by = timed_draw(d, dict(TEXT, timeout=IDLE_SECONDS))
        wait_after(d, since, "Starting Canvas")
        # From here on the device only waits (the canvas's start, reading its fonts, is over).
        d.wait_card_idle()
        before, host_before = tick_figures(d), time.monotonic()
        rtc_before = int(next(l for l in d.bench("rtc get") if l.startswith("epoch_ms")).split()[1])

        # Left alone, looked at only now and then.
        while not timed_out_lines(d, since):
            d.check_running("the idle device")
            assert time.monotonic() - host_before < IDLE_SECONDS + 60 * load_factor(), "the timer never fired"
            time.sleep(1.0)
        host_after, after = time.monotonic(), tick_figures(d)
        rtc_after = int(next(l for l in d.bench("rtc get") if l.startswith("epoch_ms")).split()[1])

        # The timer fired at its device time: not before it, and not late.
        fired = stamp(timed_out_lines(d, since)[0])
        assert sent_from + IDLE_SECONDS * 1000 <= fired + 1, (sent_from, fired)
        assert fired <= sent_by + IDLE_SECONDS * 1000 + 50, (sent_by, fired)

        # The clock: device time moved on by the host time that passed, less what the host held
        # the device's CPU up (a loaded host does, now and then, when the device wakes), and the
        # wall clock by the host time.
        host_ms = (host_after - host_before) * 1000
        ticks = after["tick"] - before["tick"]
        held_up = after["held_up_ms"] - before["held_up_ms"]
        assert abs(ticks + held_up - host_ms) <= 250 * load_factor(), (ticks, held_up, host_ms)
        assert abs((rtc_after - rtc_before) - host_ms) <= 1000 * load_factor(), (rtc_after - rtc_before, host_ms)

        # It slept: most of the idle time was stepped over, not ticked through.
        assert after["idle_sleeps"] > before["idle_sleeps"]
        assert after["idle_ticks"] - before["idle_ticks"] >= ticks // 2, (after, before)

        # The windows after it: the server answers at once, and a short timer started now fires
        # at its device time too.
        start = time.monotonic()
        assert requests.get(d.base + "/api/version", timeout=5).status_code == 200
        assert time.monotonic() - start <= 1.0 * load_factor()
        since = len(d.log)
        sent_from, sent_by = timed_draw(d, dict(TEXT, timeout=2))
        wait_until(lambda: timed_out_lines(d, since), 10, "the short timer")
        fired = stamp(timed_out_lines(d, since)[0])
        assert sent_from + 2000 <= fired + 1 and fired <= sent_by + 2050, (sent_from, sent_by, fired)
    finally:
        d.stop()
