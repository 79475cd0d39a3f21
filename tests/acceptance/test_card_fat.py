"""A card whose data volume is FAT32, made by mkfs.fat and filled with
mtools as a computer would: what the device writes there carries the
device's clock, and a file named by its short name is the same file as by
its long name, for writing as for reading."""
import datetime
import os
import re
import shutil
import struct
import subprocess

import requests

from web_helpers import card, start_web_device

DATA_PARTITION = 1  # the second entry of the card's partition table
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def tool(name):
    return shutil.which(name) or os.path.join("/usr/sbin", name)


def fat_card(state_dir):
    """The device's card layout with FAT32 on the data volume; returns the
    image and the volume's byte offset in it."""
    image = os.path.join(state_dir, "card.img")
    card("create", image, "--size", str(320 << 20))
    with open(image, "r+b") as f:
        entry = 446 + 16 * DATA_PARTITION
        f.seek(entry)
        raw = bytearray(f.read(16))
        start, count = struct.unpack_from("<II", raw, 8)
        raw[4] = 0x0C  # FAT32 with LBA
        f.seek(entry)
        f.write(raw)
    made = subprocess.run([tool("mkfs.fat"), "-F", "32", "-s", "1", "--offset", str(start), image,
                           str(count // 2)], capture_output=True, text=True)
    assert made.returncode == 0, made.stdout + made.stderr
    return image, start * 512


def mtools(command, image, offset, *args):
    out = subprocess.run([command, "-i", f"{image}@@{offset}", *args], capture_output=True, text=True,
                         env=MTOOLS_ENV)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


ENTRY = re.compile(r"^(\S+)(?: +(\S{1,3}))? +(<DIR>|\d+) +(\d{4}-\d\d-\d\d) +(\d{1,2}:\d\d) ?(.*)$")


def listing(image, offset, folder):
    """{name: (short name, size, "YYYY-MM-DD HH:MM")} as mdir shows a folder;
    an entry with a long name is listed under it."""
    entries = {}
    for line in mtools("mdir", image, offset, f"::{folder}").splitlines():
        m = ENTRY.match(line)
        if not m or m.group(1) in (".", ".."):
            continue
        base, ext, size, date, clock, long_name = m.groups()
        short = base + ("." + ext if ext else "")
        hour, minute = clock.split(":")
        entries[long_name.strip() or short] = (short, size, f"{date} {int(hour):02d}:{minute}")
    return entries


def volume_copy(image, offset, tmp_path):
    """The data volume alone, for fsck.fat (which takes no offset)."""
    with open(image, "rb") as f:
        mbr = f.read(512)
        start, count = struct.unpack_from("<II", mbr, 446 + 16 * DATA_PARTITION + 8)
        assert start * 512 == offset
        f.seek(offset)
        volume = tmp_path / "data.img"
        volume.write_bytes(f.read(count * 512))
    return volume


def rtc_now(d):
    epoch_ms = int(next(line for line in d.bench("rtc get") if line.startswith("epoch_ms")).split()[1])
    return datetime.datetime.fromtimestamp(epoch_ms / 1000, datetime.timezone.utc)


def minutes(moment):
    return moment.strftime("%Y-%m-%d %H:%M")


def test_files_and_folders_the_device_makes_carry_its_clock(device_factory):
    d = device_factory()
    image, offset = fat_card(d.state_dir)
    http, _ = start_web_device(d)
    base = f"http://127.0.0.1:{http}"
    # Away from any date a build could carry: a year and a half on, mid-afternoon.
    d.bench("rtc move %d" % ((560 * 24 + 14) * 3600 * 1000 + 37 * 60 * 1000))
    before = rtc_now(d)
    assert requests.post(base + "/api/storage/mkdir", params={"path": "/ext/made"}).json() == {"result": "OK"}
    assert requests.post(base + "/api/storage/write", params={"path": "/ext/made/new.txt"},
                         data=b"stamped").json() == {"result": "OK"}
    after = rtc_now(d)
    d.stop()
    stamps = {minutes(before + datetime.timedelta(minutes=m)) for m in range((after - before).seconds // 60 + 1)}
    assert listing(image, offset, "/")["made"][2] in stamps
    assert listing(image, offset, "/made")["new.txt"][2] in stamps


def test_a_write_through_the_short_name_replaces_the_file_and_keeps_its_long_name(device_factory, tmp_path):
    d = device_factory()
    image, offset = fat_card(d.state_dir)
    old = tmp_path / "longfilename.txt"
    old.write_bytes(b"old contents\n")
    mtools("mmd", image, offset, "::/al")
    mtools("mcopy", image, offset, str(old), "::/al/")
    assert listing(image, offset, "/al")["longfilename.txt"][0] == "LONGFI~1.TXT"

    http, _ = start_web_device(d)
    base = f"http://127.0.0.1:{http}"
    new = b"new contents, longer than the old\n"
    r = requests.post(base + "/api/storage/write", params={"path": "/ext/al/LONGFI~1.TXT"}, data=new)
    assert r.status_code == 200, r.text
    for name in ("/ext/al/longfilename.txt", "/ext/al/LONGFI~1.TXT", "/ext/al/LongFileName.TXT"):
        r = requests.get(base + "/api/storage/read", params={"path": name})
        assert (r.status_code, r.content) == (200, new), name
    listed = requests.get(base + "/api/storage/list", params={"path": "/ext/al"}).json()["list"]
    assert [e["name"] for e in listed] == ["longfilename.txt"]
    d.stop()

    entries = listing(image, offset, "/al")
    assert list(entries) == ["longfilename.txt"]
    assert entries["longfilename.txt"][:2] == ("LONGFI~1.TXT", str(len(new)))
    check = subprocess.run([tool("fsck.fat"), "-n", str(volume_copy(image, offset, tmp_path))],
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
