"""The updater service on a running device against an HTTPS update server on
loopback (update_server.py) serving bundles and a directory made by
tools/make_bundle: the update check finds the version, `update install_web`
reboots into it, and a wrong SHA-256, a 404, an unreachable server, a low
battery and a bad stage CRC each leave the old version running. Also the
co-processor flasher through `update 917`, `917_ta` and `917_probe`, and power
cuts over every kind of write of an install from the download on.

KIVO_POWER_CUT_WALK=1 walks the cut over every write of the install instead
of the spread that runs by default; KIVO_POWER_CUT_JOBS=N runs N trials at
once (default 4)."""
import concurrent.futures
import hashlib
import os
import shutil

import pytest

from device import Device, wait_until
from test_update_stage import (COPROCESSOR, NEW, RADIO, SIM_ENV, card, coprocessor_versions, copy_state,
                               make_bundle, power_on_after_cut, remove_state, spread, versions)
from update_server import BUNDLE_PATH, DIRECTORY_PATH, UPDATE_HOST, UpdateServer, update_device, updater_settings
from web_helpers import forwarded_port

import requests

CHANNEL = "release"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The server's folder with a full bundle and its directory, the server,
    and the bundle's SHA-256."""
    resources = tmp_path_factory.mktemp("resources")
    os.makedirs(resources / "update_test")
    (resources / "update_test" / "new.txt").write_text("resources of the new version\n")
    out = tmp_path_factory.mktemp("bundle")
    server_root = tmp_path_factory.mktemp("www")
    server = UpdateServer(server_root, tmp_path_factory.mktemp("certs"))
    make_bundle(out, "--resources", str(resources), "--coprocessor-version", COPROCESSOR, "--radio-stack-version",
                RADIO, "--coprocessor-size", "40000", "--compression", "gzip", "--url", server.url(BUNDLE_PATH),
                "--channel", CHANNEL)
    bad_crc = make_bundle(tmp_path_factory.mktemp("bad"), "--stage-crc", "1")
    os.makedirs(server_root / "kivobox-firmware")
    shutil.copy(out / "bundle.tar", server_root / "kivobox-firmware" / "bundle.tar")
    shutil.copy(out / "directory.json", server_root / "kivobox-firmware" / "directory.json")
    shutil.copy(bad_crc / "bundle.tar", server_root / "kivobox-firmware" / "bad_crc.tar")
    sha = hashlib.sha256((out / "bundle.tar").read_bytes()).hexdigest()
    bad_sha = hashlib.sha256((bad_crc / "bundle.tar").read_bytes()).hexdigest()
    yield server, sha, bad_sha, out
    server.stop()


def joined(d, debug=True):
    """Starts the device until it has joined the network and started; returns
    the version it runs. With `debug` the debug flag is set and the device
    reset, as the updater's progress is in Debug lines (the battery is full
    and no USB power is present, so the flag does not change the
    allowance)."""
    d.start()
    d.wait_for("Startup complete", timeout=60)
    d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
    boots = 1
    if debug:
        d.bench("state flag debug 1")
        d.bench("reset")
        boots = 2
    d.wait_for_count("IPv4 address:\t10.0.5.15", boots, timeout=60)
    d.wait_for_count("Startup complete", boots, timeout=60)
    return versions(d)[0]


def wait_updater(d, needle, timeout):
    """wait_for, whose failure lists the updater's and the downloads' lines."""
    try:
        return d.wait_for(needle, timeout=timeout)
    except AssertionError as e:
        lines = [line for line in d.log if "[Update" in line or "[Fetch" in line]
        raise AssertionError(f"{needle!r} not seen; the updater's lines:\n" + "\n".join(lines[-80:])) from e


def shell(d, command, timeout=120):
    return d.bench(f"cli -t {int(timeout * 1000)} {command}", timeout=timeout + 30)


def api_firmware_version(d):
    """The firmware version the HTTP API reports, once it answers GET
    /api/version."""
    port = forwarded_port(d, 80)

    def answered():
        try:
            return requests.get(f"http://127.0.0.1:{port}/api/version", timeout=5).status_code == 200
        except (OSError, requests.RequestException):
            return False

    wait_until(answered, 60, "GET /api/version")
    return requests.get(f"http://127.0.0.1:{port}/api/status/system", timeout=10).json()["version"]


def test_a_check_finds_the_version_and_install_web_boots_it(tmp_path, served):
    server, sha, _, _ = served
    settings = updater_settings(check_url=server.url(DIRECTORY_PATH), check_channel_id=CHANNEL,
                                check_startup_interval=60000)
    d = update_device(tmp_path / "device", server, settings, env=SIM_ENV)
    try:
        old = joined(d)
        assert old != NEW
        # The first check runs the startup interval after the start.
        wait_updater(d, "Found update version: 9.9.9", timeout=120)
        wait_updater(d, "Finished checking for update", timeout=30)
        assert d.count(f"Found update SHA256: {sha}") == 1
        assert d.count("Failed to parse directory file") == 0

        # The device resets before the command can answer.
        shell(d, f"update install_web {server.url(BUNDLE_PATH)} {sha}", timeout=180)
        wait_updater(d, "SHA256 checksum verified successfully", timeout=60)
        d.wait_for_count("Startup complete", 3, timeout=180)
        assert versions(d) == [old, old, NEW]
        assert api_firmware_version(d) == NEW
        assert coprocessor_versions(d) == (RADIO, COPROCESSOR)
    finally:
        d.stop()
    got = tmp_path / "new.txt"
    card("get", os.path.join(tmp_path / "device", "card.img"), "/ext/update_test/new.txt", str(got))
    assert got.read_text() == "resources of the new version\n"


def set_charge(d, millivolts, level):
    """The battery at `millivolts` under a 300 mA load, until the power
    service shows `level` %."""
    d.bench("battery ma -300")
    d.bench(f"battery mv {millivolts}")

    def shown():
        lines = d.bench("cli power info", timeout=20)
        return any(line.startswith("BAT.level") and line.endswith(f": {level}%") for line in lines)

    wait_until(shown, 60, f"a battery level of {level} %")


@pytest.mark.parametrize("case", ["wrong sha256", "not found", "unreachable", "battery 39 %", "bad stage crc"])
def test_a_failed_install_leaves_the_old_version_running(tmp_path, served, case):
    server, sha, bad_sha, _ = served
    url, given_sha, port = server.url(BUNDLE_PATH), sha, None
    if case == "wrong sha256":
        given_sha = "0" * 64
    elif case == "not found":
        url = server.url("/kivobox-firmware/missing.tar")
    elif case == "unreachable":
        port = 9  # a closed loopback port stands for the server
    elif case == "bad stage crc":
        url, given_sha = server.url("/kivobox-firmware/bad_crc.tar"), bad_sha
    d = update_device(tmp_path / "device", server, env=SIM_ENV, port=port)
    try:
        old = joined(d)
        if case == "battery 39 %":
            set_charge(d, 3570, 39)
        out = shell(d, f"update install_web {url} {given_sha}", timeout=120)
        expected = {
            "wrong sha256": "Verification failed: SHA256 checksum verification failed",
            "not found": "Download failed: Failed to download update bundle",
            "unreachable": "Download failed: Failed to download update bundle",
            "battery 39 %": "Update not allowed: Battery level too low",
            "bad stage crc": "Update preparation failed: Failed to validate manifest",
        }[case]
        assert expected in out, out
        # Nothing was staged for the boot stage, and a reset boots the old version.
        d.wait_card_idle()
        listing = card("ls", os.path.join(tmp_path / "device", "card.img"), "/ext")
        assert ".sys_update.txt" not in listing and ".update_session.json" not in listing, listing
        if case == "wrong sha256":
            # The bundle was never unpacked.
            assert d.count("Unpacking update bundle") == 0
        d.bench("reset")
        d.wait_for_count("Startup complete", 3, timeout=60)
        assert versions(d) == [old, old, old]
        assert d.bench("flash")[1].startswith("bank 2: erased")
    finally:
        d.stop()


def test_forty_percent_battery_admits_a_session_thirty_nine_refuses_it(tmp_path, served):
    server = served[0]
    d = update_device(tmp_path / "device", server, env=SIM_ENV)
    try:
        d.start()
        d.wait_for("Startup complete", timeout=60)
        set_charge(d, 3580, 40)
        # Admitted: the session is taken and the missing manifest is the error.
        assert shell(d, "update install /ext/none/update.json", timeout=30)[-1] == \
            "Update preparation failed: Manifest not found"
        set_charge(d, 3570, 39)
        assert shell(d, "update install /ext/none/update.json", timeout=30)[-1] == \
            "Update not allowed: Battery level too low"
        # Below 40 % with the debug flag and USB power, a session is allowed again.
        d.bench("state flag debug 1")
        d.bench("usb plug cc1 default")
        wait_until(lambda: "Update preparation failed: Manifest not found" in
                   shell(d, "update install /ext/none/update.json", timeout=30), 30, "USB power seen")
    finally:
        d.stop()


# The co-processor flasher ----------------------------------------------------

@pytest.mark.parametrize("command,fault", [("917", "corrupt-ack 3"), ("917_ta", "nak 2")])
def test_flashing_the_coprocessor_retries_slower_after_a_fault(tmp_path, served, command, fault):
    server, _, _, bundle = served
    image_name = "coprocessor_firmware.rps" if command == "917" else "coprocessor_radio.rps"
    d = update_device(tmp_path / "device", server, env=SIM_ENV)
    card("put", os.path.join(tmp_path / "device", "card.img"), str(bundle / "staging" / image_name), "/ext/image.rps")
    try:
        d.start()
        d.wait_for("Startup complete", timeout=60)
        d.coprocessor(f"rom fault {fault}")
        out = shell(d, f"update {command} /ext/image.rps", timeout=240)
        text = "\n".join(out)
        assert out.count("Update in progress") == 2, out
        assert "Update failed, retrying (1/3)" in text and "Update succeeded" in text, out
        assert "Upload complete. Awaiting installation..." in out, out
        radio, firmware = coprocessor_versions(d)
        if command == "917":
            assert firmware == COPROCESSOR
        else:
            assert radio == RADIO
    finally:
        d.stop()


def test_the_probe_needs_the_debug_flag(tmp_path, served):
    d = update_device(tmp_path / "device", served[0], env=SIM_ENV)
    try:
        d.start()
        d.wait_for("Startup complete", timeout=60)
        usage = "update <917|917_ta|install|install_tar|install_web> path"
        assert shell(d, "update 917_probe", timeout=20)[-1] == usage
        d.bench("state flag debug 1")
        assert shell(d, "update", timeout=20)[-1] == usage.replace("917_ta|", "917_ta|917_probe|")
        out = shell(d, "update 917_probe", timeout=60)
        assert out[0] == "Probing..." and out[1] == "Success" and out[2].startswith("BootLoader Version"), out
    finally:
        d.stop()


# Power cuts over an install ----------------------------------------------------

KINDS = ("card", "flash", "slot")


@pytest.fixture(scope="module")
def install_snapshot(tmp_path_factory, served):
    """A state folder of a device that joined the network once; every trial
    starts from a copy. Also the writes of each kind that an install makes,
    from `update install_web` through the new version's boot."""
    server, sha, _, _ = served
    folder = tmp_path_factory.mktemp("install-cut") / "snapshot"
    d = update_device(folder, server, env=SIM_ENV)
    try:
        old = joined(d, debug=False)
        d.wait_card_idle()
    finally:
        d.stop()
    count_run = copy_state(folder, str(folder) + "-count")
    d = update_device_from(count_run, server)
    try:
        joined(d, debug=False)
        d.wait_card_idle()
        d.bench("cut after 1000000000")
        shell(d, f"update install_web {server.url(BUNDLE_PATH)} {sha}", timeout=180)
        d.wait_for_count("Startup complete", 2, timeout=180)
        d.wait_card_idle()
        status = dict(line.split(" ", 1) for line in d.bench("cut status"))
        assert versions(d)[-1] == NEW
    finally:
        d.stop()
    remove_state(count_run)
    counts = {kind: int(status[kind]) for kind in KINDS}
    assert all(counts[kind] > 0 for kind in KINDS), counts
    return folder, old, counts


def update_device_from(folder, server):
    """A device on an existing state folder (its card already made)."""
    return Device(folder, extra_args=["--wifi-name", UPDATE_HOST, "--wifi-outbound", f"443={server.port}"],
                  env=SIM_ENV)


def install_cut_trial(snapshot, server, sha, n, kind):
    folder = copy_state(snapshot, f"{snapshot}-{kind}-{n}")
    d = update_device_from(folder, server)
    try:
        joined(d, debug=False)
        d.wait_card_idle()
        d.bench(f"cut after {n} {kind}")
        try:
            shell(d, f"update install_web {server.url(BUNDLE_PATH)} {sha}", timeout=180)
        except (AssertionError, OSError):
            pass  # the cut came while the command ran
        d, result = power_on_after_cut(d, lambda: update_device_from(folder, server), n, kind, boots=2)
    finally:
        d.stop()
    remove_state(folder)
    return result


@pytest.mark.slow
def test_a_power_cut_at_any_write_of_an_install_boots_the_old_or_the_new_version(install_snapshot, served):
    server, sha, _, _ = served
    snapshot, old, counts = install_snapshot
    walk = os.environ.get("KIVO_POWER_CUT_WALK") == "1"
    trials = [(n, kind) for kind in KINDS for n in (range(counts[kind]) if walk else spread(counts[kind]))]
    jobs = int(os.environ.get("KIVO_POWER_CUT_JOBS", "4"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda t: (t, install_cut_trial(snapshot, server, sha, *t)), trials))
    seen = {"old": 0, "new": 0}
    for (n, kind), (cut, booted, coprocessor) in results:
        where = f"cut at {kind} write {n}"
        assert booted in (old, NEW), where
        if booted == NEW:
            seen["new"] += 1
            assert coprocessor == (RADIO, COPROCESSOR), where
        else:
            seen["old"] += 1
        if kind in ("flash", "slot"):
            assert cut and booted == old, where
    assert seen["old"] > 0
    print(f"\ninstall power cuts: {len(trials)} trials ({', '.join(f'{counts[k]} {k} writes' for k in KINDS)}), "
          f"{sum(1 for _, (cut, _, _) in results if cut)} cut, {seen['old']} booted the old version, "
          f"{seen['new']} the new")
