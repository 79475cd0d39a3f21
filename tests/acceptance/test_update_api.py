"""The update routes of the HTTP API on a running device: the errors a client meets before any
check (a body without length, one byte above 100 MiB, a version missing or not available, an
upload from a page of another origin, an upload while another holds the updater's session, an
upload cut half-way, which leaves no bundle); a bundle made by tools/make_bundle uploaded with
`curl`, after which the device restarts into its version; and, against an HTTPS update server on
loopback (update_server.py), a check while a check runs, then a check, the changelog, a version
mismatch and an install of the available version, which restarts the device into it; and an
install aborted during its download, which ends as an abort with nothing left of the bundle."""
import json
import os
import socket
import subprocess

import pytest
import requests

from device import load_factor, wait_until
from test_face_fw_update import GatedBundle, gated_server  # noqa: F401 (a fixture)
from test_update_stage import NEW, make_bundle, versions
from test_updater import api_firmware_version, joined
from update_server import BUNDLE_PATH, DIRECTORY_PATH, UpdateServer, update_device, updater_settings
from web_helpers import forwarded_port, http_answer, start_web_device

CHANNEL = "release"
CHANGELOG = "Faster timers; \"quoted\" notes"
BIGGEST = 104857600
BUSY = {"error": "Operation already in progress"}
# Checks start only when asked: the automatic one waits 20 minutes.
ON_REQUEST = dict(check_startup_interval=1200000)


def answer(port, method, path, body=b"", headers=b"", length=True):
    """Status and JSON body of one request from the USB computer."""
    request = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n".encode() + headers +
               (f"Content-Length: {len(body)}\r\n".encode() if length else b"") + b"\r\n" + body)
    reply = http_answer(port, request, timeout=30)
    head, _, content = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), json.loads(content) if content else None


def update_files(port):
    listed = requests.get(f"http://127.0.0.1:{port}/api/storage/list", params={"path": "/ext/update"},
                          timeout=10 * load_factor())
    if listed.status_code != 200:
        return set()
    return {entry["name"] for entry in listed.json()["list"]}


def started_upload(port, total, sent):
    """A connection that announced a bundle of `total` bytes and sent `sent` of them."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30 * load_factor())
    s.sendall(f"POST /api/update HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {total}\r\n\r\n".encode() +
              b"\0" * sent)
    return s


@pytest.fixture
def web_device(device_factory):
    d = device_factory()
    port, _ = start_web_device(d)
    return d, port


def test_errors_before_any_check_and_an_upload_refused_while_another_holds_the_session(web_device):
    d, port = web_device
    status = update_status(port)
    assert status["check"] == {"available_version": "", "event": "none", "status": "none"}
    assert status["install"]["event"] == "none" and status["install"]["action"] == "none"

    bad = {"error": "Bad Request"}
    missing = {"error": "Version parameter missing"}
    not_available = {"error": "Update not available"}
    for method, path, body, headers, length, want in [
        ("POST", "/api/update", b"", b"", False, (400, bad)),
        ("POST", "/api/update", b"", b"", True, (400, bad)),
        ("POST", "/api/update", b"", b"Transfer-Encoding: chunked\r\n", False, (400, bad)),
        # Answered from the head: no byte of the body is sent, none stored.
        ("POST", "/api/update", b"", f"Content-Length: {BIGGEST + 1}\r\n".encode(), False,
         (413, {"error": "Payload Too Large"})),
        # A form on another site posting to the device.
        ("POST", "/api/update", b"0123456789", b"Origin: http://attacker.example\r\n", True,
         (403, {"error": "Forbidden"})),
        ("POST", "/api/update", b"0123456789", b"Origin: null\r\n", True, (403, {"error": "Forbidden"})),
        ("GET", "/api/update/changelog", b"", b"", False, (400, missing)),
        ("GET", "/api/update/changelog?version=9.9.9", b"", b"", False, (400, not_available)),
        ("POST", "/api/update/install", b"", b"", True, (400, missing)),
        ("POST", f"/api/update/install?version={'9' * 64}", b"", b"", True, (400, missing)),
        ("POST", "/api/update/install?version=9.9.9", b"", b"", True, (400, not_available)),
        ("POST", "/api/update/abort_download", b"", b"", True, (200, {"result": "OK"})),
    ]:
        assert answer(port, method, path, body, headers, length) == want, (method, path, headers)
    assert update_files(port) == set()

    # An upload that holds the session: a second one is refused before a byte of it is stored.
    first = started_upload(port, 1 << 20, 300000)
    d.wait_for("on_headers: Initialized file saver for: /ext/update/bundle.tar", timeout=20)
    assert answer(port, "POST", "/api/update", b"0123456789") == (409, BUSY)
    # Cut half-way: nothing of it stays.
    first.close()
    d.wait_for("Upload cut after", timeout=20)
    assert update_files(port) == set()
    # The session went with the cut upload: a whole upload is taken (and refused as no bundle).
    code, body = answer(port, "POST", "/api/update", b"not a bundle")
    assert code == 400 and body != BUSY, body
    assert "bundle.tar" in update_files(port)


def test_curl_uploads_a_bundle_and_the_device_restarts_into_its_version(device_factory, tmp_path):
    bundle = make_bundle(tmp_path / "bundle", "--compression", "gzip") / "bundle.tar"
    d = device_factory()
    port, _ = start_web_device(d)
    d.wait_for("Startup complete", timeout=60)
    old = versions(d)[0]
    assert old != NEW
    out = subprocess.run(["curl", "-sS", "--data-binary", f"@{bundle}", f"http://127.0.0.1:{port}/api/update"],
                         capture_output=True, text=True, timeout=180 * load_factor())
    assert json.loads(out.stdout) == {"result": "OK", "message": "Update accepted. System will reboot."}, out
    d.wait_for_count("Startup complete", 2, timeout=180)
    assert versions(d) == [old, NEW]
    assert api_firmware_version(d) == NEW


@pytest.fixture(scope="module")
def update_server(tmp_path_factory):
    """The server and the bundle's SHA-256; the bundle holds the firmware image only."""
    root = tmp_path_factory.mktemp("www")
    server = UpdateServer(root, tmp_path_factory.mktemp("certs"))
    out = make_bundle(tmp_path_factory.mktemp("bundle"), "--url", server.url(BUNDLE_PATH), "--channel", CHANNEL,
                      "--changelog", CHANGELOG)
    os.makedirs(root / "kivobox-firmware")
    for name in ("bundle.tar", "directory.json"):
        os.link(out / name, root / "kivobox-firmware" / name)
    yield server
    server.stop()


def update_status(port):
    return requests.get(f"http://127.0.0.1:{port}/api/update/status", timeout=10 * load_factor()).json()


def check_ended(port):
    wait_until(lambda: update_status(port)["check"]["event"] == "stop", 90, "the check to end")
    return update_status(port)


def test_a_check_while_one_runs_is_busy(tmp_path, update_server):
    # A server that takes the connection and never answers: the check waits for it.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    try:
        settings = updater_settings(check_url=update_server.url(DIRECTORY_PATH), check_channel_id=CHANNEL,
                                    **ON_REQUEST)
        d = update_device(tmp_path / "device", update_server, settings, port=silent.getsockname()[1])
        try:
            joined(d, debug=False)
            port = forwarded_port(d, 80)
            assert answer(port, "POST", "/api/update/check") == (200, {"result": "OK"})
            assert answer(port, "POST", "/api/update/check") == (409, BUSY)
            silent.close()
            assert check_ended(port)["check"]["status"] == "failure"
        finally:
            d.stop()
    finally:
        silent.close()


def test_a_check_then_the_changelog_and_an_install_of_the_available_version(tmp_path, update_server):
    settings = updater_settings(check_url=update_server.url(DIRECTORY_PATH), check_channel_id=CHANNEL, **ON_REQUEST)
    d = update_device(tmp_path / "device", update_server, settings)
    try:
        old = joined(d, debug=False)
        port = forwarded_port(d, 80)
        assert answer(port, "POST", "/api/update/check") == (200, {"result": "OK"})
        status = check_ended(port)
        assert status["check"] == {"available_version": NEW, "event": "stop", "status": "available"}
        assert status["install"]["is_allowed"] is True
        assert answer(port, "GET", f"/api/update/changelog?version={NEW}") == (200, {"changelog": CHANGELOG})
        assert answer(port, "POST", "/api/update/install?version=9.9.8") == (400, {"error": "Version mismatch"})
        assert answer(port, "POST", f"/api/update/install?version={NEW}") == (200, {"result": "OK"})
        d.wait_for_count("Startup complete", 2, timeout=180)
        assert versions(d) == [old, NEW]
        assert api_firmware_version(d) == NEW
    finally:
        d.stop()


def test_an_install_aborted_during_its_download_ends_as_an_abort_and_leaves_the_old_version(tmp_path, gated_server):
    settings = updater_settings(check_url=gated_server.url(DIRECTORY_PATH), check_channel_id=CHANNEL, **ON_REQUEST)
    d = update_device(tmp_path / "device", gated_server, settings)
    try:
        old = joined(d, debug=False)
        port = forwarded_port(d, 80)
        assert answer(port, "POST", "/api/update/check") == (200, {"result": "OK"})
        assert check_ended(port)["check"]["status"] == "available"
        assert answer(port, "POST", f"/api/update/install?version={NEW}") == (200, {"result": "OK"})
        assert GatedBundle.halfway.wait(60 * load_factor()), "the download never began"
        assert answer(port, "POST", "/api/update/abort_download") == (200, {"result": "OK"})
        wait_until(lambda: update_status(port)["install"]["event"] == "session_stop", 60,
                   "the install to stop its session")
        install = update_status(port)["install"]
        assert (install["action"], install["status"]) == ("download", "download_abort"), install
        # Nothing of the bundle is left, and the device runs on as it was.
        assert not any(name.startswith("bundle.tar") for name in update_files(port))
        assert versions(d) == [old]
        assert api_firmware_version(d) == old
    finally:
        d.stop()
