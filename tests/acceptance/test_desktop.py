"""The desktop on a running device: the mode switch through the bench chooses
what runs, a burst of moves makes one transition, a failed start shows
"message" with the loader's text, an application that ends is started
again, and the loader command opens and kills applications through it.

The applications are still placeholders (they show nothing), so what runs is
read from the loader's log ("Starting <name>") and the desktop's Debug lines,
which the device prints once its persistent Debug flag is set."""
import time

from device import load_factor
from test_input import debug_device, plain

DESKTOP = "[D][Desktop] "


def wait_after(d, since, needle, count=1, timeout=15.0):
    """Waits until `count` log lines from index `since` contain `needle`."""
    end = time.monotonic() + timeout * load_factor()
    while sum(needle in line for line in d.log[since:]) < count:
        d.check_running(repr(needle))
        assert time.monotonic() < end, f"no {needle!r}; log:\n" + "\n".join(d.log[since:][-60:])
        time.sleep(0.02)


def desktop_lines(d, since, text):
    return [line for line in map(plain, d.log[since:]) if line.partition(" ")[2] == DESKTOP + text]


def started(d, since):
    """Names the loader started from log index `since`, in order."""
    out = []
    for line in map(plain, d.log[since:]):
        _, _, rest = line.partition(" ")
        if rest.startswith("[I][Loader] Starting ") and not rest.startswith("[I][Loader] Starting autorun"):
            out.append(rest[len("[I][Loader] Starting "):])
    return out


def booted(device_factory):
    """A Debug device whose switch stands at 0, with "Kivo" started after
    "Power On"."""
    d = debug_device(device_factory)
    boot = max(i for i, line in enumerate(d.log) if "Startup complete" in line)
    wait_after(d, boot, "Starting Kivo")
    wait_after(d, boot, "Switch interaction finished", 2)
    assert started(d, boot)[-2:] == ["Power On", "Kivo"], started(d, boot)
    return d


def test_each_switch_position_starts_its_application(device_factory):
    d = booted(device_factory)
    cases = [
        (1, "Kivo", "Starting application 'kivo' with args 'custom'"),
        (2, "Software Power Off", "Starting application 'soft_off' with no args"),
        (3, "AppsMenu", "Starting application 'apps_menu' with no args"),
        (4, "Settings menu", "Starting application 'settings_menu' with no args"),
        (0, "Kivo", "Starting application 'kivo' with no args"),
    ]
    for position, name, line in cases:
        since = len(d.log)
        d.bench(f"switch {position}")
        wait_after(d, since, "Switch interaction finished")
        assert started(d, since) == [name], (position, started(d, since))
        assert len(desktop_lines(d, since, line)) == 1, (position, d.log[since:])
        assert len(desktop_lines(d, since, "Switch interaction started")) == 1, (position, d.log[since:])


def test_a_burst_of_moves_inside_100_ms_makes_one_transition(device_factory):
    d = booted(device_factory)
    since = len(d.log)
    # Sent back to back by the co-processor: two moves a few ms apart.
    d.bench("switch 1 2")
    wait_after(d, since, "Switch interaction finished")
    ticks = [int(line.split(" ")[0]) for line in map(plain, d.log[since:])
             if line.endswith("[D][InputSrv] Switch position 1") or line.endswith("[D][InputSrv] Switch position 2")]
    assert len(ticks) == 2 and ticks[1] - ticks[0] < 100, ticks
    assert started(d, since) == ["Software Power Off"], started(d, since)
    assert len(desktop_lines(d, since, "Switch interaction started")) == 1, d.log[since:]
    assert len(desktop_lines(d, since, "Switch position updated")) == 2


def test_a_failed_start_shows_message_with_the_loaders_text(device_factory):
    d = booted(device_factory)
    since = len(d.log)
    assert d.bench("cli loader open no_such_app") == []
    wait_after(d, since, "Starting Message")
    assert started(d, since) == ["Message"], started(d, since)
    assert desktop_lines(d, since, "Error starting app: Application \"no_such_app\" not found")
    assert desktop_lines(d, since, "Starting application 'message' with args 'Application \"no_such_app\" not found'")
    assert any(line.endswith("[E][Loader] Status [3]: Application \"no_such_app\" not found")
               for line in map(plain, d.log[since:]))


def test_loader_open_and_kill_and_the_ended_application_is_started_again(device_factory):
    d = booted(device_factory)
    since = len(d.log)
    assert d.bench('cli loader open "Settings menu"') == []
    wait_after(d, since, "Starting Settings menu")
    wait_after(d, since, "Switch interaction finished")
    # An argument after the name reaches the application.
    assert d.bench("cli loader open kivo custom") == []
    wait_after(d, since, "Starting application 'kivo' with args 'custom'")
    wait_after(d, since, "Switch interaction finished", 2)
    assert started(d, since) == ["Settings menu", "Kivo"], started(d, since)

    # Killed, it ends; the desktop then starts the switch position's
    # application again, after a transition of its own.
    since = len(d.log)
    assert d.bench("cli loader kill") == ["App stopped successfully"]
    wait_after(d, since, "Switch interaction finished")
    assert started(d, since) == ["Kivo"], started(d, since)
    assert desktop_lines(d, since, "Starting application 'kivo' with no args")
    assert len(desktop_lines(d, since, "Switch interaction started")) == 1
    d.check_running("the device after the kill")
