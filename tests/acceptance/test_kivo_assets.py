"""The focus-timer application's asset pack on the card: a card made by tools/card create and the
card a device makes on its first boot hold every file of the pack's list, as the build made it;
and the application's code opens no asset path the list leaves out."""
import os
import re
import subprocess

from device import BUILD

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
    d.wait_card_idle()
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
