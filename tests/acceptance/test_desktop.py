"""The desktop on a running device: the mode switch through the bench chooses
what runs, a burst of moves makes one transition, a failed start shows
"message" with the loader's text, an application that ends is started
again, and the loader command opens and kills applications through it.

The applications are still placeholders (they show nothing), so what runs is
read from the loader's log ("Starting <name>") and the desktop's Debug lines,
which the device prints once its persistent Debug flag is set."""
import os
import shutil
import time

from PIL import Image

from device import BUILD, Device, load_factor, wait_until
from legibility import assert_legible
from test_input import plain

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
    return booted_device(device_factory().start())


def booted_device(d):
    """Sets the Debug flag of the started device `d`, resets it and waits
    until "Kivo" has started after "Power On"."""
    reset_into_kivo(d)
    return d


def reset_into_kivo(d):
    """booted_device's work; returns the log index where the reset's boot
    begins (the services that start beside the loader, the web server among
    them, may log before or after its "Startup complete")."""
    d.wait_for("Startup complete", timeout=30)
    d.bench("state flag debug 1")
    boot = len(d.log)
    d.bench("reset")
    wait_after(d, boot, "Startup complete", timeout=30)
    wait_after(d, boot, "Starting Kivo")
    wait_after(d, boot, "Switch interaction finished", 2)
    assert started(d, boot)[-2:] == ["Power On", "Kivo"], started(d, boot)
    return boot


def move_switch(d, position, name, finished=True):
    """Moves the mode switch to `position` and waits until the desktop starts
    `name` and, with `finished` (a device whose Debug lines are on), until
    the desktop's switch interaction is over."""
    since = len(d.log)
    d.bench(f"switch {position}")
    wait_after(d, since, f"Starting {name}")
    if finished:
        wait_after(d, since, "Switch interaction finished")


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


# The overlay's frames, read back from the front panel model. The probe
# firmware (applications/services/desktop/tests/probe) puts four coloured
# bars on the front Main layer, so that the cover and the mask show.
PROBE = os.path.join(BUILD, "applications", "services", "desktop", "tests", "probe", "desktop-probe-firmware")
GOLDEN = os.path.join(os.path.dirname(__file__), "golden")
MASK_FRAMES = 10


def frame_pixels(path):
    with Image.open(path) as im:
        return list(im.convert("RGB").getdata())


def strip_frames(path):
    """The frames of a golden strip: 72 x 16 pictures one under the other."""
    with Image.open(path) as im:
        im = im.convert("RGB")
        return [list(im.crop((0, 16 * i, 72, 16 * (i + 1))).getdata()) for i in range(im.height // 16)]


def write_strip(path, frames):
    im = Image.new("RGB", (72, 16 * len(frames)))
    for i, frame in enumerate(frames):
        part = Image.new("RGB", (72, 16))
        part.putdata(frame)
        im.paste(part, (0, 16 * i))
    im.save(path)


def record_transition(d, position, since, directory, bars):
    """Moves the switch to `position` and returns the distinct frames the
    front panel showed until the new application's transition had ended
    and the panel showed the bars again."""
    d.bench("display front record on")
    d.bench(f"switch {position}")
    wait_after(d, since, "Switch interaction finished")
    wait_until(lambda: (scale_of(frame_pixels(panel_png(d)), bars) or 0) > 0.5, 10, "the bars after the mask")
    d.bench("display front record off")
    os.makedirs(directory, exist_ok=True)
    count = int(d.bench(f"display front record save {directory}")[0].split()[1])
    return [frame_pixels(os.path.join(directory, f"{i:04d}.png")) for i in range(count)]


def panel_png(d):
    path = os.path.join(d.state_dir, "front.png")
    d.bench(f"display front png {path}")
    return path


def scale_of(frame, picture):
    """The factor k for which `frame` is `picture` with every channel times
    k (to the rounding of the panel's curve), or None. The panel's
    brightness follows the light sensor, so pictures compare up to it."""
    total = sum(map(sum, picture))
    k = sum(map(sum, frame)) / total if total else 0.0
    ok = all(abs(p - q * k) <= 6 for fp, qp in zip(frame, picture) for p, q in zip(fp, qp))
    return k if ok else None


def test_the_overlay_fades_in_then_plays_the_mask_of_the_direction(tmp_path):
    if not os.path.exists(PROBE):
        raise AssertionError(f"the probe firmware is not built ({PROBE})")
    d = Device(tmp_path / "probe", program=[PROBE, "--state", str(tmp_path / "probe")])
    try:
        booted_device(d.start())
        bars_golden = os.path.join(GOLDEN, "desktop_bars_front.png")
        if os.environ.get("KIVO_UPDATE_GOLDEN"):
            time.sleep(1)
            assert_legible(d, "desktop_bars", "front")
            shutil.copy(panel_png(d), bars_golden)
        bars = frame_pixels(bars_golden)
        wait_until(lambda: (scale_of(frame_pixels(panel_png(d)), bars) or 0) > 0.5, 10, "the probe's bars")
        assert_legible(d, "desktop_bars", "front")

        for position, name in ((1, "down"), (0, "up")):
            frames = record_transition(d, position, len(d.log), str(tmp_path / name), bars)
            final = frames[-1]
            brightness = scale_of(final, bars)
            assert brightness and brightness > 0.5, f"{name}: the panel does not end on the bars"
            # Fade in: the bars under a uniform cover, darker frame by frame
            # (frames equal to the bars aside), nearly black at the end; the
            # new application starts 100 ms after the fade began, so the last
            # step may still let a little through.
            scales = [scale_of(f, final) for f in frames]
            first_mask = scales.index(None) if None in scales else len(frames)
            fade = [k for k in scales[:first_mask] if k < 0.97]
            assert fade, f"{name}: no fade"
            # (The panel's brightness may move a little meanwhile.)
            assert all(b <= a + 0.05 for a, b in zip(fade, fade[1:])), (name, fade)
            assert fade[0] - fade[-1] > 0.5, (name, fade)
            assert fade[-1] < 0.15, (name, fade)
            # Then the mask's frames for the direction, in order, each one of
            # the golden strip's (whose last frame lets everything through).
            mask = [f for f, k in zip(frames[first_mask:], scales[first_mask:]) if k is None]
            golden = os.path.join(GOLDEN, f"desktop_mask_{name}_front.png")
            if os.environ.get("KIVO_UPDATE_GOLDEN") and len(mask) == MASK_FRAMES - 1:
                write_strip(golden, mask + [final])
            want = strip_frames(golden)
            assert len(want) == MASK_FRAMES
            # Each frame up to its own brightness, which stays near the
            # final frame's (it follows the light sensor, and may move).
            k = brightness / scale_of(want[-1], bars)
            indices = []
            for f in mask:
                found = [i for i, g in enumerate(want) if (scale_of(f, g) or 0) > 0.7 * k]
                assert found, f"{name}: a mask frame is not one of {golden}"
                indices.append(found[0])
            # In order; a frame shows twice when the panel's brightness moved
            # meanwhile. A loaded host may drop a frame now and then, never most.
            assert indices == sorted(indices), (name, indices)
            assert len(set(indices)) >= MASK_FRAMES // 2, (name, indices)
    finally:
        d.stop()
