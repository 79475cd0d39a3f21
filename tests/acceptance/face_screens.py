"""What the tests of the device's face share: a device started on a board and at a switch
position, short and long key presses, the loader's starts, and golden frames of both displays
(kivo_screens.assert_screen: golden/face_<name>_front.png and _back.png, with their moving
parts; KIVO_UPDATE_GOLDEN=1 writes them, to be looked at before they are committed)."""
import os
import subprocess

from device import BUILD, wait_until
from kivo_screens import assert_screen
from test_kivo_app import tap  # noqa: F401 (a short press; up and down turn the encoder)

CARD_TOOL = os.path.join(BUILD, "bin", "kivo-card")
SHIP_MODE_EXIT_STATUS = 80


def board(d, *lines):
    """The board the device has from power-on (before its first start)."""
    os.makedirs(d.state_dir, exist_ok=True)
    with open(os.path.join(d.state_dir, "board-power.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def started(d, position=None, *board_lines):
    """Starts the device on the board (unless it runs already); with a position, waits until
    the desktop has started that position's application (its title card or first screen is on
    its way)."""
    if board_lines:
        board(d, *board_lines)
    if not d.running():
        d.start()
    d.wait_for("Startup complete")
    if position is not None:
        name = {2: "Software Power Off", 3: "AppsMenu", 4: "Settings menu"}[position]
        d.bench(f"switch {position}")
        d.wait_for(f"Starting {name}", timeout=30)
    return d


def screen(d, name, settle=1.5, seconds=3.0, on_purpose=None):
    assert_screen(d, f"face_{name}", settle=settle, seconds=seconds, on_purpose=on_purpose)


def starts_after(d, mark, name, timeout=20):
    """Waits for the loader to start `name` after log index `mark`."""
    needle = f"[Loader] \x1b[0mStarting {name}"
    wait_until(lambda: any(line.endswith(needle) for line in d.log[mark:]), timeout, f"the loader to start {name}")


def card_ls(d, path):
    out = subprocess.run([CARD_TOOL, "ls", os.path.join(d.state_dir, "card.img"), path], capture_output=True,
                         text=True)
    return out.stdout if out.returncode == 0 else None
