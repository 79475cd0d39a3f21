"""The harness itself: a device that ends is reported at once, with how it ended."""
import signal
import sys
import time

import pytest

from device import Device, DeviceExited

# Stand-ins for a firmware that prints a few lines and ends.
ENDINGS = [
    ("exit_status", "sys.exit(3)", 3, "exit status 3"),
    ("kick_signal", "os.kill(os.getpid(), signal.SIGUSR1)", -signal.SIGUSR1, "killed by SIGUSR1 (status 138)"),
]
WAITS = [
    ("wait_for", lambda d: d.wait_for("Startup complete", timeout=60)),
    ("wait_for_count", lambda d: d.wait_for_count("Booting", 2, timeout=60)),
    ("bench", lambda d: d.bench("state", timeout=60)),
]


@pytest.mark.parametrize("ending, code, status, text", ENDINGS, ids=[e[0] for e in ENDINGS])
@pytest.mark.parametrize("wait", [w[1] for w in WAITS], ids=[w[0] for w in WAITS])
def test_a_device_that_ends_is_reported_at_once(tmp_path, ending, code, status, text, wait):
    script = ("import os, signal, sys, time\n"
              "print('Booting', flush=True)\n"
              "print('ZelkHalInterrupt Init OK', flush=True)\n"
              "time.sleep(0.2)\n" + code + "\n")
    d = Device(tmp_path / "device", program=[sys.executable, "-c", script]).start()
    began = time.monotonic()
    with pytest.raises(DeviceExited) as raised:
        wait(d)
    assert time.monotonic() - began < 20
    assert raised.value.status == status
    message = str(raised.value)
    assert text in message
    assert "ZelkHalInterrupt Init OK" in message  # the last log lines come along


def test_lines_printed_just_before_the_end_still_count(tmp_path):
    script = "print('Startup complete', flush=True)\nprint('Booting')\nprint('Booting')\n"
    d = Device(tmp_path / "device", program=[sys.executable, "-c", script]).start()
    assert "Startup complete" in d.wait_for("Startup complete", timeout=60)
    d.wait_for_count("Booting", 2, timeout=60)
    d.wait_exit()


def test_a_line_of_the_log_is_not_cut_by_the_simulation_s_messages(tmp_path):
    # The serial log leaves the device at the line's pace; a message of the
    # simulation written meanwhile must not split it.
    script = ("import sys\n"
              "sys.stdout.write('[I][WebSrv] Li'); sys.stdout.flush()\n"
              "sys.stderr.write('usb-net: the computer is 10.0.4.21\\n'); sys.stderr.flush()\n"
              "sys.stdout.write('stening on port 80\\n'); sys.stdout.flush()\n")
    d = Device(tmp_path / "device", program=[sys.executable, "-c", script]).start()
    assert d.wait_for("Listening on port 80", timeout=60) == "[I][WebSrv] Listening on port 80"
    d.wait_for("usb-net: the computer is", timeout=60)
    d.wait_exit()
