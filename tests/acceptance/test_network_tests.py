"""The network test applications on a running device, started with `loader
open`: the packet-error-rate tests against the co-processor simulator's
radio-test programs (what they send, the statistics they show, how they stop
and leave), the adaptive test's datagrams at a UDP receiver on loopback, and
the HTTPS test against a local HTTPS server (Python's http.server with ssl,
certificates by openssl) reached through the Wi-Fi network's name table."""
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time

from device import load_factor, wait_until
from legibility import assert_legible
from test_gui import GOLDEN, panel_png, pixels
from test_wifi import HOME, SETTINGS, card, settings_json
from web_helpers import forwarded_port

CA_BUNDLE = "/ext/apps_assets/ca/cacert.pem"
HTTPS_HOST = "https-test.kivo.example"


def key(d, name, kind="Short"):
    d.bench(f"cli input send InputKey{name} InputType{kind}")


def lines(d, tag, text):
    """Log lines of `tag` that are exactly `text`."""
    return sum(line.endswith(f"[{tag}] \x1b[0m{text}") for line in d.log)


def wait_line(d, tag, text, count=1, timeout=15):
    wait_until(lambda: lines(d, tag, text) >= count or not d.running(), timeout * load_factor(),
               f"{count} lines [{tag}] {text}")
    assert d.running(), "the device ended:\n" + "\n".join(d.log[-40:])


def start_test(d, tag, line="Start test"):
    """A long Start once the test is back in Stop (a start that failed takes
    a while to wind down, and Start is ignored meanwhile)."""
    want = lines(d, tag, line) + 1
    end = time.monotonic() + 30 * load_factor()
    while lines(d, tag, line) < want:
        assert time.monotonic() < end, f"no [{tag}] {line}:\n" + "\n".join(d.log[-40:])
        key(d, "Start", "Long")
        tried = time.monotonic()
        while lines(d, tag, line) < want and time.monotonic() - tried < 1:
            time.sleep(0.05)


def wait_returned_after(d, tag, text):
    """The loader reports the application's return after the line `text`."""
    def returned():
        at = max(i for i, line in enumerate(d.log) if line.endswith(f"[{tag}] \x1b[0m{text}"))
        return any("[Loader] \x1b[0mApp returned: 0" in line for line in d.log[at + 1:])
    wait_until(returned, 15 * load_factor(), f"the return after [{tag}] {text}")


def open_app(d, name):
    # The desktop takes requests once its first application has started.
    d.wait_for("[Kivo] \x1b[0mScene Start entered", timeout=30)
    mark = d.count(f"Starting {name}")
    d.bench(f'cli loader open "{name}"')
    d.wait_for_count(f"Starting {name}", mark + 1)


_written = set()


def assert_back_shows(d, name):
    """The back panel shows golden/<name>.png, legibly (the front carries the
    lab-test picture of the card's asset pack, which is checked elsewhere).
    A golden is written at its first use only; later uses wait for it."""
    golden = os.path.join(GOLDEN, f"{name}.png")
    if os.environ.get("KIVO_UPDATE_GOLDEN") and name not in _written:
        _written.add(name)
        previous = None
        for _ in range(20):
            now = pixels(panel_png(d, "back"))
            if now == previous:
                break
            previous = now
            time.sleep(0.2)
        assert_legible(d, name, "back")
        shutil.copy(panel_png(d, "back"), golden)
    want = pixels(golden)
    wait_until(lambda: pixels(panel_png(d, "back")) == want, 10, f"the back panel to show {golden}")
    assert_legible(d, name, "back")


def program_lines(d):
    return [line[len("received: "):] for line in d.coprocessor("cli per") if line.startswith("received: ")]


def wifi_device(device_factory, tmp_path, args=(), files=()):
    """A device whose card holds a stored network (and `files`: (local, card
    path) pairs) and whose simulator has its access point."""
    d = device_factory(args=list(args))
    image = os.path.join(d.state_dir, "card.img")
    card("create", image)
    seed = tmp_path / "wifi-settings.json"
    seed.write_text(settings_json())
    card("put", image, str(seed), SETTINGS)
    for local, path in files:
        card("put", image, str(local), path)
    with open(os.path.join(d.state_dir, "wifi-access-points.txt"), "w") as f:
        f.write(HOME + "\n")
    d.start()
    d.wait_for("IPv4 address:\t10.0.5.15", timeout=60)
    return d


def test_wifi_per_test_sends_its_rx_block_shows_the_statistics_stops_and_exits(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    # Sums that saturate at the 32-bit limits keep the screen still however
    # many reports have come.
    d.coprocessor("cli per values 0 -2147483648 2147483647 -42")
    d.coprocessor("cli per rate 20")
    open_app(d, "WiFi PER Test")
    assert_back_shows(d, "wifi_per_list_back")
    key(d, "Up")  # to "Mode"
    key(d, "Ok")
    key(d, "Up")
    key(d, "Ok")
    d.wait_for("[WifiPerTest] \x1b[0mMode set: Rx")

    key(d, "Start", "Long")
    wait_line(d, "WifiPerTest", "Start test")
    assert_back_shows(d, "wifi_per_rx_stats_back")
    # A second long Start while Running stops the test instead of starting one.
    key(d, "Start", "Long")
    wait_line(d, "WifiPerCli", "Stop")
    assert_back_shows(d, "wifi_per_list_rx_back")
    assert program_lines(d) == ["wifi_rf_test", "set_power 127", "set_rate 6", "set_channel 1", "set_mode burst",
                                "rx 1000", "tx_stop"]

    returned = d.count("App returned: 0")
    key(d, "Back")
    d.wait_for_count("App returned: 0", returned + 1)
    assert d.running()


def test_ble_per_test_retries_a_silent_program_runs_tx_stops_exits_and_reboots(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    d.coprocessor("cli per values 2147483647 0 0 0")
    d.coprocessor("cli per rate 20")
    d.coprocessor("cli per fault silent")
    open_app(d, "Ble PER Test")
    assert_back_shows(d, "ble_per_list_back")

    key(d, "Start", "Long")
    key(d, "Start", "Long")  # while Loading: nothing
    wait_line(d, "BlePerTest", "Init test failed", timeout=20)
    assert lines(d, "BlePerTest", "Init test") == 0
    assert_back_shows(d, "ble_per_list_back")  # the list stays usable

    # The connection stays: the next start configures the running program.
    d.coprocessor("cli per fault none")
    start_test(d, "BlePerTest")
    assert_back_shows(d, "ble_per_tx_stats_back")
    key(d, "Back")  # while Running: stops, does not leave
    wait_line(d, "BlePerTest", "Stop test")
    assert_back_shows(d, "ble_per_list_back")
    assert d.count("Exit test") == 0

    assert program_lines(d) == ["ble_per_test", "stop", "channel 0", "phy_rate 1", "payload_len 32",
                                "payload_type 0", "mode 0", "hopping 0", "tx_power 127", "tx", "stop"]

    # Leaving stops and ends the program, then the device starts again (with
    # a new co-processor, whose log follows the old one's).
    boots = d.count("Startup complete")
    key(d, "Back")
    wait_line(d, "BlePerTest", "Exit test")
    d.wait_for_count("Startup complete", boots + 1, timeout=60)
    log = open(os.path.join(d.state_dir, "coprocessor.log"), errors="replace").read()
    assert "Cli: ble_per_test ended by exit" in log


def test_a_refused_bridge_fails_the_start_after_the_deadline_and_the_adaptive_test_waits_for_wifi(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    # Without Wi-Fi the adaptive test only asks for it.
    open_app(d, "WiFi Adaptive Test")
    assert_back_shows(d, "wifi_adaptive_no_wifi_back")
    returned = d.count("App returned: 0")
    key(d, "Back")
    d.wait_for_count("App returned: 0", returned + 1)
    assert d.count("Worker started") == 0

    # An interactive sl_cli session holds the co-processor's shell meanwhile.
    held = threading.Thread(target=lambda: d.bench("cli -t 12000 sl_cli", timeout=60), daemon=True)
    open_app(d, "WiFi PER Test")
    held.start()
    wait_until(lambda: d.coprocessor_status().get("cli session") == "open", 15, "the sl_cli session")
    started = time.monotonic()
    key(d, "Start", "Long")
    d.wait_for("[WifiPerCli] \x1b[0mCo-processor shell refused the connection", timeout=15)
    wait_line(d, "WifiPerTest", "Start test failed", timeout=20)
    assert time.monotonic() - started >= 4.5
    held.join(timeout=60 * load_factor())
    # The list is usable, and the next start reaches the program.
    start_test(d, "WifiPerTest")
    assert program_lines(d)[-1] == "tx_start"


def test_the_adaptive_test_streams_its_pattern_to_the_dot_fifty_peer_until_back(device_factory, tmp_path):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(20 * load_factor())
    try:
        d = wifi_device(device_factory, tmp_path, ["--wifi-peer-udp", f"5000:{receiver.getsockname()[1]}"])
        open_app(d, "WiFi Adaptive Test")
        d.wait_for("[WifiAdaptiveTest] \x1b[0mWorker started")
        pattern = bytes(i % 255 for i in range(977))
        for _ in range(20):
            data, _ = receiver.recvfrom(4096)
            assert data == pattern
        assert_back_shows(d, "wifi_adaptive_target_back")

        returned = d.count("App returned: 0")
        key(d, "Back")
        wait_line(d, "WifiAdaptiveTest", "Worker stopped")
        d.wait_for_count("App returned: 0", returned + 1)

        def delivered():
            line = next(l for l in d.coprocessor("wifi net") if l.startswith("peer udp 10.0.5.50:5000"))
            return int(line.rsplit(" ", 1)[1])
        # What the link still carried arrives; then nothing more comes.
        counts = [delivered()]

        def settled():
            time.sleep(0.5)
            counts.append(delivered())
            return counts[-1] == counts[-2]
        wait_until(settled, 30, "the datagrams to stop once the worker stopped")
        time.sleep(1)
        assert delivered() == counts[-1] > 20
    finally:
        receiver.close()


def make_certificates(folder, host=HTTPS_HOST):
    """A test CA (ca.pem) and a server certificate for `host` signed by it
    (server.pem, server.key) in the folder (a path)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/CN=Kivo test CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", f"/CN={host}")
    (folder / "san.cnf").write_text(f"subjectAltName=DNS:{host}\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "30", "-extfile", "san.cnf")


class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"kivo https test answer\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_https_test_fails_cleanly_without_the_ca_bundle_and_fetches_through_the_name_table_with_it(
        device_factory, tmp_path):
    make_certificates(tmp_path)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp_path / "server.pem", tmp_path / "server.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        # The URL's host is the name table's (10.0.5.2, the host), its port
        # 443 that host's port of the server.
        d = wifi_device(device_factory, tmp_path,
                        ["--wifi-name", HTTPS_HOST, "--wifi-outbound", f"443={server.server_address[1]}"])
        open_app(d, "HTTPS Test")
        wait_line(d, "HttpsTest", f"Failed to read CA bundle from {CA_BUNDLE}", timeout=20)
        wait_returned_after(d, "HttpsTest", f"Failed to read CA bundle from {CA_BUNDLE}")
        assert d.count("TLS handshake successful") == 0

        port = forwarded_port(d, 80)
        subprocess.run(["curl", "-sf", "-X", "POST", "--data-binary", f"@{tmp_path / 'ca.pem'}",
                        f"http://127.0.0.1:{port}/api/storage/write?path={CA_BUNDLE}"], check=True,
                       timeout=60 * load_factor())
        open_app(d, "HTTPS Test")
        wait_line(d, "HttpsTest", "TLS handshake successful", timeout=30)
        wait_line(d, "HttpsTest", "Data received: HTTP/1.0 200 OK")
        d.wait_for("kivo https test answer", timeout=15)
        wait_returned_after(d, "HttpsTest", "Data received: HTTP/1.0 200 OK")
    finally:
        server.shutdown()
