"""The device name at boot: the name file on the card, as tools/card puts and
reads it, and what a fresh, a long or a refused file turns into."""
import os
import subprocess

import pytest

from device import BUILD

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
NAME_FILE = "/ext/apps_data/settings/name.txt"


def card(*args):
    env = dict(os.environ, KIVO_BUILD=BUILD)
    return subprocess.run([os.path.join(REPO, "tools", "card"), *args], env=env, check=True, capture_output=True)


def read_name_file(d, tmp_path):
    out = tmp_path / "name.txt"
    card("get", os.path.join(d.state_dir, "card.img"), NAME_FILE, str(out))
    return out.read_bytes()


def test_a_fresh_card_gets_the_default_name_file(device_factory, tmp_path):
    d = device_factory().start()
    d.wait_for("Startup complete")
    d.wait_for("Device name: KIVO Box")
    assert any("Default name used" in line for line in d.log)
    d.stop()
    assert read_name_file(d, tmp_path) == b"KIVO Box"  # no terminator, no line end


@pytest.mark.parametrize("stored, name, stored_after", [
    (b"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRST", b"ABCDEFGHIJKLMNOPQRSTUVWXY"),
    (b"Kitchen timer #1", "KIVO Box", b"KIVO Box"),
    ("K\u00fcche".encode(), "KIVO Box", b"KIVO Box"),
    (b"Desk\n", "KIVO Box", b"KIVO Box"),
], ids=["25 characters", "number sign", "UTF-8 letter", "line end"])
def test_the_name_file_read_at_boot(device_factory, tmp_path, stored, name, stored_after):
    d = device_factory()
    image = os.path.join(d.state_dir, "card.img")
    card("create", image)
    seed = tmp_path / "seed.txt"
    seed.write_bytes(stored)
    card("put", image, str(seed), NAME_FILE)

    d.start()
    d.wait_for(f"Device name: {name}")
    replaced = any("Disallowed device name in storage" in line for line in d.log)
    assert replaced == (name == "KIVO Box"), "\n".join(d.log)
    d.stop()
    assert read_name_file(d, tmp_path) == stored_after
