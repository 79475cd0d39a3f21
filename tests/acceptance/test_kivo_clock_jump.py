"""The focus-timer application after the clock jumps during an interval run:
the timer service catches up all the intervals at once, a burst of events
larger than the application's queue, and the screen still follows the state
the run reached."""
import pytest

from test_kivo_app import (OFF_LIGHTS, REST_LIGHTS, WORK_LIGHTS, booted_at_start, card_assets, kivo_device,  # noqa: F401
                           scene, tap, wait_status)


def running_kivo_run(tmp_path, card_assets):
    """A device in the first work interval of the Kivo preset (three work
    intervals of 20 minutes, two rests of 5); returns it and the log index
    after the Timer scene began."""
    d = kivo_device(tmp_path, card_assets)
    booted_at_start(d)
    mark = len(d.log)
    tap(d, "start")
    since = scene(d, "Timer", scene(d, "Overview", mark))
    wait_status(d, WORK_LIGHTS, "on")
    return d, since


def test_a_jump_past_the_runs_end_ends_it_on_the_summary_then_finish(tmp_path, card_assets):
    d, since = running_kivo_run(tmp_path, card_assets)
    try:
        d.bench("rtc move %d" % (2 * 3600 * 1000))
        since = scene(d, "Finish", scene(d, "Ending", since))
        wait_status(d, OFF_LIGHTS, "off")
        tap(d, "start")
        scene(d, "Start", since)
    finally:
        d.stop()


def test_a_jump_into_the_last_work_interval_shows_it_running(tmp_path, card_assets):
    d, since = running_kivo_run(tmp_path, card_assets)
    try:
        # An hour on: two work and two rest intervals are over, the third
        # work interval has ten minutes left and runs.
        d.bench("rtc move %d" % (3600 * 1000))
        wait_status(d, WORK_LIGHTS, "on")
        tap(d, "start")
        wait_status(d, OFF_LIGHTS, "off")
        tap(d, "start")
        wait_status(d, WORK_LIGHTS, "on")
        assert "Scene" not in "".join(line for line in d.log[since:] if "[Kivo]" in line), d.log[since:]
    finally:
        d.stop()
