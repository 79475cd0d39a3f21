"""The co-processor link against the co-processor simulator: synchronisation,
channel announcements, a simulator that never answers, and frame faults that
the device survives in its error loop."""
import re

import pytest

from device import Device, wait_until

SYNC_FAILED = "Externally requested sync failed"
CORRUPTED = "Corrupted frame received"


@pytest.fixture
def link_device(tmp_path):
    devices = []

    def make(name="device", env=None, args=()):
        d = Device(tmp_path / name, args, env=env)
        devices.append(d)
        return d

    yield make
    for d in devices:
        d.stop()


def line_times(d, needle):
    """The device's tick (ms) of each Error line of the link with `needle`
    (a frame dump ends without a line break, so a line may start later)."""
    pattern = re.compile(r"(\d+) \x1b\[[0-9;]*m\[E\]\[IntercomSrv\] \x1b\[0m" + re.escape(needle))
    return [int(m.group(1)) for line in d.log for m in [pattern.search(line)] if m]


def link_line(needle):
    """The link's own log line with `needle` (the supervisor quotes the error in its own line)."""
    return "[IntercomSrv] \x1b[0m" + needle


def synced_device(make, **kw):
    d = make(**kw).start()
    d.wait_for("Startup complete")
    wait_until(lambda: d.coprocessor_status().get("sync") == "yes", 10, "the link in sync")
    # Faults act on the next frames either side sends: let the start-up
    # exchange (announcements both ways, the switch position) finish first.
    # Its last frames are the focus-timer application's: it puts the status
    # lights and the Matter switch off, waiting for the Matter answer, before
    # its first scene. A frame still held in flight by a co-processor that
    # stops reading would end the link in the transmit error loop instead.
    wait_until(lambda: "Input" in d.coprocessor_status().get("device channels", ""), 10, "Input announced")
    d.wait_for("Scene Start entered", timeout=20)
    return d


def test_link_syncs_and_the_device_announces_its_channels(link_device):
    d = synced_device(link_device)
    status = d.coprocessor_status()
    assert status["framing errors"] == "0"
    assert not any("Initial sync failed" in line for line in d.log)

    # With the Debug flag the link resets the co-processor first and logs
    # the announcements both ways.
    d.bench("state flag debug 1")
    mark = len(d.log)
    d.bench("reset")
    d.wait_for_count("Startup complete", 2, timeout=20)
    d.wait_for("THIS side ready: Input", timeout=15)
    after = d.log[mark:]
    assert any("[IntercomSrv] \x1b[0m917 was reset" in line for line in after)
    assert any("[IntercomChannel] \x1b[0mTHIS side ready: Input" in line for line in after)
    wait_until(lambda: d.coprocessor_status().get("sync") == "yes", 10, "the link in sync after reset")


def test_a_silent_coprocessor_leaves_the_device_running_with_the_sync_error(link_device):
    d = link_device(env={"KIVO_COPROCESSOR_SIM_ARGS": "--fault no-answer"}).start()
    d.wait_for("Startup complete")
    for left in (9, 0):
        d.wait_for(f"Initial sync failed, retrying (#{left}) in 500 ms", timeout=20)
    d.wait_for_count(link_line(SYNC_FAILED), 2, timeout=12)
    first, second = line_times(d, SYNC_FAILED)[:2]
    assert 4800 <= second - first <= 5300
    assert d.running()
    assert d.bench("rtc get")  # the rest of the device still answers
    assert d.coprocessor_status()["sync"] == "no"


def fault_then_check_error_loop(d, needle):
    d.wait_for_count(link_line(needle), 2, timeout=12)
    first, second = line_times(d, needle)[:2]
    assert 4800 <= second - first <= 5300
    assert d.running()
    assert d.bench("rtc get")
    assert not any("CRASH" in line for line in d.log)


def test_a_frame_with_a_wrong_check_is_dumped_and_ends_in_the_error_loop(link_device):
    d = synced_device(link_device)
    d.coprocessor("fault corrupt-check")
    d.coprocessor("send 9 c0 ff ee")
    d.wait_for(CORRUPTED, timeout=5)
    text = "\n".join(d.log)
    assert "chan : 9\nsize : 3\ndata : \nC0 FF EE 00 " in text, text[text.find("chan :") - 100:][:400]
    assert "check: 0x" in text
    fault_then_check_error_loop(d, CORRUPTED)


def test_lost_bytes_misalign_the_next_frame_and_end_in_the_error_loop(link_device):
    d = synced_device(link_device)
    d.coprocessor("fault lose-bytes 10")
    d.coprocessor("send 9 01 02 03")
    d.coprocessor("send 9 04 05 06")  # completes the short frame: misaligned
    d.wait_for(CORRUPTED, timeout=5)
    fault_then_check_error_loop(d, CORRUPTED)


def test_a_coprocessor_that_stops_reading_fails_the_resync_it_asks_for(link_device):
    d = synced_device(link_device)
    d.coprocessor("fault stop-reading on")
    d.coprocessor("resync")
    d.wait_for(SYNC_FAILED, timeout=10)
    fault_then_check_error_loop(d, SYNC_FAILED)


def test_a_resync_from_the_coprocessor_brings_the_link_back(link_device):
    d = synced_device(link_device)
    before = int(d.coprocessor_status().get("syncs", "1"))
    d.coprocessor("resync")
    wait_until(lambda: int(d.coprocessor_status().get("syncs", "0")) > before, 10, "a second sync")
    mark = len(d.log)
    d.coprocessor("send 9 01")  # a frame for a channel nobody opened: dropped, not fatal
    # The drop's warning comes once the frame passed the link's checks.
    wait_until(lambda: any(" dropped" in line for line in d.log[mark:]), 10, "the frame dropped")
    assert not any(SYNC_FAILED in line or CORRUPTED in line for line in d.log)
    assert d.coprocessor_status()["sync"] == "yes"


def test_a_simulator_started_by_hand_serves_the_device_and_its_bench(link_device, tmp_path):
    import os
    import subprocess
    from device import BUILD
    link = str(tmp_path / "link.sock")
    control = str(tmp_path / "control.sock")
    sim = subprocess.Popen([os.path.join(BUILD, "sim", "coprocessor", "coprocessor-sim"), "--listen", link,
                            "--control", control], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        d = synced_device(link_device, args=("--coprocessor", link, "--coprocessor-control", control))
        assert d.bench("key press ok") == []
        assert d.bench("key release ok") == []
        with pytest.raises(RuntimeError):
            d.bench("key press nowhere")
        # A device reset reconnects to the same simulator.
        d.bench("reset")
        d.wait_for_count("Startup complete", 2, timeout=20)
        wait_until(lambda: d.coprocessor_status().get("sync") == "yes", 15, "the link in sync after reset")
    finally:
        sim.terminate()
        sim.wait(timeout=5)


def test_without_a_simulator_the_device_runs_and_the_bench_says_so(link_device):
    d = link_device(args=("--coprocessor", "none")).start()
    d.wait_for("Startup complete")
    d.wait_for("Initial sync failed, retrying (#9) in 500 ms", timeout=5)
    with pytest.raises(RuntimeError, match="no co-processor control socket"):
        d.coprocessor("status")
    assert d.running()
