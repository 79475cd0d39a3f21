"""The status column and the supervisor's warnings on a running device, over the settings
menu's title card (switch position 4): the column following the battery, USB power and the
charger; the warnings of a missing, low and critical battery, of a damaged card and of a broken
co-processor link, which keys they leave to the application, and what they do. Golden frames of
both displays in golden/face_*.png (KIVO_UPDATE_GOLDEN=1 writes them; look at each)."""
import os
import subprocess
import struct

from face_screens import SHIP_MODE_EXIT_STATUS, screen, started, tap

SUPERVISOR = "[Supervisor] \x1b[0m"
CRITICAL = f"{SUPERVISOR}Battery critical timeout reached"
POWER_OFF_FAILED = f"{SUPERVISOR}Power off failed"


def over_front(text):
    """The warning's front text runs round: none of the warnings with two lines fits the 72 px of
    the matrix in any of its fonts."""
    return {"front": (text,)}


def line_ms(d, needle):
    """The device time (ms) at the start of the first log line ending in `needle`."""
    return next(int(line.split()[0]) for line in d.log if line.endswith(needle))


def test_status_column_follows_battery_usb_and_the_charger(device_factory):
    d = started(device_factory(), 4, "battery present 3900")
    screen(d, "status_battery")
    d.bench("usb plug")
    screen(d, "status_usb_charging")
    # Charging done: the column reads 100 whatever the voltage gives.
    d.bench("charger status 7")
    screen(d, "status_full")
    d.bench("usb unplug")
    d.bench("charger status auto")
    screen(d, "status_unplugged")


def test_missing_battery_locks_the_keys_until_one_is_fitted(device_factory):
    # Absent from power-on, on USB power: the supervisor reads the presence the power service
    # announced before it could listen. The front matrix stays dark without a battery.
    d = started(device_factory(), 4, "battery absent 0", "usb 1 3")
    d.wait_for(f"{SUPERVISOR}Battery not present warning received")
    screen(d, "battery_absent", on_purpose=over_front("Battery not present\nConnect battery"))
    tap(d, "ok")  # would open the settings list
    screen(d, "battery_absent", on_purpose=over_front("Battery not present\nConnect battery"))
    d.bench("battery present")
    screen(d, "battery_fitted_title")
    tap(d, "ok")
    screen(d, "battery_fitted_list")


def test_low_battery_notice_leaves_the_keys_free_and_goes_after_5_seconds(device_factory):
    d = started(device_factory(), 4, "battery present 3250")
    d.wait_for(f"{SUPERVISOR}Battery low warning received")
    screen(d, "battery_low", settle=0.3, seconds=1.0)
    tap(d, "ok")  # the list opens under the notice
    screen(d, "battery_low_over_list", settle=0.3, seconds=1.0)
    d.wait_for(f"{SUPERVISOR}Clearing battery low warning", timeout=15)
    screen(d, "battery_low_gone")
    received, cleared = (line_ms(d, f"{SUPERVISOR}{text}") for text in ("Battery low warning received",
                                                                        "Clearing battery low warning"))
    assert 5000 <= cleared - received <= 5300


def test_critical_battery_counts_down_then_ships(device_factory):
    # Critical from power-on: the supervisor listens to the power service before the GUI is up.
    d = started(device_factory(), 4, "battery present 3000")
    d.wait_for(CRITICAL, timeout=60)
    assert d.wait_exit(timeout=20) == SHIP_MODE_EXIT_STATUS
    d.wait_for("board: charger in ship mode")
    # 30 down to 0, a second each.
    counted = line_ms(d, CRITICAL) - line_ms(d, f"{SUPERVISOR}Battery critical warning received")
    assert 29800 <= counted <= 30500, counted


def test_critical_battery_on_usb_power_stays_at_zero_and_retries_each_second(device_factory):
    # USB power without charging: still critical, and the power service refuses to power off.
    d = started(device_factory(), 4, "battery present 3000", "usb 1 3", "charge_status 0")
    d.wait_for(CRITICAL, timeout=60)
    d.wait_for_count(POWER_OFF_FAILED, 3, timeout=20)
    times = [int(line.split()[0]) for line in d.log if line.endswith(POWER_OFF_FAILED)]
    assert all(900 <= b - a <= 1100 for a, b in zip(times, times[1:])), times
    assert d.running()
    screen(d, "battery_critical_zero", settle=0.3, seconds=2.0,
           on_purpose=over_front("Connect charger\nPower off in 0 sec."))


def partition_offsets(image):
    """(offset, size) in bytes of the MBR's primary partitions, in order."""
    with open(image, "rb") as f:
        mbr = f.read(512)
    out = []
    for i in range(4):
        entry = mbr[446 + 16 * i: 446 + 16 * (i + 1)]
        lba, count = struct.unpack("<II", entry[8:16])
        if count:
            out.append((lba * 512, count * 512))
    return out


def fsck_partition(image, offset, size, tmp_path):
    """fsck -n of one partition of the image (copied out sparse), by the file system it has."""
    part = tmp_path / "part.img"
    with open(image, "rb") as src, open(part, "wb") as dst:
        src.seek(offset)
        left = size
        while left:
            chunk = src.read(min(left, 1 << 20))
            if chunk.count(0) == len(chunk):
                dst.seek(len(chunk), 1)
            else:
                dst.write(chunk)
            left -= len(chunk)
        dst.truncate(size)
    with open(part, "rb") as f:
        exfat = f.read(11)[3:] == b"EXFAT   "
    return subprocess.run(["fsck.exfat" if exfat else "fsck.vfat", "-n", str(part)], capture_output=True, text=True)


DAMAGED = over_front("Partition corrupted\nPress OK to format")


def test_damaged_card_shows_the_format_warning_and_ok_formats_and_reboots(device_factory, tmp_path):
    d = device_factory()
    # A card whose main volume lost its boot region: the first start makes the card, then the
    # volume's first sectors are cleared.
    started(d)
    d.stop()
    image = os.path.join(d.state_dir, "card.img")
    parts = partition_offsets(image)
    assert len(parts) == 2, parts
    ext_offset, ext_size = parts[1]
    with open(image, "r+b") as f:
        f.seek(ext_offset)
        f.write(bytes(24 * 512))  # the boot region and its backup
    assert fsck_partition(image, ext_offset, ext_size, tmp_path).returncode != 0
    # Without its main volume the device has no first-use marker either: the warning lies over
    # the first-use screen, whose animations are not there.
    d.start()
    d.wait_for_count("Startup complete", 2)
    d.wait_for(f"{SUPERVISOR}External partition not found", timeout=20)
    screen(d, "card_damaged", settle=1.0, seconds=2.0, on_purpose=DAMAGED)
    tap(d, "start")  # only Ok formats
    screen(d, "card_damaged", settle=0.3, seconds=1.0, on_purpose=DAMAGED)
    d.bench("key press ok")
    d.wait_for(f"{SUPERVISOR}External partition formatted successfully", timeout=60)
    d.bench("key release ok")
    d.wait_for(f"{SUPERVISOR}Rebooting...")
    d.wait_for_count("Startup complete", 2, timeout=30)
    d.stop()
    checked = fsck_partition(image, ext_offset, ext_size, tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr


LINK_ERROR = over_front("Intercom error\nUpdate firmware")


def test_link_error_shows_its_warning_and_swallows_the_keys(device_factory):
    d = started(device_factory(), 4)
    screen(d, "settings_title")
    # A frame with a wrong check breaks the link; the intercom service then reports the error
    # every 5 s.
    d.coprocessor("fault corrupt-check")
    d.coprocessor("send 9 c0 ff ee")
    d.wait_for(f"{SUPERVISOR}Intercom error received", timeout=20)
    screen(d, "link_error", settle=0.5, seconds=2.0, on_purpose=LINK_ERROR)
    # The link carries the keys no more; the device's own command line still does.
    mark = len(d.log)
    for _ in range(2):
        d.bench("cli input send InputKeyOk InputTypeShort")
    screen(d, "link_error", settle=0.3, seconds=1.0, on_purpose=LINK_ERROR)
    assert not any("[Loader] \x1b[0mStarting" in line for line in d.log[mark:])
