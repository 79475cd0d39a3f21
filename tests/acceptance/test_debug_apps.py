"""The debug applications on a running device, started by `loader open` and
worked through the bench's keys, switch, encoder, battery, charger, light and
card: what both panels show (golden frames in golden/debug_*.png, and for the
display tests the pattern's pixels against a model written here from the
patterns' rules), what they log and what the speaker plays.

KIVO_UPDATE_GOLDEN=1 writes the golden frames from what the panels show
(look at each at full scale before it is committed)."""
import os
import re
import shutil
import time
import wave

import pytest
from PIL import Image

from device import wait_until
from legibility import assert_legible
from test_gui import GOLDEN, panel_png, pixels
from test_input import debug_device, plain, wait_input

W, H = 72, 16
BW, BH = 160, 80
# The status bar's column of icons at the right of the back display.
STATUS_COLUMN = 12
FRONT_COLORS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255), (255, 255, 255)]


def open_app(d, name, args=""):
    since = len(d.log)
    assert d.bench(f'cli loader open "{name}" {args}'.strip()) == []
    wait_until(lambda: any(plain(line).endswith(f"[Loader] Starting {name}") for line in d.log[since:]), 10,
               f"the loader to start {name}")
    return since


def key(d, name, long=False):
    since = len(d.log)
    d.bench(f"key press {name}")
    if long:
        wait_input(d, since, f"Long {name.capitalize()}")
    d.bench(f"key release {name}")
    wait_input(d, since, f"Release {name.capitalize()}")


def encoder(d, delta):
    since = len(d.log)
    d.bench(f"encoder {delta}")
    wait_input(d, since, "Release Up" if delta > 0 else "Release Down")


def picture(d, which):
    return pixels(panel_png(d, which))[1]


def assert_panel(d, which, name, timeout=10, settle=0.3, ignore=(), on_purpose=(), same=None):
    """The panel shows golden/debug_<name>_<which>.png, outside the rectangles `ignore` ((x0, y0,
    x1, y1), ends excluded), legibly (legibility.py; `on_purpose`: the texts the scene scrolls
    there on purpose; `same(got, want)`: when two pixels match, equality by default). When
    updating, it is written from the panel once that has held still for `settle` seconds
    (readings that average need longer), and only of a legible scene."""
    golden = os.path.join(GOLDEN, f"debug_{name}_{which}.png")
    width = W if which == "front" else BW
    keep = [not any(x0 <= i % width < x1 and y0 <= i // width < y1 for x0, y0, x1, y1 in ignore)
            for i in range(width * (H if which == "front" else BH))]
    if os.environ.get("KIVO_UPDATE_GOLDEN"):
        previous, still_since = None, time.monotonic()
        while time.monotonic() - still_since < settle:
            now = [px for px, k in zip(picture(d, which), keep) if k]
            if now != previous:
                previous, still_since = now, time.monotonic()
            time.sleep(0.1)
        assert_legible(d, f"debug_{name}", which, on_purpose)
        shutil.copy(panel_png(d, which), golden)
    size, want = pixels(golden)

    match = same or (lambda a, b: a == b)

    def shows():
        return all(match(a, b) for a, b, k in zip(picture(d, which), want, keep) if k)
    try:
        wait_until(shows, timeout, f"the {which} panel to show {golden}")
    except AssertionError as e:
        raise AssertionError(f"{e}; it shows {panel_png(d, which)}") from None
    assert_legible(d, f"debug_{name}", which, on_purpose)


def lit(px):
    return px != (0, 0, 0)


@pytest.fixture
def device(device_factory):
    return debug_device(device_factory)


# --- The front display test ------------------------------------------------------------------------

def front_mask(pattern):
    """Which pixels a still pattern lights (a model of the patterns' rules)."""
    def on(x, y):
        return {
            0: (x // 4) % 2 == (y // 4) % 2,
            1: y % 2 == 0,
            2: x % 2 == 0,
            3: True,
            4: any(b <= x < b + W // 6 for b in (0, W // 3, 2 * W // 3)),
            5: (x, y) in cross_points(),
            6: x in (0, W - 1) or y in (0, H - 1),
        }[pattern]
    return [on(x, y) for y in range(H) for x in range(W)]


def cross_points():
    """Both diagonals as a line from corner to corner is drawn (Bresenham)."""
    points = set()
    for (x0, y0, x1, y1) in ((0, 0, W - 1, H - 1), (0, H - 1, W - 1, 0)):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x1 > x0 else -1), (1 if y1 > y0 else -1)
        err, x, y = dx + dy, x0, y0
        while True:
            points.add((x, y))
            if (x, y) == (x1, y1):
                break
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x += sx
            if e2 <= dx:
                err += dx
                y += sy
    return points


FRONT_NAMES = ["chess", "horizontal_lines", "vertical_lines", "full_fill", "rectangulars", "cross", "frame",
               "gradient", "gradient_low"]


def test_front_display_test_patterns_colours_and_its_power_line(device):
    d = device
    open_app(d, "FrontDisplayTest")
    assert_panel(d, "back", "front_test_chess")
    for pattern, name in enumerate(FRONT_NAMES):
        if pattern:
            key(d, "ok")
        # The front's brightness follows the room's light, which the light sensor's filter
        # reaches over the first seconds: which pixels are lit is compared with the golden
        # frame, then a frame drawn at one brightness is awaited for the colours.
        assert_panel(d, "front", f"front_test_{name}", same=lambda a, b: lit(a) == lit(b))
        frame = {}

        def one_brightness():
            frame["shown"] = shown = picture(d, "front")
            if pattern <= 6:
                return len({px for px in shown if lit(px)}) == 1
            return all(len({shown[y * W + x] for y in range(H)}) == 1 for x in range(W))
        wait_until(one_brightness, 10, f"the {name} pattern drawn at one brightness")
        shown = frame["shown"]
        if pattern <= 6:
            # A still pattern lights exactly its pixels, all in one colour, red's.
            assert [lit(px) for px in shown] == front_mask(pattern), name
            colours = {px for px in shown if lit(px)}
            assert len(colours) == 1 and all(c[1] == 0 and c[2] == 0 for c in colours), (name, colours)
        else:
            # The gradients: every column one colour, red only.
            columns = [{shown[y * W + x] for y in range(H)} for x in range(W)]
            assert all(len(c) == 1 for c in columns), name
            assert all(px[1] == 0 and px[2] == 0 for px in shown), name

    # The animated bars grow from the left of each third; the noise lights about its share.
    def bars(shown):
        for y in range(H):
            for b in (0, W // 3, 2 * W // 3):
                row = [lit(shown[y * W + x]) for x in range(b, b + W // 3)]
                if row != [True] * sum(row) + [False] * (W // 3 - sum(row)):
                    return False
        return True
    key(d, "ok")
    # (Until the key is handled the gradient still shows. The matrix takes a new frame while the
    # panel is read, so rows may come from two frames: each row is checked on its own.)
    wait_until(lambda: (lambda shown: any(lit(px) for px in shown) and bars(shown))(picture(d, "front")), 5,
               "the animated bars")
    for _ in range(5):
        assert bars(picture(d, "front"))
    key(d, "ok")
    for share in (0.10, 0.25, 0.50):
        key(d, "ok")
        time.sleep(0.2)
        counts = [sum(1 for px in picture(d, "front") if lit(px)) for _ in range(4)]
        assert all(abs(c / (W * H) - share) < 0.07 for c in counts), (share, counts)

    # Encoder down: the next colour, green, on the wrapped-around first pattern.
    key(d, "ok")
    encoder(d, -1)
    assert_panel(d, "back", "front_test_chess_green")
    wait_until(lambda: {px for px in picture(d, "front") if lit(px)} and
               all(px[0] == 0 and px[2] == 0 for px in picture(d, "front")), 5, "green chess")
    assert [lit(px) for px in picture(d, "front")] == front_mask(0)

    # Long Start powers the matrix off; Back ends the test and the line comes back,
    # so the next application's frames show.
    key(d, "start", long=True)
    wait_until(lambda: not any(lit(px) for px in picture(d, "front")), 5, "the matrix dark")
    since = len(d.log)
    key(d, "back")
    wait_until(lambda: any(plain(line).endswith("[Kivo] Scene Start entered") for line in d.log[since:]), 15,
               "the focus-timer application again")
    wait_until(lambda: any(lit(px) for px in picture(d, "front")), 10, "the next application's frames")


# --- The back display test -------------------------------------------------------------------------

def grey(c):
    return (15 - c) * 17


def back_model(pattern, c):
    """The grey of every pixel of a still pattern at colour index c."""
    def at(x, y):
        if pattern == 0:
            return grey(c)
        if pattern == 1:
            return grey(15 - c)
        if pattern == 2:
            return grey(c) if (x // 16 + y // 16) % 2 == 0 else 0
        band_v, band_h = x // (BW // 16), y // (BH // 16)
        if pattern == 3:
            return grey(band_v) if band_v >= c else 0
        if pattern == 4:
            return grey(band_h) if band_h >= c else 0
        if pattern == 5:
            return grey(band_v) if 15 - band_v > c else 0
        if pattern == 6:
            return grey(band_h) if 15 - band_h > c else 0
    return [at(x, y) for y in range(BH) for x in range(BW)]


BACK_NAMES = ["fill", "fill_inverted", "checker", "gradient_h", "gradient_v", "gradient_hr", "gradient_vr"]


def test_back_display_test_patterns_greys_and_its_label(device):
    d = device
    open_app(d, "BackDisplayTest")
    # Colour index 3 (grey 12 of 15), so that each band rule leaves bands on both sides.
    for _ in range(3):
        encoder(d, -1)
    assert_panel(d, "front", "back_test_fill_80")
    for pattern, name in enumerate(BACK_NAMES):
        if pattern:
            key(d, "ok")
        assert_panel(d, "back", f"back_test_{name}")
        assert [px[0] for px in picture(d, "back")] == back_model(pattern, 3), name
    # The random patterns draw only in the colour (Rand Gr: greys below it), the bars move.
    key(d, "ok")
    time.sleep(0.3)
    rand = [px[0] for px in picture(d, "back")]
    assert set(rand) <= {0, grey(3)} and 0.03 < sum(1 for v in rand if v) / len(rand) < 0.12
    key(d, "ok")
    time.sleep(0.3)
    # Each a grey below the colour's (the panel's four bits round it to one of its levels).
    assert max(px[0] for px in picture(d, "back")) <= grey(3)
    # Tearing V, then H: one bar that moves (two where the panel takes a frame while it is read).
    for _ in range(3):
        key(d, "ok")
    for axis in ("columns", "rows"):
        def bar():
            shown = picture(d, "back")
            return frozenset((i % BW if axis == "columns" else i // BW) for i, px in enumerate(shown) if px[0])
        wait_until(lambda: 0 < len(bar()) <= 2 * 10, 5, f"a bar of 10 {axis}")
        first = bar()
        wait_until(lambda: 0 < len(bar()) <= 2 * 10 and bar() != first, 5, "the tearing bar to move")
        key(d, "ok")
    # Wrapped to Fill; Up from colour 0 wraps to 15, black, and the label says 0 %.
    for _ in range(4):
        encoder(d, 1)
    assert_panel(d, "front", "back_test_fill_0", settle=1)
    wait_until(lambda: not any(px[0] for px in picture(d, "back")), 5, "Fill in black")
    key(d, "back")


# --- Applications that show what they read -------------------------------------------------------

BANNER = re.compile(r"Firmware version:\t(\S+)|Git Commit:\t+(\S+)|Git Branch:\t+(\S+)")


def rows_of(shown, width):
    return [bytes(v for px in shown[y * width:(y + 1) * width] for v in px) for y in range(len(shown) // width)]


def text_picture(d, text):
    """The back panel's lit rows and columns of `text` as Dummy shows it (the same label font),
    left of the status column."""
    def text_lit(shown):
        return [i for i, px in enumerate(shown) if lit(px) and i % BW < BW - STATUS_COLUMN]
    open_app(d, "Dummy", text)
    wait_until(lambda: text_lit(picture(d, "back")), 5, "Dummy's text")
    time.sleep(0.3)
    shown = picture(d, "back")
    xs = [i % BW for i in text_lit(shown)]
    ys = [i // BW for i in text_lit(shown)]
    crop = [shown[y * BW + x] for y in range(min(ys), max(ys) + 1) for x in range(min(xs), max(xs) + 1)]
    d.bench("cli loader kill")
    return rows_of(crop, max(xs) - min(xs) + 1)


def contains(shown, part):
    rows = rows_of(shown, BW)
    for y in range(len(rows) - len(part) + 1):
        start = rows[y].find(part[0])
        while start >= 0:
            if start % 3 == 0 and all(rows[y + k][start:start + len(part[k])] == part[k] for k in range(len(part))):
                return True
            start = rows[y].find(part[0], start + 1)
    return False


def test_about_shows_the_version_record_and_scrolls(device):
    d = device
    # The record as the start-up banner gives it.
    values = {}
    for line in d.log:
        for m in BANNER.finditer(line):
            for name, value in zip(("version", "commit", "branch"), m.groups()):
                if value:
                    values[name] = value
    assert set(values) == {"version", "commit", "branch"}, values
    pictures = {name: text_picture(d, value) for name, value in values.items()}
    open_app(d, "About")
    wait_until(lambda: all(contains(picture(d, "back"), p) for p in pictures.values()), 10,
               f"About to show {values}")
    top = picture(d, "back")
    encoder(d, 1)
    wait_until(lambda: picture(d, "back") != top, 5, "the window to scroll")


def test_input_test_counts_and_keeps_running_across_a_switch_move(device):
    d = device
    open_app(d, "Input Test")
    assert_panel(d, "back", "input_test_start")
    since = len(d.log)
    for name in ("ok", "ok", "start"):
        key(d, name)
    encoder(d, 1)
    encoder(d, -1)
    encoder(d, -1)
    mark = len(d.log)
    d.bench("switch 3")
    wait_input(d, mark, "Release Apps")
    # OK 2, Start 1, encoder -1, the switch at Apps; and no other application started.
    assert_panel(d, "back", "input_test_counted")
    time.sleep(0.5)
    assert not any("[Loader] Starting" in plain(line) for line in d.log[since:]), d.log[since:]
    key(d, "back")
    assert_panel(d, "back", "input_test_start")
    # Long Back ends it, and the desktop, unpinned, starts an application again.
    since = len(d.log)
    key(d, "back", long=True)
    wait_until(lambda: any("[Loader] Application stopped" in plain(line) for line in d.log[since:]), 10,
               "the test to end")
    wait_until(lambda: any("[Loader] Starting" in plain(line) for line in d.log[since:]), 10,
               "the next application")


def test_power_info_follows_battery_and_charger(device):
    d = device
    open_app(d, "Power")
    assert_panel(d, "front", "power_menu")
    encoder(d, 1)
    encoder(d, 1)
    key(d, "ok")
    # The charge (its percent after the state) is an estimate that moves on its own.
    assert_panel(d, "back", "power_info_idle", timeout=20, settle=3, ignore=[(30, 0, 60, 12)])
    d.bench("battery ma 500")
    assert_panel(d, "back", "power_info_battery_current", timeout=20, settle=3, ignore=[(30, 0, 60, 12)])
    d.bench("usb plug cc1 default")
    d.bench("charger status 3")
    assert_panel(d, "back", "power_info_fast_charge", timeout=20, settle=3, ignore=[(60, 0, 90, 12)])
    # Ok: the whole matrix white; Back twice: the menu again.
    key(d, "ok")
    wait_until(lambda: len(set(picture(d, "front"))) == 1 and lit(picture(d, "front")[0]), 5, "the white matrix")
    key(d, "back")
    key(d, "back")
    assert_panel(d, "front", "power_menu")


def test_gui_test_shows_one_editor_row_at_a_time_on_the_front_and_logs_each_change(device):
    d = device
    open_app(d, "Gui Test")
    assert_panel(d, "front", "gui_test_mode")
    # "Channel" beside its value is wider than the matrix: it runs by, and its box moves.
    label = [(8, 0, 38, H)]
    encoder(d, 1)
    assert_panel(d, "front", "gui_test_channel", ignore=label, on_purpose=("Channel",))
    since = len(d.log)
    key(d, "ok")
    encoder(d, 1)
    key(d, "back")  # ends the edit, and the change is reported
    wait_until(lambda: any(plain(line).endswith("[GuiTest] Channel set: 2440") for line in d.log[since:]), 10,
               "the change to be logged")
    assert_panel(d, "front", "gui_test_channel_2440", ignore=label, on_purpose=("Channel",))
    for _ in range(3):
        encoder(d, 1)
    assert_panel(d, "front", "gui_test_time_infinite")
    key(d, "back")
    wait_until(lambda: any("[Loader] Application stopped" in plain(line) for line in d.log[since:]), 10,
               "Gui Test to end on Back")


def test_light_sensor_test_follows_the_bench_light(device):
    d = device
    open_app(d, "LightSensorTest")
    d.bench("light raw 1000 100")
    # The mean is of the last five readings, one a second.
    assert_panel(d, "back", "light_raw_1000_100", timeout=20, settle=7)
    d.bench("light raw 50 5")
    assert_panel(d, "back", "light_raw_50_5", timeout=20, settle=7)


# --- Sound ---------------------------------------------------------------------------------------

# The Sound test's files (applications/debug/assets/gen_debug_assets.py): pitch by card path.
TONES = {"start_low": 440, "start_high": 880, "back": 330, "ok": 660, "ok_bright": 1320}


def recordings(d):
    folder = os.path.join(d.state_dir, "sai")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def pitch(path):
    """The recording's pitch from its rising zero crossings over its loud part."""
    with wave.open(path) as w:
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
    samples = [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data), 2)]
    loud = [i for i, s in enumerate(samples) if abs(s) > 500]
    if not loud:
        return 0
    part = samples[loud[0]:loud[-1]]
    rising = sum(1 for a, b in zip(part, part[1:]) if a < 0 <= b)
    return rising * rate / len(part)


def played_after(d, before):
    wait_until(lambda: dict(line.partition(" ")[::2] for line in d.bench("sai")).get("enabled") == "0", 10,
               "the audio interface to stop")
    wait_until(lambda: len(recordings(d)) > len(before), 10, "a recording")
    return [pitch(os.path.join(d.state_dir, "sai", f)) for f in recordings(d) if f not in before]


def nearest_tone(frequency):
    return min(TONES, key=lambda name: abs(TONES[name] - frequency))


def test_sound_plays_the_file_its_key_selects(device):
    d = device
    since = open_app(d, "Sound")
    d.wait_for_count("[Sound] \x1b[0mAdd sound: ", len(TONES))
    listed = [plain(line).split("Add sound: ")[1] for line in d.log[since:] if "Add sound: " in line]
    assert sorted(listed) == sorted(TONES)
    assert_panel(d, "back", "sound_lists")
    # The list's first row (START) shows the folder's first file; Ok on the list edits
    # it, Up steps to the next file, Ok ends the edit.
    first_start = [n for n in listed if n.startswith("start")][0]
    for press, want in (("start", first_start), ("back", "back")):
        before = recordings(d)
        key(d, press)
        heard = played_after(d, before)
        assert heard and nearest_tone(heard[-1]) == want, (press, heard)
        assert abs(heard[-1] - TONES[want]) < TONES[want] * 0.05


def test_sound_without_a_folder_offers_no_data_and_plays_nothing(device):
    d = device
    for path in ("/ext/sound/OK/ok.snd", "/ext/sound/OK/ok_bright.snd", "/ext/sound/OK"):
        d.bench(f"cli storage remove {path}")
    assert "Storage error" in "\n".join(d.bench("cli storage list /ext/sound/OK"))
    open_app(d, "Sound")
    assert_panel(d, "back", "sound_no_ok_folder")
    before = recordings(d)
    key(d, "ok")
    time.sleep(1)
    assert recordings(d) == before


# --- Storage -------------------------------------------------------------------------------------

SIZES = [n * 512 for n in (1, 2, 5, 10, 50, 64, 128, 256)]
RATE = re.compile(r"\[I\]\[StorageBenchmark\] (Write|Read) (\d+) bytes took [\d.]+ ms, speed [\d.]+ KiB/s "
                  r"\([\d.]+ MiB/s\)$")


def benchmark_lines(d, since):
    wait_until(lambda: any("Read 131072 bytes" in line or "Failed to read 256 blocks" in line
                           for line in d.log[since:]), 120, "the benchmark's last size")
    return [plain(line) for line in d.log[since:] if "[StorageBenchmark]" in line]


def test_storage_benchmark_logs_every_block_size(device):
    d = device
    since = open_app(d, "StorageBenchmark")
    lines = benchmark_lines(d, since)
    assert "[I][StorageBenchmark] SD card is alive" in lines[0]
    assert any(line.endswith("Listing /ext directory") for line in lines)
    assert any(re.search(r"Total files: \d+$", line) for line in lines)
    assert any(re.search(r"Total directories: [1-9]\d*$", line) for line in lines)
    rates = [(m.group(1), int(m.group(2))) for m in (RATE.search(line) for line in lines) if m]
    assert rates == [(kind, size) for size in SIZES for kind in ("Write", "Read")], lines
    assert not any("[E]" in line for line in lines)


def test_storage_benchmark_on_a_card_that_stops_taking_writes(device):
    d = device
    # Enough for the file's creation and its first sizes, not for all of them.
    d.bench("card fault write-after 60")
    since = open_app(d, "StorageBenchmark")
    lines = benchmark_lines(d, since)
    d.bench("card fault none")
    text = "\n".join(lines)
    short = [m for m in (re.search(r"Tried to write (\d+) bytes, wrote (\d+)$", line) for line in lines) if m]
    assert short and int(short[0].group(2)) < int(short[0].group(1)), text
    size = int(short[0].group(1))
    at = text.index(short[0].group(0))
    after = text[at:]
    # The write test of that size ends; its read test still runs, on the shorter file.
    assert f"Failed to write {size // 512} blocks" in after
    assert re.search(rf"(Tried to read {size} bytes, read \d+|Read {size} bytes took)", after), text
    # And the benchmark goes on with every larger size, down to its read test.
    for larger in (s for s in SIZES if s > size):
        assert re.search(rf"(Tried to read {larger} bytes|Read {larger} bytes took)", after), (larger, text)
    d.check_running("the device after the benchmark")


# --- Animations ----------------------------------------------------------------------------------

def test_animation_player_plays_or_says_it_failed(device):
    d = device
    open_app(d, "AnimationPlayer")
    assert_panel(d, "back", "animation_running")
    first = picture(d, "front")
    wait_until(lambda: picture(d, "front") != first, 5, "the animation to move")
    since = len(d.log)
    key(d, "back")
    open_app(d, "AnimationPlayer", "/ext/animations/missing.anim")
    assert_panel(d, "back", "animation_failed")
    assert any(plain(line).endswith("[E][AnimationPlayer] Failed to load animation") for line in d.log[since:])


def test_lottie_player_plays_moves_its_slot_or_says_it_failed(device):
    d = device
    open_app(d, "Lottie Player")
    assert_panel(d, "back", "lottie_playing")
    wait_until(lambda: any(lit(px) for px in picture(d, "front")), 5, "the wave")
    since = len(d.log)
    for _ in range(3):
        encoder(d, 1)
    encoder(d, -1)
    time.sleep(0.5)
    assert not any("Failed to override slot" in line for line in d.log[since:])
    key(d, "back")
    open_app(d, "Lottie Player", "/ext/none.json")
    assert_panel(d, "back", "lottie_failed")
