"""A simulated device as tests see it: its serial log and its bench socket."""
import os
import queue
import socket
import subprocess
import threading
import time

BUILD = os.environ.get("KIVO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FIRMWARE = os.path.join(BUILD, "targets", "m47", "src", "kivo-firmware")


class Device:
    """Starts kivo-firmware with a state folder and follows its serial log."""

    def __init__(self, state_dir, extra_args=(), env=None):
        self.state_dir = str(state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        self.log = []
        self._lines = queue.Queue()
        self._proc = None
        self._extra = list(extra_args)
        # Added to the environment of the device (and of the co-processor
        # simulator it starts), e.g. {"KIVO_COPROCESSOR_SIM_ARGS": "--fault no-answer"}.
        self._env = dict(env or {})

    def start(self):
        env = dict(os.environ, **self._env)
        self._proc = subprocess.Popen([FIRMWARE, "--state", self.state_dir, *self._extra],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      env=env)
        threading.Thread(target=self._reader, daemon=True).start()
        return self

    def _reader(self):
        buffer = b""
        stream = self._proc.stdout
        while True:
            chunk = stream.read1(4096) if hasattr(stream, "read1") else stream.read(1)
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                text = line.decode("utf-8", "replace").rstrip("\r")
                self.log.append(text)
                self._lines.put(text)
        if buffer:
            text = buffer.decode("utf-8", "replace")
            self.log.append(text)
            self._lines.put(text)

    def wait_for(self, needle, timeout=10.0):
        """Waits for a log line containing `needle`; returns it."""
        for line in self.log:
            if needle in line:
                return line
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self._lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if needle in line:
                return line
        raise AssertionError(f"no log line with {needle!r} within {timeout} s; log:\n" + "\n".join(self.log[-60:]))

    def bench(self, command, timeout=5.0):
        """Sends one bench command; returns its text lines (raises on error)."""
        path = os.path.join(self.state_dir, "bench.sock")
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > end:
                raise AssertionError("bench socket did not appear")
            time.sleep(0.01)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(path)
            s.sendall(command.encode() + b"\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
                lines = data.decode().split("\n")
                if len(lines) >= 2 and (lines[-2] == "ok" or lines[-2].startswith("error: ")):
                    break
        lines = data.decode().split("\n")[:-1]
        if lines and lines[-1].startswith("error: "):
            raise RuntimeError(lines[-1])
        return lines[:-1]

    def coprocessor(self, command, timeout=30.0):
        """Sends one control command to the device's co-processor simulator
        (through the bench); returns its reply lines (raises on error)."""
        return self.bench("coprocessor " + command, timeout=timeout)

    def coprocessor_status(self, timeout=5.0):
        """The simulator's status as a dict ("sync" -> "yes", ...)."""
        status = {}
        for line in self.coprocessor("status", timeout=timeout):
            key, _, value = line.partition(": ")
            status[key] = value
        return status

    def count(self, needle):
        """Log lines containing `needle` so far."""
        return sum(needle in line for line in self.log)

    def wait_for_count(self, needle, count, timeout=15.0):
        """Waits until `count` log lines contain `needle`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.count(needle) >= count:
                return
            time.sleep(0.02)
        raise AssertionError(f"expected {count} lines with {needle!r} within {timeout} s:\n" + "\n".join(self.log[-80:]))

    def wait_card_idle(self, quiet=1.0, timeout=30.0):
        """Waits until the card has moved no block for `quiet` seconds (a slow
        card takes 200 ms per transfer)."""
        end = time.monotonic() + timeout
        last, since = self.bench("card stats"), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.1)
            now = self.bench("card stats")
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
        raise AssertionError("the card never went idle")

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def stop(self):
        if self._proc and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()

    def wait_exit(self, timeout=10.0):
        return self._proc.wait(timeout=timeout)
