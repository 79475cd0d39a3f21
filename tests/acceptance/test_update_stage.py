"""Updates applied by the update-stage program on a running device: bundles
made by tools/make_bundle, unpacked by the device's own tar command, staged
with the pointer and session files; boot mode Update and a reset start the
stage, which flashes the co-processor's images through its ROM boot loader,
unpacks the resources, writes the firmware image beside the running one and
swaps the flash banks. Also: bundles that must not run, two updates in a
row, and power cuts at the stage's writes (each boot afterwards reaches
"Startup complete" on the old or the new version).

KIVO_POWER_CUT_WALK=1 walks a cut over every write of the stage (card, flash
and co-processor slots) instead of the spread that runs by default;
KIVO_POWER_CUT_JOBS=N runs N cut trials at once (default 4)."""
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from device import BUILD, Device, wait_until

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
MAKE_BUNDLE = os.path.join(REPO, "tools", "make_bundle")
KIVO_CARD = os.path.join(BUILD, "bin", "kivo-card")
CARD_CONTENTS = os.path.join(BUILD, "assets", "ext")
POWER_CUT_EXIT = 76

NEW = "9.9.9"
RADIO = "b5.2.14.0.5.0.8"
COPROCESSOR = "b5.2.14.0.5.0.7"
ALL_PARTS = {"do_update_u5_firmware": True, "do_update_917_firmware": True, "do_update_917_radio_stack": True,
             "do_update_resources": True}
# The co-processor's boot loader installs an image in 200 ms here.
SIM_ENV = {"KIVO_COPROCESSOR_SIM_ARGS": "--rom-install-ms 200"}


def card(*args):
    result = subprocess.run([KIVO_CARD, *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def make_bundle(out, *args):
    subprocess.run([MAKE_BUNDLE, str(out), "--version", NEW, "--build", BUILD, *args], check=True,
                   stdout=subprocess.DEVNULL)
    return out


@pytest.fixture(scope="module")
def resources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("resources")
    os.makedirs(folder / "update_test")
    (folder / "update_test" / "new.txt").write_text("resources of the new version\n")
    return folder


@pytest.fixture(scope="module")
def full_bundle(tmp_path_factory, resources):
    return make_bundle(tmp_path_factory.mktemp("bundle"), "--resources", str(resources), "--coprocessor-version",
                       COPROCESSOR, "--radio-stack-version", RADIO, "--coprocessor-size", "40000")


def staged_state(folder, staging=None, bundle_tar=None, session=ALL_PARTS):
    """A state folder whose card holds the build's contents and a staged
    update: the unpacked bundle (or the bundle file), the pointer and the
    session file."""
    os.makedirs(folder, exist_ok=True)
    image = os.path.join(folder, "card.img")
    card("create", image, "--size", str(320 << 20))
    card("put", image, CARD_CONTENTS, "/ext")
    if staging:
        card("put", image, str(staging), "/ext/update/staging")
    if bundle_tar:
        card("put", image, str(bundle_tar), "/ext/update/bundle.tar")
    pointer = os.path.join(folder, "pointer.txt")
    with open(pointer, "w") as f:
        f.write("/ext/update/staging/update.json")
    card("put", image, pointer, "/ext/.sys_update.txt")
    if session is not None:
        path = os.path.join(folder, "session.json")
        with open(path, "w") as f:
            json.dump(session, f)
        card("put", image, path, "/ext/.update_session.json")
    return folder


def versions(d):
    """The firmware versions the device's boots reported, in order."""
    return [line.split("Firmware version:")[1].strip() for line in d.log if "Firmware version:" in line]


def coprocessor_versions(d):
    lines = d.bench("coprocessor rom status")
    nwp = next(line for line in lines if line.startswith("device_info: sl_nwp_firmware: "))
    m4 = [line for line in lines if line.startswith("rom slot m4 1: ")]
    return nwp.split(": ")[-1], (m4[0].split("version ")[-1] if m4 else None)


def boot_then_update(d):
    """Boots the device, sets the boot mode Update and resets; returns the
    version it first booted."""
    d.start()
    d.wait_for("Startup complete", timeout=60)
    old = versions(d)[0]
    d.bench("state boot_mode 1")
    d.bench("reset")
    return old


def card_files(folder, path):
    return card("ls", os.path.join(folder, "card.img"), path)


@pytest.mark.parametrize("compression", ["none", "gzip", "heatshrink"])
def test_a_bundle_unpacked_on_the_device_boots_its_new_version(tmp_path, full_bundle, resources, compression):
    bundle = full_bundle if compression == "none" else make_bundle(
        tmp_path / "bundle", "--resources", str(resources), "--coprocessor-version", COPROCESSOR,
        "--radio-stack-version", RADIO, "--coprocessor-size", "40000", "--compression", compression)
    folder = staged_state(tmp_path / "device", bundle_tar=bundle / "bundle.tar")
    d = Device(folder, env=SIM_ENV)
    try:
        d.start()
        d.wait_for("Startup complete", timeout=60)
        old = versions(d)[0]
        assert old != NEW
        assert d.bench("cli -t 60000 tar x /ext/update/bundle.tar /ext/update/staging",
                       timeout=90)[-1] == "RET: 0"
        d.wait_card_idle()
        d.bench("state boot_mode 1")
        d.bench("reset")
        d.wait_for_count("Startup complete", 2, timeout=120)
        assert versions(d) == [old, NEW]
        assert d.bench("flash")[1].startswith(f"bank 2: written, ") and "running" in d.bench("flash")[1]
        assert coprocessor_versions(d) == (RADIO, COPROCESSOR)
        assert any("Update applied; restarting" in line for line in d.log)
    finally:
        d.stop()
    # The stage removed what told it to run; the resources are on /ext.
    listing = card_files(folder, "/ext")
    assert ".sys_update.txt" not in listing and ".update_session.json" not in listing, listing
    got = tmp_path / "new.txt"
    card("get", os.path.join(folder, "card.img"), "/ext/update_test/new.txt", str(got))
    assert got.read_text() == "resources of the new version\n"


@pytest.mark.parametrize("case", ["bad stage crc", "no session file", "other target"])
def test_a_bundle_that_must_not_run_leaves_the_old_version(tmp_path, full_bundle, case):
    bundle, session = full_bundle, ALL_PARTS
    if case == "bad stage crc":
        bundle = make_bundle(tmp_path / "bundle", "--stage-crc", "1")
    elif case == "other target":
        bundle = make_bundle(tmp_path / "bundle", "--target", "3")
    else:
        session = None
    folder = staged_state(tmp_path / "device", staging=bundle / "staging", session=session)
    d = Device(folder, env=SIM_ENV)
    try:
        d.start()
        d.wait_for("Startup complete", timeout=60)
        old, before = versions(d)[0], coprocessor_versions(d)
        d.bench("state boot_mode 1")
        d.bench("reset")
        d.wait_for_count("Startup complete", 2, timeout=120)
        assert versions(d) == [old, old]
        assert "running" in d.bench("flash")[0]
        assert d.bench("flash")[1].startswith("bank 2: erased")
        # The co-processor was left alone.
        assert coprocessor_versions(d) == before
    finally:
        d.stop()
    # The staged files stay for the updater to see.
    assert ".sys_update.txt" in card_files(folder, "/ext")


def test_a_second_update_writes_the_other_bank(tmp_path):
    first = make_bundle(tmp_path / "first")
    second = tmp_path / "second"
    subprocess.run([MAKE_BUNDLE, str(second), "--version", "9.9.10", "--build", BUILD], check=True,
                   stdout=subprocess.DEVNULL)
    parts = {**{k: False for k in ALL_PARTS}, "do_update_u5_firmware": True}
    folder = staged_state(tmp_path / "device", staging=first / "staging", session=parts)
    d = Device(folder, env=SIM_ENV)
    try:
        old = boot_then_update(d)
        d.wait_for_count("Startup complete", 2, timeout=120)
        d.wait_card_idle()
        d.stop()
        image = os.path.join(folder, "card.img")
        card("put", image, str(second / "staging"), "/ext/update/staging")
        card("put", image, os.path.join(folder, "pointer.txt"), "/ext/.sys_update.txt")
        card("put", image, os.path.join(folder, "session.json"), "/ext/.update_session.json")
        d.start()
        d.wait_for_count("Startup complete", 3, timeout=60)
        d.bench("state boot_mode 1")
        d.bench("reset")
        d.wait_for_count("Startup complete", 4, timeout=120)
        assert versions(d) == [old, NEW, NEW, "9.9.10"]
        bank1, bank2 = d.bench("flash")
        assert bank1.startswith("bank 1: written, ") and "version 9.9.10, running" in bank1, bank1
        assert "version 9.9.9" in bank2 and "running" not in bank2, bank2
    finally:
        d.stop()


# Power cuts ------------------------------------------------------------------

KINDS = ("card", "flash", "slot")


@pytest.fixture(scope="module")
def cut_snapshot(tmp_path_factory, full_bundle):
    """A state folder of a device that booted once and has the full bundle
    staged with the boot mode Update: every cut trial starts from a copy. Also
    the writes of each kind that the update makes, through the next boot, and
    the versions before and after."""
    folder = staged_state(tmp_path_factory.mktemp("cut") / "snapshot", staging=full_bundle / "staging")
    d = Device(folder, env=SIM_ENV)
    try:
        d.start()
        d.wait_for("Startup complete", timeout=60)
        old = versions(d)[0]
        d.bench("state boot_mode 1")
        d.wait_card_idle()
    finally:
        d.stop()
    # A run without a cut (armed beyond any count) gives the counts.
    count_run = copy_state(folder, str(folder) + "-count")
    d = Device(count_run, env={**SIM_ENV, "KIVO_POWER_CUT": "1000000000"})
    try:
        d.start()
        d.wait_for("Startup complete", timeout=120)
        d.wait_card_idle()
        status = dict(line.split(" ", 1) for line in d.bench("cut status"))
        assert versions(d) == [NEW]
    finally:
        d.stop()
    remove_state(count_run)
    counts = {kind: int(status[kind]) for kind in KINDS}
    # A bank erase, a write per 8 KiB page of the image, the option byte; a
    # 4 KiB block per slot write of each co-processor image.
    image_pages = -(-os.path.getsize(full_bundle / "staging" / "firmware.elf") // 8192)
    assert counts["flash"] == 1 + image_pages + 1, counts
    assert counts["slot"] == 2 * -(-40000 // 4096), counts
    assert counts["card"] > 0, counts
    return folder, old, counts


def copy_state(folder, to):
    shutil.rmtree(to, ignore_errors=True)
    subprocess.run(["cp", "-a", "--sparse=always", str(folder), str(to)], check=True)
    return to


def cut_trial(snapshot, old, n, kind):
    """Cuts the power before write n (from 0) of `kind` during the update,
    then powers on again; returns (cut made, version booted, co-processor versions)."""
    folder = copy_state(snapshot, f"{snapshot}-{kind}-{n}")
    d = Device(folder, env={**SIM_ENV, "KIVO_POWER_CUT": f"{n} {kind}"})
    try:
        d.start()
        d, result = power_on_after_cut(d, lambda: Device(folder, env=SIM_ENV), n, kind)
    finally:
        d.stop()
    remove_state(folder)
    return result


def power_on_after_cut(d, restart, n, kind, boots=1):
    """Waits for the armed cut or for the `boots`th "Startup complete"; after
    a cut, starts the device again (`restart` makes it). Returns the device
    running now and (cut made, version booted, co-processor versions)."""
    wait_until(lambda: d.exited() or d.count("Startup complete") >= boots, 240,
               f"a cut at {kind} write {n} or a boot")
    cut = d.exited()
    if not cut:
        # Booted: no cut from here on (one may still come before the bench answers).
        try:
            d.bench("cut off")
        except (AssertionError, OSError):
            d.wait_exit(timeout=30)
            cut = True
    if cut:
        # A cut in the co-processor simulator (a slot write) kills the device process.
        status = d.wait_exit()
        assert status == POWER_CUT_EXIT or (kind == "slot" and status == -signal.SIGKILL), (status, d.log[-20:])
        d = restart()
        d.start()
    d.wait_for("Startup complete", timeout=120)
    return d, (cut, versions(d)[-1], coprocessor_versions(d))


def remove_state(folder):
    """Removes a state folder once its co-processor simulator, which ends
    after its device, is gone."""
    def gone(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True

    try:
        with open(os.path.join(folder, "coprocessor.pid")) as f:
            pid = int(f.read().strip())
        wait_until(lambda: gone(pid), 10, "the co-processor simulator's end")
    except (OSError, ValueError):
        pass
    shutil.rmtree(folder)


def spread(count):
    """A handful of cut positions over `count` writes: both ends and between."""
    return sorted({0, 1, count // 3, count // 2, (2 * count) // 3, count - 2, count - 1} & set(range(count)))


@pytest.mark.slow
def test_a_power_cut_at_any_write_of_the_update_boots_the_old_or_the_new_version(cut_snapshot):
    snapshot, old, counts = cut_snapshot
    walk = os.environ.get("KIVO_POWER_CUT_WALK") == "1"
    trials = [(n, kind) for kind in KINDS for n in (range(counts[kind]) if walk else spread(counts[kind]))]
    jobs = int(os.environ.get("KIVO_POWER_CUT_JOBS", "4"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda t: (t, cut_trial(snapshot, old, *t)), trials))
    seen = {"old": 0, "new": 0}
    for (n, kind), (cut, booted, coprocessor) in results:
        where = f"cut at {kind} write {n}"
        assert booted in (old, NEW), where
        seen["new" if booted == NEW else "old"] += 1
        # The co-processor's images go first: a new firmware has them.
        if booted == NEW:
            assert coprocessor == (RADIO, COPROCESSOR), where
        # Every flash write up to the option byte, and every slot write, comes
        # before the switch: a cut there keeps the old firmware.
        if kind in ("flash", "slot"):
            assert cut and booted == old, where
    assert seen["old"] > 0
    print(f"\npower cuts: {len(trials)} trials ({', '.join(f'{counts[k]} {k} writes' for k in KINDS)}), "
          f"{sum(1 for _, (cut, _, _) in results if cut)} cut, {seen['old']} booted the old version, "
          f"{seen['new']} the new")
