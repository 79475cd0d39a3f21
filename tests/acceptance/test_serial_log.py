"""The serial log file (--serial-log) holds what the console shows, as it
shows it, across resets and to the process's end."""
import os
import signal
import subprocess
import time

from device import FIRMWARE, load_factor, wait_until


def descriptors_on(pid, path):
    """How many of the process's descriptors are open on `path`."""
    count = 0
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, name)) == path:
                count += 1
        except OSError:
            pass  # closed meanwhile
    return count


def reset(state):
    """The bench's reset (the connection ends without an answer)."""
    subprocess.run(["socat", "-", f"UNIX-CONNECT:{state}/bench.sock"], input=b"reset\n", capture_output=True,
                   timeout=30 * load_factor(), check=True)


def test_serial_log_follows_the_console_across_a_reset_and_to_the_end(tmp_path):
    state = tmp_path / "device"
    state.mkdir()
    log_path = str(state / "serial.log")
    console_path = tmp_path / "console.out"
    with open(console_path, "wb") as console:
        proc = subprocess.Popen([FIRMWARE, "--state", str(state), "--serial-log", log_path],
                                stdout=console, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        def console_text():
            return console_path.read_bytes()

        def log_text():
            with open(log_path, "rb") as f:
                return f.read()

        # A fresh state folder boots twice: the first image programs the
        # option bytes and resets before its services start.
        wait_until(lambda: b"Startup complete" in console_text(), 60, "the first start on the console")
        seen = time.monotonic()
        while b"Startup complete" not in log_text():
            assert time.monotonic() - seen < 1.0, "the log file lags the console by a second"
            time.sleep(0.01)
        first_boot = log_text()
        assert first_boot.count(b"OTP1:") == 2, "the first image's lines are in the file"
        assert console_text().startswith(first_boot[:first_boot.index(b"Startup complete")])

        # The file is the only descriptor on it, in the device and in none
        # of the programs it started, after a reset as before.
        reset(state)
        wait_until(lambda: console_text().count(b"Startup complete") == 2, 60, "the start after the reset")
        simulator = int((state / "coprocessor.pid").read_text())
        assert descriptors_on(proc.pid, log_path) == 1
        assert descriptors_on(simulator, log_path) == 0

        # What the console has, the file has too, once the line is out.
        wait_until(lambda: console_text().endswith(b"\n") and log_text() == console_text(), 10,
                   "the file to hold the console's bytes after the reset")

        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        assert log_text() == console_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
