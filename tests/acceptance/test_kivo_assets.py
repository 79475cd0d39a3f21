"""The focus-timer application's asset pack on the card: a card made by tools/card create and the
card a device makes on its first boot hold every file of the pack's list, as the build made it;
the application's code opens no asset path the list leaves out; and a fresh device's start screen
shows no load-error picture on either display, where a device whose card lacks the pack does."""
import os
import re
import subprocess
import time

import pytest
from PIL import Image

from device import BUILD, Device

REPO = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
KIVO = os.path.join(REPO, "applications", "main", "kivo")
LIST = os.path.join(KIVO, "assets", "asset_paths.txt")
ASSETS = os.path.join(BUILD, "assets")


def listed():
    with open(LIST, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def card(*args, env=None):
    env = dict(os.environ, KIVO_BUILD=BUILD, **(env or {}))
    return subprocess.run([os.path.join(REPO, "tools", "card")] + list(args), env=env, check=True,
                          capture_output=True, text=True).stdout


def missing_or_different(image, out_dir):
    """The listed paths that the card lacks or holds with other bytes than the build's."""
    out_dir.mkdir()
    card("get", image, "/ext/apps_assets", str(out_dir / "apps_assets"))
    bad = []
    for path in listed():
        rel = path[len("/ext/"):]
        built = os.path.join(ASSETS, "ext", rel)
        got = out_dir / rel
        if not os.path.isfile(built) or os.path.getsize(built) == 0:
            bad.append(f"{path}: not built")
        elif not got.is_file():
            bad.append(f"{path}: not on the card")
        elif got.read_bytes() != open(built, "rb").read():
            bad.append(f"{path}: differs from the build's")
    return bad


def test_a_card_made_by_the_card_tool_holds_the_whole_pack(tmp_path):
    image = str(tmp_path / "card.img")
    card("create", image)
    assert missing_or_different(image, tmp_path / "got") == []
    # KIVO_CARD_ASSETS empty makes an empty card, as for a first boot.
    bare = str(tmp_path / "bare.img")
    card("create", bare, env={"KIVO_CARD_ASSETS": ""})
    assert "apps_assets" not in card("ls", bare, "/ext")


def test_a_first_boot_puts_the_pack_on_the_new_card(device_factory, tmp_path):
    d = device_factory().start()
    d.wait_for("Startup complete", timeout=30)
    # Its first files (the services' default settings) are written once no block has been
    # written for a second; the application keeps reading its animations meanwhile.
    last, since, end = None, time.monotonic(), time.monotonic() + 60
    while time.monotonic() - since < 1.0:
        assert time.monotonic() < end, "the card never stopped being written"
        written = [line for line in d.bench("card stats") if line.startswith("written")]
        if written != last:
            last, since = written, time.monotonic()
        time.sleep(0.1)
    d.stop()
    assert missing_or_different(os.path.join(d.state_dir, "card.img"), tmp_path / "got") == []


def test_the_application_opens_only_listed_assets():
    # Every asset file the application's code names (tests aside) is one the pack makes; a scene
    # naming a file the list lacks would show the load-error picture on a fresh device.
    names = set()
    literal = re.compile(r'"(/ext/apps_assets/[^"]+\.(?:anim|bin|png|json|snd))"')
    for folder, dirs, files in os.walk(KIVO):
        dirs[:] = [d for d in dirs if d != "tests"]
        for name in files:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    names.update(literal.findall(f.read()))
    assert names, "no asset paths found in the application's code"
    assert sorted(names - set(listed())) == []


# The picture the image widgets show for a file they cannot load
# (applications/services/gui/modules/load_error_image.cpp): a 9 x 9 frame with a cross.
LOAD_ERROR = ["#########", "##.....##", "#.#...#.#", "#..#.#..#", "#...#...#",
              "#..#.#..#", "#.#...#.#", "##.....##", "#########"]
LIT = [(x, y) for y, row in enumerate(LOAD_ERROR) for x, c in enumerate(row) if c == "#"]
DARK = [(x, y) for y, row in enumerate(LOAD_ERROR) for x, c in enumerate(row) if c == "."]


def load_error_places(path):
    """Where a picture (PNG) shows the load-error picture: every 9 x 9 window whose lit cells are
    all clearly brighter than its dark ones, whatever colour or dimming it is drawn with."""
    with Image.open(path) as im:
        grey = im.convert("L")
        w, h = grey.size
        px = grey.load()
    found = []
    for oy in range(h - 8):
        for ox in range(w - 8):
            dark = max(px[ox + x, oy + y] for x, y in DARK)
            if dark < 200 and min(px[ox + x, oy + y] for x, y in LIT) - dark >= 48:
                found.append((ox, oy))
    return found


def screens(d, tmp_path, n):
    front, back = tmp_path / f"front{n}.png", tmp_path / f"back{n}.png"
    d.bench(f"display front png {front} 1")
    d.bench(f"display back png {back}")
    return front, back


def start_screen(env, tmp_path, name):
    d = Device(tmp_path / name, env=env).start()
    d.wait_for("Scene Start entered", timeout=60)
    return d


@pytest.mark.skipif(not os.path.exists(os.path.join(KIVO, "scenes", "kivo_scene_start.cpp")),
                    reason="the focus-timer application's start scene is not built yet")
def test_a_fresh_device_shows_no_load_error_picture(tmp_path):
    # Without the pack the start screen's logo, header and icons fall back to the load-error
    # picture, which the check finds (within 20 s: the frames reach the panel models)...
    d = start_screen({"KIVO_CARD_ASSETS": ""}, tmp_path, "bare")
    try:
        end = time.monotonic() + 20
        while True:
            front, back = screens(d, tmp_path, "bare")
            if load_error_places(front):
                break
            assert time.monotonic() < end, "no load-error picture on the front of a device without the pack"
            time.sleep(0.2)
    finally:
        d.stop()
    # ...and a fresh device, whose first boot puts the pack on its card, shows none on either
    # display while the start logo plays and after it.
    d = start_screen({}, tmp_path, "fresh")
    try:
        for n in range(6):
            front, back = screens(d, tmp_path, n)
            assert load_error_places(front) == [], f"load-error picture on the front: {front}"
            assert load_error_places(back) == [], f"load-error picture on the back: {back}"
            time.sleep(0.5)
    finally:
        d.stop()
