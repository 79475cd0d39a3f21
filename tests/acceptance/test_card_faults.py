"""Card faults in a running device, with an SD card and with the eMMC of
production boards. What touches the card is the storage service's start-up
(card initialisation and the mount of both volumes) and the focus-timer
service, which loads its settings at start and writes the defaults when there
are none. So the faults meet the device at start: from power-on
(KIVO_CARD_FAULT), or injected through the bench into a running device and
carried over a reset, as a broken or missing card stays so when the device
restarts. The device must log the failure, keep running, lose no data on the
card, and come back once the fault is gone."""
import os
import shutil
import struct
import subprocess
import time

import pytest

from device import BUILD

# The focus-timer service's line (the application logs the same words for
# its own settings file).
TIMER_DEFAULTS = "[KivoTimer] \x1b[0mLoading default settings"

KIVO_CARD = os.path.join(BUILD, "bin", "kivo-card")
# What a device's first boot puts on a new card (the GUI's and the desktop's animations).
CARD_CONTENTS = os.path.join(BUILD, "assets", "ext")
SETTINGS = "/ext/apps_data/kivo_timer/settings_kivo.json"
MOUNT_ERRORS = ("Storage bsp init failed", "Backup mount failed", "External mount failed", "SD card init failed",
                "DMA operation")


def card_tool(*args):
    return subprocess.run([KIVO_CARD, *args], capture_output=True, text=True)


def seeded_card(d, tmp_path):
    """A card of the device's layout with one file on "/ext"; returns the
    image path and the file's content."""
    image = os.path.join(d.state_dir, "card.img")
    assert card_tool("create", image, "--size", str(320 << 20)).returncode == 0
    # Filled as a first boot fills a new card, so that what the device misses is the fault's doing.
    assert card_tool("put", image, CARD_CONTENTS, "/ext").returncode == 0
    keep = tmp_path / "keep.bin"
    keep.write_bytes(os.urandom(150000))
    assert card_tool("put", image, str(keep), "/ext/keep.bin").returncode == 0
    return image, keep.read_bytes()


def assert_in_order(lines, needles):
    at = 0
    for needle in needles:
        while at < len(lines) and needle not in lines[at]:
            at += 1
        assert at < len(lines), f"no {needle!r} (in order) in:\n" + "\n".join(lines)
        at += 1


def restart_with_fault(d, fault, boot):
    """Sets the bench's card fault, resets the device and waits until it has
    started for the `boot`-th time; returns where the new image's log begins
    (its first line), so that late lines of the image before are not taken
    for the new one's."""
    d.bench(f"card fault {fault}")
    d.bench("reset")
    d.wait_for_count("Startup complete", boot, timeout=20.0)
    lines = list(d.log)
    started = [at for at, line in enumerate(lines) if "Startup complete" in line][boot - 1]
    return max(at for at, line in enumerate(lines[:started]) if "[ZelkHalVersion]" in line)


def assert_alive(d):
    assert d._proc.poll() is None, "the device stopped:\n" + "\n".join(d.log[-40:])
    assert d.bench("card stats")
    assert not [line for line in d.log if "[CRASH]" in line or "zelk_check failed" in line], "\n".join(d.log)


def assert_card_sound(image, tmp_path, keep):
    """The seeded file is intact and the data volume passes the checker."""
    out = tmp_path / "back.bin"
    got = card_tool("get", image, "/ext/keep.bin", str(out))
    assert got.returncode == 0, got.stderr
    assert out.read_bytes() == keep
    with open(image, "rb") as f:
        mbr = f.read(512)
        start, count = struct.unpack_from("<II", mbr, 446 + 16 + 8)
        volume = tmp_path / "ext.img"
        with open(volume, "wb") as out_f:
            f.seek(start * 512)
            left = count * 512
            while left:
                chunk = f.read(min(left, 1 << 20))
                if chunk.strip(b"\0"):
                    out_f.write(chunk)
                else:
                    out_f.seek(len(chunk), os.SEEK_CUR)
                left -= len(chunk)
            out_f.truncate(count * 512)
    fsck = shutil.which("fsck.exfat") or "/usr/sbin/fsck.exfat"
    check = subprocess.run([fsck, "-n", str(volume)], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr


def settings_on_card(image, tmp_path):
    return card_tool("get", image, SETTINGS, str(tmp_path / "settings.json")).returncode == 0


# Fault from power-on, what the device logs for it (in order), and whether the
# timer's default settings reach the card in spite of it.
FAULTS = [
    ("absent", ["MMC init failed, trying SD card", "SD card init failed", "Storage bsp init failed: 1",
                TIMER_DEFAULTS], False),
    ("read", ["MMC init failed, trying SD card", "DMA operation error 0x00000002 for 1 blocks at 0x00000000",
              "Backup mount failed: not ready", TIMER_DEFAULTS], False),
    ("write", ["MMC init failed, trying SD card", "DMA operation error 0x00000002 for"], False),
    ("slow", ["MMC init failed, trying SD card", TIMER_DEFAULTS], True),
]


@pytest.mark.parametrize("fault,lines,written", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault_from_power_on_is_logged_survived_and_left_behind(device_factory, tmp_path, monkeypatch, fault, lines,
                                                                written):
    d = device_factory()
    image, keep = seeded_card(d, tmp_path)
    monkeypatch.setenv("KIVO_CARD_FAULT", fault)
    d.start()
    d.wait_for("Startup complete", timeout=30.0)
    d.wait_for(TIMER_DEFAULTS, timeout=30.0)
    # A first boot writes about a thousand blocks; through a slow card, at 200 ms a transfer,
    # that takes some 75 s on a quiet host.
    d.wait_card_idle(timeout=150.0 if fault == "slow" else 30.0)
    assert_in_order(d.log, lines)
    if fault == "slow":
        # Slower, but within the transfer timeout: no error at all.
        assert not [line for line in d.log if any(e in line for e in MOUNT_ERRORS)], "\n".join(d.log)
    if fault == "write":
        # The volumes mount (reads work); only the write fails.
        assert not [line for line in d.log if "mount failed" in line], "\n".join(d.log)
    assert_alive(d)
    assert d.bench("card fault") == [fault]

    # The fault goes; the next start brings the card up and the defaults are
    # written (unless they already were).
    mark = restart_with_fault(d, "none", 2)
    d.wait_card_idle()
    after = d.log[mark:]
    assert not [line for line in after if any(e in line for e in MOUNT_ERRORS)], "\n".join(after)
    assert any(TIMER_DEFAULTS in line for line in after) != written, "\n".join(after)
    assert_alive(d)
    d.stop()
    assert settings_on_card(image, tmp_path)
    assert_card_sound(image, tmp_path, keep)


def test_bench_fault_outlasts_a_reset_until_cleared(device_factory, tmp_path):
    d = device_factory()
    image, keep = seeded_card(d, tmp_path)
    d.start()
    d.wait_for(TIMER_DEFAULTS)  # first start: the defaults are written
    d.wait_card_idle()

    mark = restart_with_fault(d, "absent", 2)
    d.wait_for("Storage bsp init failed: 1")
    d.wait_for_count(TIMER_DEFAULTS, 2, timeout=20.0)
    assert_in_order(d.log[mark:], ["SD card init failed", "Storage bsp init failed: 1", TIMER_DEFAULTS])
    assert d.bench("card fault") == ["absent"]
    assert_alive(d)

    mark = restart_with_fault(d, "none", 3)
    d.wait_card_idle()
    after = d.log[mark:]
    # The card is back with the settings written before the fault.
    assert not [line for line in after if any(e in line for e in MOUNT_ERRORS)], "\n".join(after)
    assert not any(TIMER_DEFAULTS in line for line in after), "\n".join(after)
    assert_alive(d)
    d.stop()
    assert_card_sound(image, tmp_path, keep)


def test_unknown_power_on_fault_is_reported_and_ignored(device_factory, tmp_path, monkeypatch):
    d = device_factory()
    image, keep = seeded_card(d, tmp_path)
    monkeypatch.setenv("KIVO_CARD_FAULT", "sideways")
    d.start()
    d.wait_for("is not a card fault")
    d.wait_for(TIMER_DEFAULTS)
    d.wait_card_idle()
    assert not [line for line in d.log if any(e in line for e in MOUNT_ERRORS)], "\n".join(d.log)
    assert d.bench("card fault") == ["none"]
    d.stop()
    assert settings_on_card(image, tmp_path)
    assert_card_sound(image, tmp_path, keep)


def card_errors(lines):
    """Error lines but the cloud link's, which tries to connect at start whatever the network."""
    return [line for line in lines if "[E]" in line and "[E][MqttClient]" not in line and "[E][Mongoose]" not in line]


def test_emmc_board_starts_without_the_sd_fallback_and_survives_a_read_fault(device_factory, tmp_path,
                                                                              monkeypatch):
    d = device_factory()
    image, keep = seeded_card(d, tmp_path)
    monkeypatch.setenv("KIVO_CARD_KIND", "emmc")
    d.start()
    d.wait_for(TIMER_DEFAULTS)
    d.wait_card_idle()
    # The eMMC answers first: no SD fallback, no error (the cloud client's
    # first connect, made before Wi-Fi is up, fails by design).
    assert not card_errors(d.log), "\n".join(d.log)

    mark = restart_with_fault(d, "read", 2)
    d.wait_card_idle()
    after = d.log[mark:]
    assert_in_order(after, ["DMA operation error 0x00000002 for 1 blocks at 0x00000000",
                            "Backup mount failed: not ready"])
    assert not any("trying SD card" in line for line in after), "\n".join(after)
    assert_alive(d)

    mark = restart_with_fault(d, "none", 3)
    d.wait_card_idle()
    after = d.log[mark:]
    assert not card_errors(after), "\n".join(after)
    assert not any(TIMER_DEFAULTS in line for line in after), "\n".join(after)
    d.stop()
    assert settings_on_card(image, tmp_path)
    assert_card_sound(image, tmp_path, keep)
