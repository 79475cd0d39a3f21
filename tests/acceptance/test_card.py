"""The card: the device brings up the card in its slot, mounts both volumes
from the image in its state folder, and leaves files seeded with tools/card
intact; card faults from the bench."""
import os
import subprocess
import time

from device import BUILD

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
CARD = [os.path.join(REPO, "tools", "card")]


def card(*args):
    env = dict(os.environ, KIVO_BUILD=BUILD)
    return subprocess.run(CARD + list(args), env=env, check=True, capture_output=True, text=True).stdout


def card_stats(d):
    return {k: int(v) for k, v in (line.split() for line in d.bench("card stats"))}


def wait_for_reads(d, minimum, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        stats = card_stats(d)
        if stats["read"] >= minimum:
            return stats
        time.sleep(0.1)
    raise AssertionError(f"the card was not read: {card_stats(d)}; log:\n" + "\n".join(d.log[-40:]))


STORAGE_ERRORS = ("Storage bsp init failed", "Backup mount failed", "External mount failed", "SD card init failed")


def test_seeded_card_mounts_and_keeps_its_files(device_factory, tmp_path):
    d = device_factory()
    os.makedirs(d.state_dir, exist_ok=True)
    image = os.path.join(d.state_dir, "card.img")
    card("create", image)
    seed = tmp_path / "hello.txt"
    seed.write_bytes(b"seeded before boot\n" * 100)
    card("put", image, str(seed), "/ext/hello.txt")

    d.start()
    d.wait_for("Startup complete")
    # No eMMC on this board: the host falls back to the SD card.
    d.wait_for("MMC init failed, trying SD card")
    # Both volumes mounted: partition table, boot regions and the FAT of each.
    wait_for_reads(d, 8)
    d.let_run(500)
    assert not [line for line in d.log if any(e in line for e in STORAGE_ERRORS)], "\n".join(d.log)
    d.stop()

    out = tmp_path / "back.txt"
    card("get", image, "/ext/hello.txt", str(out))
    assert out.read_bytes() == seed.read_bytes()


def test_card_is_made_on_first_use(device_factory):
    d = device_factory()
    d.first_use_done = False  # the device, not the harness, makes the card
    d.start()
    d.wait_for("Startup complete")
    wait_for_reads(d, 8, timeout=30.0)
    assert not [line for line in d.log if any(e in line for e in STORAGE_ERRORS)], "\n".join(d.log)
    d.stop()
    info = card("info", os.path.join(d.state_dir, "card.img"))
    assert "/bkp" in info and "/ext" in info


def test_card_fault_commands(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    for fault in ("read", "write", "absent", "slow", "none"):
        d.bench(f"card fault {fault}")
        assert d.bench("card fault") == [fault]
    try:
        d.bench("card fault sideways")
    except RuntimeError as e:
        assert "usage" in str(e)
    else:
        raise AssertionError("an unknown fault was accepted")
