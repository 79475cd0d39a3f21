"""Keys, the mode switch and bad reports from the co-processor simulator reach
the input service of a running device.

The device has no command line yet, so the events are read from the input
service's Debug log lines ("<key> <type> <press number>", "Switch position
N"), which the device prints once its persistent Debug flag is set. Times are
the device's own kernel ticks at the start of each log line."""
import re
import time

import pytest

from device import load_factor

ANSI = re.compile(r"\x1b\[[0-9;]*m")
EVENT = re.compile(r"^(\d+) \[D\]\[InputSrv\] (InputKey\w+) (InputType\w+) (\d+)$")
SWITCH = re.compile(r"^(\d+) \[D\]\[InputSrv\] Switch position (\d+)$")


def plain(line):
    return ANSI.sub("", line).strip()


def input_lines(d, since):
    """(tick, text) of the input service's key and switch lines from log index `since`."""
    out = []
    for line in d.log[since:]:
        text = plain(line)
        m = EVENT.match(text)
        if m:
            out.append((int(m.group(1)), f"{m.group(3)[len('InputType'):]} {m.group(2)[len('InputKey'):]}",
                        int(m.group(4))))
            continue
        m = SWITCH.match(text)
        if m:
            out.append((int(m.group(1)), f"Switch {m.group(2)}", 0))
    return out


def wait_input(d, since, last, timeout=5.0):
    """Waits until the input lines since `since` end with the text `last`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = input_lines(d, since)
        if lines and lines[-1][1] == last:
            return lines
        time.sleep(0.02)
    raise AssertionError(f"no {last!r} from the input service; log:\n" + "\n".join(d.log[since:][-60:]))


def debug_device(device_factory):
    """A device started with its Debug flag set and the link's Input channel open."""
    d = device_factory().start()
    d.wait_for("Startup complete")
    d.bench("state flag debug 1")
    mark = len(d.log)
    d.bench("reset")
    end = time.monotonic() + 15
    while not any("Startup complete" in line for line in d.log[mark:]):
        assert time.monotonic() < end, "the device did not start again:\n" + "\n".join(d.log[-60:])
        time.sleep(0.02)
    # Logged by the link when the input service has opened its channel.
    d.wait_for("THIS side ready: Input", timeout=15)
    # The simulator then reports where its switch stands (position 0 unless
    # told otherwise), and the focus-timer application at position 0 starts;
    # the tests start after that (its start keeps the CPU from the input
    # service for a while, most of all in the slower sanitizer builds).
    wait_input(d, mark, "Release Kivo")
    end = time.monotonic() + 15 * load_factor()
    while not any(plain(line).endswith("[I][Kivo] Scene Start entered") for line in d.log[mark:]):
        d.check_running("the focus-timer application's start")
        assert time.monotonic() < end, "the focus-timer application did not start:\n" + "\n".join(d.log[-60:])
        time.sleep(0.02)
    return d


@pytest.mark.serial
def test_a_key_held_for_a_second_gives_press_long_repeats_and_release(device_factory):
    d = debug_device(device_factory)
    since = len(d.log)
    d.bench("key press ok")
    # Held for a second of the device's time, whatever the host does: the
    # key is let go once a Repeat stamped a second after the press is seen.
    press = wait_input(d, since, "Press Ok")[0][0]
    end = time.monotonic() + 60
    while not any(text == "Repeat Ok" and tick >= press + 1000 for tick, text, _ in input_lines(d, since)):
        assert time.monotonic() < end, "no Repeat a second after the press:\n" + "\n".join(d.log[since:][-60:])
        time.sleep(0.02)
    d.bench("key release ok")
    lines = wait_input(d, since, "Release Ok")

    texts = [text for _, text, _ in lines]
    repeats = texts.count("Repeat Ok")
    assert texts == ["Press Ok", "Long Ok"] + ["Repeat Ok"] * repeats + ["Release Ok"], texts
    ticks = [tick for tick, _, _ in lines]
    held = ticks[-1] - press
    # The bench round trip and the link add a little to the second.
    assert 1000 <= held <= 1600, held
    # Long 300 ms after the press, then a Repeat every 150 ms while held.
    assert 300 <= ticks[1] - press <= 380, ticks
    assert repeats >= 4
    assert abs(repeats - (held - 300) // 150) <= 1, (repeats, held)
    for before, after in zip(ticks[1:-2], ticks[2:-1]):
        assert 140 <= after - before <= 200, ticks
    # Every event of the press carries the press's number.
    assert len({number for _, _, number in lines}) == 1


def test_the_switch_position_reaches_the_state_before_its_key_events(device_factory):
    d = debug_device(device_factory)
    since = len(d.log)
    d.bench("switch 3")
    lines = wait_input(d, since, "Release Apps")
    assert [text for _, text, _ in lines] == ["Switch 3", "Press Apps", "Short Apps", "Release Apps"]


def test_each_encoder_report_is_one_up_or_down_toggle(device_factory):
    d = debug_device(device_factory)
    since = len(d.log)
    d.bench("encoder -2")
    wait_input(d, since, "Release Down")
    d.bench("encoder 5")
    lines = wait_input(d, since, "Release Up")
    assert [text for _, text, _ in lines] == ["Press Down", "Short Down", "Release Down", "Press Up", "Short Up",
                                              "Release Up"]


def test_reports_that_name_no_real_key_are_rejected_and_the_device_goes_on(device_factory):
    d = debug_device(device_factory)
    since = len(d.log)
    d.bench("key raw 3 0")
    d.wait_for("Rejected button 3")
    d.bench("switch raw 5")
    d.wait_for("Rejected switch position 5")
    # A report that is not 4 bytes long.
    d.bench("coprocessor send 0 01 00 04 00 00")
    d.wait_for("Rejected message of 5 bytes")
    d.let_run(400)
    assert input_lines(d, since) == []
    assert not any("zelk_assert failed" in line or "Fatal Error" in line for line in d.log[since:])
    # The device goes on: a valid report after them has its normal effect.
    d.bench("switch 4")
    lines = wait_input(d, since, "Release Settings")
    assert [text for _, text, _ in lines] == ["Switch 4", "Press Settings", "Short Settings", "Release Settings"]
