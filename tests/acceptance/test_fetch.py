"""The command "fetch" on a running device over its Wi-Fi network, against
an HTTP and an HTTPS server on loopback (Python's http.server, the HTTPS one
with ssl and a certificate made by openssl): a body printed, files saved
(sizes shown in B and kB), a URL without a scheme, an error status, a server
that cannot be reached, HTTPS without and with the CA bundle, a path outside
"/ext" and "/bkp", and a body cut half-way. A failed download never leaves a
partial file: the old file stays, or none."""
import hashlib
import http.server
import os
import re
import socket
import ssl
import threading
import time

import pytest

from device import Device, load_factor
from shell_helpers import Shell
from test_network_tests import CA_BUNDLE, HTTPS_HOST, make_certificates
from test_wifi import HOME, SETTINGS, card, settings_json
from web_helpers import web_ports

HOST = "files.kivo.example"
RED = "\033[31m"
GREEN = "\033[32m"
OFF = "\033[0m"
# A port of the host the device may not reach: its connection attempts are
# dropped, so nothing ever answers.
DROPPED_PORT = 8099
# The device's port of a server that takes the connection and stays silent.
SILENT_PORT = 8443


def body(size, seed):
    """`size` bytes of every value, different for each seed."""
    return bytes((i * 7 + seed) % 256 for i in range(size))


BODIES = {
    "/small.bin": body(1500, 1),
    "/large.bin": body(3000, 2),
    "/big.bin": body(300_000, 3),
}
TEXT = b"kivo fetch answer\r\nsecond line\x01\r\n"
CUT_AT = 40_000


class Files(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        if self.path in BODIES or self.path == "/text":
            data = BODIES.get(self.path, TEXT)
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif self.path == "/cut.bin":
            # Announces more than it sends, then hangs up.
            self.send_response(200)
            self.send_header("Content-Length", str(2 * CUT_AT))
            self.end_headers()
            self.wfile.write(body(CUT_AT, 4))
            self.wfile.flush()
        else:
            page = b"<html>no such file</html>"
            self.send_response(404)
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

    def log_message(self, *args):
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture(scope="module")
def bench(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fetch")
    make_certificates(folder)
    # Takes connections and never says a word.
    silent = socket.create_server(("127.0.0.1", 0))
    plain = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files))
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(folder / "server.pem", folder / "server.key")
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    serve(secure)
    d = Device(folder / "device", ["--wifi-name", HOST, "--wifi-name", HTTPS_HOST,
                                   "--wifi-outbound", f"80={plain.server_address[1]}",
                                   "--wifi-outbound", f"443={secure.server_address[1]}",
                                   "--wifi-outbound", f"{SILENT_PORT}={silent.getsockname()[1]}"])
    image = os.path.join(d.state_dir, "card.img")
    card("create", image)
    seed = folder / "wifi-settings.json"
    seed.write_text(settings_json())
    card("put", image, str(seed), SETTINGS)
    with open(os.path.join(d.state_dir, "wifi-access-points.txt"), "w") as f:
        f.write(HOME + "\n")
    try:
        d.start()
        d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
        shell = Shell(web_ports(d)[1])
        yield d, shell, folder
        shell.close()
    finally:
        d.stop()
        plain.shutdown()
        secure.shutdown()
        silent.close()


def fetch(shell, line, timeout=60):
    return shell.run(line, timeout=timeout * load_factor())


def md5(shell, path):
    return fetch(shell, f"storage md5 {path}").strip().decode()


def absent(shell, path):
    return fetch(shell, f"storage stat {path}").startswith(b"Storage error")


def progress(out):
    """The progress lines, cut at each carriage return."""
    return [part for part in out.split(b"\r") if part.startswith(b"Downloaded")]


@pytest.mark.parametrize("name, shown", [
    ("/small.bin", b"1500B/1500B"),
    ("/large.bin", b"2kB/2kB"),
])
def test_a_file_is_saved_with_its_progress_in_bytes_or_kilobytes(bench, name, shown):
    d, shell, _ = bench
    path = f"/ext/downloads{name}"
    out = fetch(shell, f"fetch http://{HOST}{name} {path}")
    assert out.endswith(f"\r\n{GREEN}File successfully saved to {path}{OFF}\r\n".encode()), out
    last = progress(out)[-1]
    assert re.fullmatch(rb"Downloaded: \[100%\]\x1b\[0m \[={20}\] +\d+\.\d\d kB/s, " + re.escape(shown) + rb" {8}",
                        last), last
    assert md5(shell, path) == hashlib.md5(BODIES[name]).hexdigest()
    assert absent(shell, path + ".part")


def test_without_a_path_the_headers_and_body_are_printed_and_a_bare_host_means_http(bench):
    d, shell, _ = bench
    out = fetch(shell, f"fetch {HOST}/text")
    assert out.startswith(b"HTTP/1.0 200 OK\r\n"), out
    assert b"Content-Length: 33\r\n" in out
    # Control bytes other than CR and LF are shown by their value.
    assert out.endswith(b"\r\n\r\nkivo fetch answer\r\nsecond line [01] \r\n\r\n"), out


def test_usage_without_arguments(bench):
    _, shell, _ = bench
    out = fetch(shell, "fetch")
    assert out.startswith(b"Usage:\r\nfetch <http[s]://host[:port][/path]> [path]")


def test_an_error_status_fails_and_writes_nothing(bench):
    d, shell, _ = bench
    path = "/ext/downloads/kept.bin"
    fetch(shell, f"fetch http://{HOST}/small.bin {path}")
    before = md5(shell, path)
    out = fetch(shell, f"fetch http://{HOST}/missing.bin {path}")
    assert f"{RED}Error: {OFF}HTTP status 404\r\n".encode() in out, out
    assert out.endswith(f"{RED}Error: Failed to save file to {path}{OFF}\r\n".encode()), out
    assert md5(shell, path) == before
    assert absent(shell, path + ".part")
    out = fetch(shell, f"fetch http://{HOST}/missing.bin /ext/downloads/never.bin")
    assert b"HTTP status 404" in out
    assert absent(shell, "/ext/downloads/never.bin")


def test_a_body_cut_half_way_leaves_the_old_file(bench):
    d, shell, _ = bench
    path = "/ext/downloads/cut.bin"
    fetch(shell, f"fetch http://{HOST}/big.bin {path}")
    assert md5(shell, path) == hashlib.md5(BODIES["/big.bin"]).hexdigest()
    out = fetch(shell, f"fetch http://{HOST}/cut.bin {path}")
    assert f"Error: {OFF}Connection closed after {CUT_AT} of {2 * CUT_AT} bytes".encode() in out, out
    assert f"Error: Failed to save file to {path}".encode() in out
    assert md5(shell, path) == hashlib.md5(BODIES["/big.bin"]).hexdigest()
    assert absent(shell, path + ".part")


def test_a_path_outside_ext_and_bkp_is_refused(bench):
    d, shell, _ = bench
    for path in ["/data/file.bin", "/extra/file.bin", "/ext/../data/file.bin"]:
        mark = d.count("File path must be within")
        out = fetch(shell, f"fetch http://{HOST}/small.bin {path}")
        assert out == f"{RED}Error: Failed to open file {path}{OFF}\r\n".encode(), out
        d.wait_for_count(f"[FetchFileSave] \x1b[0mFile path must be within /ext or /bkp: {path}", 1)
        assert d.count("File path must be within") == mark + 1


def test_a_server_that_cannot_be_reached_fails_within_the_connect_limit(bench):
    d, shell, _ = bench
    path = "/ext/downloads/unreachable.bin"
    started = time.monotonic()
    out = fetch(shell, f"fetch http://{HOST}:{DROPPED_PORT}/small.bin {path}", timeout=90)
    took = time.monotonic() - started
    assert f"{RED}Error: {OFF}".encode() in out, out
    assert out.endswith(f"{RED}Error: Failed to save file to {path}{OFF}\r\n".encode()), out
    assert took < 30 + 15 * load_factor(), took
    assert absent(shell, path)


def test_https_needs_the_ca_bundle_and_then_fetches(bench):
    d, shell, folder = bench
    url = f"https://{HTTPS_HOST}/large.bin"
    path = "/ext/downloads/secure.bin"
    out = fetch(shell, f"fetch {url} {path}")
    assert f"{RED}Error: {OFF}Failed to read CA certificate bundle\r\n".encode() in out, out
    assert absent(shell, path)

    for folder_path in ["/ext/apps_assets", "/ext/apps_assets/ca"]:
        fetch(shell, f"storage mkdir {folder_path}")
    shell.write_chunk(CA_BUNDLE, (folder / "ca.pem").read_bytes())
    out = fetch(shell, f"fetch {url} {path}")
    assert out.endswith(f"{GREEN}File successfully saved to {path}{OFF}\r\n".encode()), out
    assert md5(shell, path) == hashlib.md5(BODIES["/large.bin"]).hexdigest()

    # A server that takes the connection but never completes the handshake
    # is given up after 30 s.
    started = time.monotonic()
    out = fetch(shell, f"fetch https://{HTTPS_HOST}:{SILENT_PORT}/large.bin {path}", timeout=120)
    took = time.monotonic() - started
    assert f"{RED}Error: {OFF}Failed to connect within 30 s\r\n".encode() in out, out
    assert 29 < took < 30 + 15 * load_factor(), took
    assert md5(shell, path) == hashlib.md5(BODIES["/large.bin"]).hexdigest()
