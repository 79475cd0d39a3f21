"""The device's command line as a user meets it: a socat client on the TCP
shell (every byte kept) and the bench's `cli` console, and golden
transcripts matched byte for byte, with only the numbers that change (times,
heap figures, tick counts) matched by pattern."""
import re

import requests

from device import load_factor
from test_tcp_shell import BANNER_END, PROMPT, Socat

__all__ = ["BANNER_END", "PROMPT", "Shell", "matches", "bench_cli", "bench_bytes", "upload", "without_last_line_end"]

# Tokens of a golden text that stand for a figure that changes.
TOKENS = {
    b"{{N}}": rb"\d+",
    b"{{F}}": rb"-?\d+\.\d+",
    b"{{X}}": rb"[0-9a-f]+",
    b"{{ANY}}": rb"[^\r\n]*",
    b"{{DIRTY}}": rb"(?:-dirty)?",
}


def pattern(golden):
    """A compiled pattern from a golden text (bytes or str) with tokens, or
    the pattern itself."""
    if isinstance(golden, re.Pattern):
        return golden
    if isinstance(golden, str):
        golden = golden.encode()
    regex = re.escape(golden)
    for token, replacement in TOKENS.items():
        regex = regex.replace(re.escape(token), replacement)
    return re.compile(regex, re.DOTALL)


def matches(golden, data):
    return pattern(golden).fullmatch(data) is not None


class Shell:
    """One TCP shell session: `run` types a line and returns what the command
    printed, between the echo of the line and the next prompt."""

    def __init__(self, port):
        self.client = Socat("socat", "-", f"TCP:127.0.0.1:{port}")
        end = self.client.read_until(PROMPT)
        self.banner = self.client.data[:end]

    def type(self, data):
        self.client.send(data)

    def start(self, line):
        """Types `line` and Enter; returns the offset of what the command
        prints, after the echo."""
        at = len(self.client.data)
        echo = line.encode() + b"\r\n"
        self.client.send(line.encode() + b"\r")
        return self.client.read_until(echo, start=at)

    def read_until(self, needle, start, timeout=30.0):
        return self.client.read_until(needle, timeout=timeout, start=start)

    def finish(self, start, timeout=30.0):
        """What the command printed from `start` up to the prompt."""
        end = self.client.read_until(PROMPT, start=start, timeout=timeout)
        return self.client.data[start:end - len(PROMPT)]

    def run(self, line, timeout=30.0):
        return self.finish(self.start(line), timeout)

    def write_chunk(self, path, data):
        """Appends `data` to the file at `path` through storage write_chunk."""
        at = self.start(f'storage write_chunk "{path}" {len(data)}')
        self.read_until(b"Ready\r\n", at)
        self.type(data)
        assert self.finish(at) == b"Ready\r\n", path

    def close(self):
        self.client.close()


def bench_cli(device, line, ctrl_c_ms=None):
    """The output lines of `line` run through the bench's console."""
    command = f"cli -t {ctrl_c_ms} {line}" if ctrl_c_ms else f"cli {line}"
    return device.bench(command, timeout=60)


def bench_bytes(device, line, ctrl_c_ms=None):
    """The bench's answer as the bytes the shell printed: its lines joined
    by the shell's line end (the console drops one last line end)."""
    return "\r\n".join(bench_cli(device, line, ctrl_c_ms)).encode()


def without_last_line_end(data):
    return data[:-2] if data.endswith(b"\r\n") else data


def upload(base, path, data):
    """Writes a file through the storage route (`base` is the device's URL)."""
    r = requests.post(base + "/api/storage/write", params={"path": path}, data=data, timeout=120 * load_factor())
    assert r.json() == {"result": "OK"}, (path, r.text)
