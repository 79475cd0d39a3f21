"""Golden frames of the focus-timer application's screens, many of which move: animations loop,
marks and bars blink, the invitation bounces, the back display's timer card mirrors the front.

When golden frames are written (KIVO_UPDATE_GOLDEN=1; look at each before it is committed) each
panel is sampled for a while: the last sample is golden/<name>_<panel>.png and the pixels that
changed meanwhile are its moving part, golden/<name>_<panel>_blink.png (white where it moves;
no file when nothing moved). A panel passes once it shows the golden frame outside its moving
part. Where most of a panel moves (a looping animation over the whole matrix), that would check
little: the front then passes once the record of every frame it showed (bench
`display front record`) holds the golden frame itself, which a loop comes back to."""
import os
import shutil
import time

from PIL import Image

from device import load_factor, wait_until
from legibility import assert_legible
from test_gui import GOLDEN, panel_png, pixels

# The record holds at most this many frames (sim/board/led_matrix.cpp).
MAX_RECORDED_FRAMES = 1000
# The pause overlay dims the picture it freezes by 160 of 255: what is left of the brightest.
PAUSE_DIMMED = 95 / 255


def updating():
    return bool(os.environ.get("KIVO_UPDATE_GOLDEN"))


def paths(name, which):
    return os.path.join(GOLDEN, f"{name}_{which}.png"), os.path.join(GOLDEN, f"{name}_{which}_blink.png")


def write_golden(d, name, seconds):
    """Samples both panels together for `seconds`: the last samples become the golden frames."""
    samples = {"front": [], "back": []}
    last_png = {}
    d.bench("display front record on")
    end = time.monotonic() + seconds
    while True:
        for which in samples:
            last_png[which] = panel_png(d, which)
            samples[which].append(pixels(last_png[which]))
        if time.monotonic() >= end:
            break
        time.sleep(0.05)
    for which, taken in samples.items():
        golden, moving_png = paths(name, which)
        shutil.copy(last_png[which], golden)
        size, last = taken[-1]
        moving = [255 if any(frame[k] != last[k] for _, frame in taken) else 0 for k in range(len(last))]
        if any(moving):
            mask = Image.new("L", size)
            mask.putdata(moving)
            mask.save(moving_png)
        elif os.path.exists(moving_png):
            os.remove(moving_png)
        if which == "front" and mostly(moving):
            # Checked against the record: the frame the record holds most often, which the
            # loop has come back to (the latest of those).
            frames = saved_front_record(d)
            if frames:
                data = [tuple(pixels(f)[1]) for f in frames]
                most = max(data.count(f) for f in set(data))
                chosen = max(i for i, f in enumerate(data) if data.count(f) == most)
                shutil.copy(frames[chosen], golden)
    d.bench("display front record off")


def mostly(moving):
    return sum(1 for m in moving if m) * 2 > len(moving)


def moving_part(name, which, count):
    _, moving_png = paths(name, which)
    if not os.path.exists(moving_png):
        return [False] * count
    with Image.open(moving_png) as m:
        return [v != 0 for v in m.getdata()]


def saved_front_record(d):
    """The frames the front's record holds so far, as PNG paths in order."""
    folder = os.path.join(d.state_dir, "front-record")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    d.bench(f"display front record save {folder}")
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]


def assert_front_recorded(d, golden, timeout=15):
    want = pixels(golden)
    d.bench("display front record on")
    checked = 0
    end = time.monotonic() + timeout * load_factor()
    try:
        while True:
            frames = saved_front_record(d)
            if any(pixels(f) == want for f in frames[checked:]):
                return
            checked = len(frames)
            if checked >= MAX_RECORDED_FRAMES:
                d.bench("display front record on")
                checked = 0
            d.check_running(f"the front panel to show {golden}")
            assert time.monotonic() < end, f"the front panel never showed {golden}; its last frames: {frames[-3:]}"
            time.sleep(0.3)
    finally:
        d.bench("display front record off")


def assert_panel(d, name, which):
    golden, _ = paths(name, which)
    size, want = pixels(golden)
    moving = moving_part(name, which, len(want))
    if which == "front" and mostly(moving):
        assert_front_recorded(d, golden)
        return

    def shown():
        got_size, got = pixels(panel_png(d, which))
        return got_size == size and all(m or g == w for g, w, m in zip(got, want, moving))
    try:
        wait_until(shown, 10, f"the {which} panel to show {golden} outside its moving part")
    except AssertionError as e:
        raise AssertionError(f"{e}; it shows {panel_png(d, which)}") from None


def assert_screen(d, name, settle=1.5, seconds=3.0, on_purpose=None):
    """Both displays show golden/<name>_front.png and golden/<name>_back.png outside their
    moving parts, and legibly (legibility.py; `on_purpose` maps "front" and "back" to the texts
    that the scene scrolls, marquees or clips there on purpose). Golden frames are written after `settle` seconds
    (what slides in has come to rest) from `seconds` of samples of each panel, and only of a
    legible screen."""
    if updating():
        # The frames were taken from the panels: a screen that does not last may be gone now.
        time.sleep(settle)
        for which in ("front", "back"):
            assert_legible(d, name, which, (on_purpose or {}).get(which, ()))
        write_golden(d, name, seconds)
        return
    for which in ("front", "back"):
        assert_panel(d, name, which)
        assert_legible(d, name, which, (on_purpose or {}).get(which, ()))


def assert_paused_screen(d, name):
    """As assert_screen, for a screen under the pause overlay. The overlay freezes the front's
    picture of the moment the pause came, blurred and dimmed, and the back's card mirrors it, so
    what shows under the overlay's row depends on that moment (the phase of an animation, a time
    that just changed). Each panel passes once it shows the golden frame outside its moving part,
    where a pixel that is dark in the golden frame may be any shade no brighter than a dimmed
    picture can be."""
    if updating():
        assert_screen(d, name)
        return
    for which in ("front", "back"):
        golden, _ = paths(name, which)
        size, want = pixels(golden)
        moving = moving_part(name, which, len(want))
        dimmed = int(max(max(p) for p in want) * PAUSE_DIMMED) + 1

        def shown():
            got_size, got = pixels(panel_png(d, which))
            return got_size == size and all(m or g == w or max(g) <= dimmed >= max(w)
                                            for g, w, m in zip(got, want, moving))
        try:
            wait_until(shown, 10, f"the {which} panel to show {golden} over a frozen picture")
        except AssertionError as e:
            raise AssertionError(f"{e}; it shows {panel_png(d, which)}") from None
        assert_legible(d, name, which)
