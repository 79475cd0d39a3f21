"""A simulated device as tests see it: its serial log and its bench socket."""
import functools
import os
import queue
import signal
import socket
import subprocess
import threading
import time

BUILD = os.environ.get("KIVO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FIRMWARE = os.path.join(BUILD, "targets", "m47", "src", "kivo-firmware")

# The most a wait is stretched on a loaded host.
MAX_LOAD_FACTOR = 8.0


@functools.cache
def build_time_scale():
    """How many times slower the build under test runs the same work (a
    sanitizer build; the factor its CTest limits grow by), 1 for the plain
    build. Read once: every wait asks."""
    try:
        with open(os.path.join(BUILD, "test_time_scale")) as f:
            return max(1.0, float(f.read().strip()))
    except (OSError, ValueError):
        return 1.0


@functools.cache
def realtime_output():
    """Whether the build under test keeps up with the device's real-time
    output, sound sample for sample and every frame of an animation. Not
    under ThreadSanitizer, which runs the device many times slower: its
    sound underruns and its animations skip frames, as they would on a CPU
    that slow."""
    try:
        with open(os.path.join(BUILD, "test_sanitizer")) as f:
            return f.read().strip() != "thread"
    except OSError:
        return True


def load_factor():
    """How much slower than on a quiet host things run here now: runnable
    tasks per core (the larger of the one-minute average and the count at
    this moment), at least 1, times the build's own slowness. Waits for
    something that merely takes time (a boot, a card going idle) are
    stretched by it; a wait whose length is itself the behaviour under test
    is not."""
    cores = os.cpu_count() or 1
    try:
        with open("/proc/loadavg") as f:
            fields = f.read().split()
        average = float(fields[0])
        running = int(fields[3].split("/")[0]) - 1  # not counting ourselves
        load = min(MAX_LOAD_FACTOR, max(1.0, max(average, running) / cores))
    except (OSError, ValueError, IndexError):
        load = 1.0
    return load * build_time_scale()


def wait_until(check, timeout, what):
    """Polls `check` until it holds; the timeout is stretched on a loaded host."""
    end = time.monotonic() + timeout * load_factor()
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def exit_text(status):
    if status is None:
        return "still running"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"killed by {name} (status {128 - status})"
    return f"exit status {status}"


def first_use_done_card(image, env):
    """Makes the card a device's first boot would (kivo-card create, then the card contents of
    KIVO_CARD_ASSETS or the build), with the power-on application's first-use marker; a card
    the state folder has already (one a test made) gets the marker where it lacks it and can
    take it."""
    tool = env.get("KIVO_CARD_TOOL") or os.path.join(BUILD, "bin", "kivo-card")
    marker_path = "/ext/apps_data/power_on/done.txt"

    def run(*args, check=True):
        return subprocess.run([tool, *args], env=env, check=check, capture_output=True, text=True)

    def put_marker(check):
        empty = image + ".first-use-done"
        open(empty, "wb").close()
        try:
            run("put", image, empty, marker_path, check=check)
        finally:
            os.unlink(empty)

    if os.path.exists(image):
        listed = run("ls", image, os.path.dirname(marker_path), check=False)
        if listed.returncode != 0 or "done.txt" not in listed.stdout:
            put_marker(check=False)
        return
    assets = env.get("KIVO_CARD_ASSETS", os.path.join(BUILD, "assets", "ext"))
    try:
        run("create", image, "--size", env.get("KIVO_CARD_SIZE") or str(1 << 30))
        if assets and os.path.isdir(assets):
            run("put", image, assets, "/ext")
        put_marker(check=True)
    except BaseException:
        if os.path.exists(image):
            os.unlink(image)
        raise


class DeviceExited(AssertionError):
    """The device process ended while a test was waiting on it."""

    def __init__(self, status, tail, waiting_for):
        self.status = status
        super().__init__(f"the device ended ({exit_text(status)}) while waiting for {waiting_for}; "
                         "last log lines:\n" + "\n".join(tail))


class Device:
    """Starts kivo-firmware with a state folder and follows its serial log."""

    def __init__(self, state_dir, extra_args=(), env=None, program=None, first_use_done=True):
        self.state_dir = str(state_dir)
        # A new card of the firmware gets the power-on application's first-use marker, so that
        # the device goes straight to the switch position's application; the first-use tests
        # leave it out.
        self.first_use_done = first_use_done and not program
        self._started = False
        # The command line before the extra arguments (the harness's own
        # tests put a stand-in here).
        self._program = list(program) if program else [FIRMWARE, "--state", self.state_dir]
        os.makedirs(self.state_dir, exist_ok=True)
        self.log = []
        self._lines = queue.Queue()
        self._proc = None
        self._extra = list(extra_args)
        # Added to the environment of the device (and of the co-processor
        # simulator it starts), e.g. {"KIVO_COPROCESSOR_SIM_ARGS": "--fault no-answer"}.
        self._env = dict(env or {})
        self._reader_threads = []

    def start(self):
        env = dict(os.environ, **self._env)
        if self.first_use_done and not self._started:
            first_use_done_card(os.path.join(self.state_dir, "card.img"), env)
        self._started = True
        # The serial log comes out on stdout at the line's pace, the
        # simulation's own messages on stderr at once: read apart, so that
        # neither cuts a line of the other in two.
        self._proc = subprocess.Popen([*self._program, *self._extra],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                      env=env)
        self._open_streams = 2
        self._streams_lock = threading.Lock()
        self._reader_threads = [threading.Thread(target=self._reader, args=(stream,), daemon=True)
                                for stream in (self._proc.stdout, self._proc.stderr)]
        for thread in self._reader_threads:
            thread.start()
        return self

    def _reader(self, stream):
        buffer = b""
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
        with self._streams_lock:
            self._open_streams -= 1
            if self._open_streams == 0:
                self._lines.put(None)  # the output ended: the process is ending

    def _timeout(self, timeout, scale):
        return timeout * load_factor() if scale else timeout

    def exited(self):
        """True once the process has ended; its last lines are then in the log."""
        if self._proc is None or self._proc.poll() is None:
            return False
        for thread in self._reader_threads:
            thread.join(timeout=5)
        return True

    def check_running(self, waiting_for="the device"):
        """Raises DeviceExited, with the exit status and the last log lines,
        when the process has ended."""
        if self.exited():
            raise DeviceExited(self._proc.returncode, self.log[-30:], waiting_for)

    def wait_for(self, needle, timeout=10.0, scale=True):
        """Waits for a log line containing `needle`; returns it. The timeout
        is stretched on a loaded host unless `scale` is False; a device that
        ends meanwhile is reported at once, with its exit status."""
        for line in self.log:
            if needle in line:
                return line
        timeout = self._timeout(timeout, scale)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            try:
                line = self._lines.get(timeout=max(0.01, min(0.25, left)))
            except queue.Empty:
                line = ""
                if self.exited() and self._lines.empty():
                    raise DeviceExited(self._proc.returncode, self.log[-30:], repr(needle))
            if line is None:  # the output closed: the process is ending
                try:
                    self._proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
                continue
            if needle in line:
                return line
            if left <= 0:
                break
        raise AssertionError(f"no log line with {needle!r} within {timeout:.1f} s; log:\n" + "\n".join(self.log[-60:]))

    def bench(self, command, timeout=5.0, scale=True):
        """Sends one bench command; returns its text lines (raises on error)."""
        path = os.path.join(self.state_dir, "bench.sock")
        timeout = self._timeout(timeout, scale)
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            self.check_running("the bench socket")
            if time.monotonic() > end:
                raise AssertionError("bench socket did not appear")
            time.sleep(0.01)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            while True:
                try:
                    s.connect(path)
                    break
                except (ConnectionRefusedError, FileNotFoundError):
                    # A device that resets starts again in a new process,
                    # which binds the socket afresh a moment later.
                    self.check_running(f"the bench ({command!r})")
                    if time.monotonic() > end:
                        raise
                    time.sleep(0.01)
                except OSError:
                    self.check_running(f"the bench ({command!r})")
                    raise
            s.sendall(command.encode() + b"\n")
            data = b""
            while True:
                try:
                    chunk = s.recv(4096)
                except TimeoutError:
                    raise TimeoutError(f"the bench did not answer {command!r} within {timeout:.1f} s; "
                                       f"the device's threads then:\n{self.thread_stacks()}") from None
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

    def thread_stacks(self):
        """The device's threads as a debugger sees them now, for the report of
        a wait that ran out (where it stalls is gone by the time anyone looks)."""
        if not self.running():
            return "(the device has ended)"
        try:
            out = subprocess.run(["gdb", "-p", str(self._proc.pid), "-batch", "-nx",
                                  "-ex", "set print frame-arguments none", "-ex", "thread apply all bt 30"],
                                 capture_output=True, text=True, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"(no stacks: {e})"
        return "\n".join(line for line in out.stdout.splitlines() if line.startswith(("Thread ", "#")))

    def coprocessor(self, command, timeout=30.0, scale=True):
        """Sends one control command to the device's co-processor simulator
        (through the bench); returns its reply lines (raises on error)."""
        return self.bench("coprocessor " + command, timeout=timeout, scale=scale)

    def coprocessor_status(self, timeout=5.0, scale=True):
        """The simulator's status as a dict ("sync" -> "yes", ...)."""
        status = {}
        for line in self.coprocessor("status", timeout=timeout, scale=scale):
            key, _, value = line.partition(": ")
            status[key] = value
        return status

    def held_up_ms(self):
        """Host milliseconds that did not become device time so far (the host
        held the device's CPU up). Between two readings, device time ran that
        much less than host time."""
        for line in self.bench("tick"):
            key, _, value = line.partition(" ")
            if key == "held_up_ms":
                return int(value)
        raise AssertionError("the bench gave no held_up_ms")

    def device_ms(self):
        """The device's clock: its kernel tick, in milliseconds since boot.
        Asked again when the device resets meanwhile (a first boot does, once
        it has set its option bytes), which drops the bench's connection."""
        end = time.monotonic() + 5.0 * load_factor()
        while True:
            try:
                for line in self.bench("tick"):
                    key, _, value = line.partition(" ")
                    if key == "tick":
                        return int(value)
            except (ConnectionResetError, BrokenPipeError):
                pass
            self.check_running("the device's clock")
            if time.monotonic() > end:
                raise AssertionError("the bench gave no tick")
            time.sleep(0.01)

    def wait_device_time(self, check, seconds, what, stall=30.0):
        """Polls `check` until it holds, for `seconds` of the device's own
        time: for work the device does on its own timers (a scene that ends,
        a worker that stops), however slowly the host runs it (a loaded host,
        a sanitizer build), since device time stands still while the host
        holds the device up. A device whose clock stops moving for `stall`
        seconds of host time (stretched on a loaded host) fails the wait at
        once. Returns the device time the wait took, in milliseconds."""
        start = last = self.device_ms()
        moved = time.monotonic()
        while True:
            if check():
                return last - start
            self.check_running(what)
            now = self.device_ms()
            if now != last:
                last, moved = now, time.monotonic()
            if now - start > seconds * 1000:
                raise AssertionError(f"no {what} within {seconds} s of the device's time; log:\n" +
                                     "\n".join(self.log[-40:]))
            if time.monotonic() - moved > stall * load_factor():
                raise AssertionError(f"the device's clock stood still at {now} ms waiting for {what}; log:\n" +
                                     "\n".join(self.log[-40:]))
            time.sleep(0.05)

    def let_run(self, ms):
        """Lets `ms` milliseconds of the device's own time pass, however
        slowly the host runs it: the time a check that something did not
        happen gives the device to do it."""
        start = self.device_ms()
        self.wait_device_time(lambda: self.device_ms() - start >= ms, ms / 1000 + 1, f"{ms} ms of device time")

    def count(self, needle):
        """Log lines containing `needle` so far."""
        return sum(needle in line for line in self.log)

    def wait_for_count(self, needle, count, timeout=15.0, scale=True):
        """Waits until `count` log lines contain `needle` (see wait_for)."""
        timeout = self._timeout(timeout, scale)
        end = time.monotonic() + timeout
        while True:
            ended = self.exited()
            if self.count(needle) >= count:
                return
            if ended:
                raise DeviceExited(self._proc.returncode, self.log[-30:], f"{count} lines with {needle!r}")
            if time.monotonic() >= end:
                break
            time.sleep(0.02)
        raise AssertionError(f"expected {count} lines with {needle!r} within {timeout:.1f} s:\n" + "\n".join(self.log[-80:]))

    def wait_card_idle(self, quiet=1.0, timeout=30.0, scale=True):
        """Waits until the card has taken no write for `quiet` seconds (a slow
        card takes 200 ms per transfer). Reads do not count: the applications'
        animations read their frames from the card for as long as they play."""
        end = time.monotonic() + self._timeout(timeout, scale)

        def written():
            return [line for line in self.bench("card stats") if line.startswith("written ")]

        last, since = written(), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.1)
            now = written()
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
        self._wait_simulator_gone()

    def _wait_simulator_gone(self):
        """The co-processor simulator is the device's child and ends on its own once the link
        closes, removing its control socket; a test that copies or reads the state folder right
        after a stop must not find it half gone."""
        try:
            with open(os.path.join(self.state_dir, "coprocessor.pid")) as f:
                pid = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return
        def running():
            # Only the simulator of this folder counts: the pid file outlives it, and its number
            # may since belong to another process. A zombie has ended.
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if self.state_dir.encode() not in f.read():
                        return False
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except OSError:
                return False

        deadline = time.monotonic() + 10 * load_factor()
        while running():
            if time.monotonic() > deadline:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
                return
            time.sleep(0.01)

    def wait_exit(self, timeout=10.0):
        return self._proc.wait(timeout=timeout)
