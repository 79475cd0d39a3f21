"""The cloud client on a running device: Mosquitto on 127.0.0.1 (TLS 1.3
only, a client certificate required) that the device reaches through its
Wi-Fi network as mqtt.kivo.example:8883 and authenticates to with the key
on the co-processor simulator, and a paho client playing the cloud. Linking
by PIN, the session topics (the HTTP bridge, screen streaming, the timer
snapshot both ways), unlinking, the account routes, where the token may
travel, TLS set-ups that fail, the back-off, Wi-Fi losses and a session
file the card cannot keep."""
import json
import os
import re
import socket
import threading
import time
import types

import pytest
import requests

from cloud_helpers import (BROKER_HOST, CA_BUNDLE, CUSTOM_ASSETS, MQTT_SETTINGS, SESSION_FILE, Broker, Cloud, Pki, Relay,
                           cloud_device, connect_packet, put_card_file, tls_relay_context)
from device import Device, load_factor, wait_until
from screen_frames import FRONT, screen_raw
from test_wifi import card
from web_helpers import forwarded_port, http_answer

NIL_CARD = "00000000-0000-0000-0000-000000000000"
SESSION = {"client_id": "kivobox-00000000000000a1", "session_id": "s-seed", "token": "tok-seeded-5ecret-77",
           "email": "seed@example.com", "user_id": "u-1"}
TOKEN = "tok-0123456789abcdef"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def broker(tmp_path, pki):
    b = Broker(tmp_path / "broker", pki).start()
    yield b
    b.stop()


@pytest.fixture
def cloud(broker):
    c = Cloud(broker)
    yield c
    c.close()


def api(d):
    return f"http://127.0.0.1:{forwarded_port(d, 80)}/api"


def account(d, what):
    return requests.get(api(d) + "/account/" + what, timeout=10 * load_factor()).json()


def read_card_json(d, tmp_path, path):
    out = tmp_path / ("got-" + os.path.basename(path))
    if out.exists():
        out.unlink()
    try:
        card("get", os.path.join(d.state_dir, "card.img"), path, str(out))
    except Exception:
        return None
    return json.loads(out.read_text())


def debug_boot(d):
    """Starts the device and restarts it with its Debug flag set, for the
    client's Debug lines; returns the log index where the second boot
    begins."""
    d.start()
    d.wait_for("Startup complete", timeout=60)
    d.bench("state flag debug 1")
    mark = len(d.log)
    d.bench("reset")
    d.wait_for_count("Startup complete", 2, timeout=60)
    return mark


def secrets_logged(d, *secrets):
    return [line for line in d.log if any(s in line for s in secrets)]


# A linked device, shared by the session topic tests ------------------------------------

@pytest.fixture(scope="module")
def linked(tmp_path_factory, pki):
    """A fresh device linked by PIN: the first PIN request is left
    unanswered by the cloud, the second is answered after a second."""
    t = types.SimpleNamespace()
    t.tmp = tmp_path_factory.mktemp("linked")
    t.broker = Broker(t.tmp / "broker", pki).start()
    t.cloud = Cloud(t.broker)
    devices = []

    def factory(args=()):
        devices.append(Device(t.tmp / "device", args))
        return devices[-1]

    try:
        d = t.d = cloud_device(factory, t.tmp, pki, t.broker.port)
        debug_boot(d)
        d.wait_for("MQTT Connected", timeout=60)
        wait_until(lambda: account(d, "status") == {"status": "connected"}, 20, "connected")
        t.link_answers = []
        port = forwarded_port(d, 80)
        t.cloud.pin = None  # no PIN comes
        started = time.monotonic()
        t.link_answers.append((http_answer(port, b"POST /api/account/link HTTP/1.1\r\n\r\n"),
                               time.monotonic() - started))
        t.cloud.pin, t.cloud.pin_delay = "4711", 1.0
        with socket.create_connection(("127.0.0.1", port), timeout=20 * load_factor()) as s:
            started = time.monotonic()
            s.sendall(b"POST /api/account/link HTTP/1.1\r\n\r\n")
            answer = s.recv(65536)
            t.link_answers.append((answer, time.monotonic() - started))
            # The connection stays open: nothing follows within the rest of
            # the timer's time and beyond.
            s.settimeout(3.5)
            try:
                t.after_pin = s.recv(65536)
            except TimeoutError:
                t.after_pin = None
        t.cloud.send_token(t.cloud.serials[-1], session_id="s-1", token=TOKEN)
        d.wait_for("Link done!", timeout=20)
        wait_until(lambda: len(t.broker.device_connections()) >= 2, 20, "the reconnect with the token")
        wait_until(lambda: "sessions/s-1/down/v1/#" in t.broker.log(), 20, "the session subscription")
        yield t
    finally:
        for dev in devices:
            dev.stop()
        t.cloud.close()
        t.broker.stop()


def test_a_fresh_device_links_by_pin_and_reconnects_with_its_session(linked):
    d, broker = linked.d, linked.broker
    assert d.count("Session data reset") >= 1
    (timeout_answer, waited), (pin_answer, pin_after) = linked.link_answers
    assert timeout_answer.startswith(b"HTTP/1.1 500") and timeout_answer.endswith(b'{"error":"PIN request timeout"}\n')
    assert 2.5 < waited < 3 + 2 * load_factor()
    assert pin_answer.startswith(b"HTTP/1.1 200") and pin_answer.endswith(b'{"code":"4711","expires_at":1893456000}\n')
    assert 0.9 < pin_after < 3
    assert linked.after_pin is None, linked.after_pin
    connections = broker.device_connections()
    client_ids = {re.search(r" as (\S+) ", line).group(1) for line in connections}
    assert len(connections) == 2 and len(client_ids) == 1, connections
    assert account(d, "info") == {"linked": True, "id": "s-1", "email": "ann@example.com", "user_id": "u-42"}
    r = requests.post(api(d) + "/account/link")
    assert (r.status_code, r.json()) == (400, {"error": "Already linked"})
    assert not secrets_logged(d, TOKEN, "4711")
    d.wait_card_idle()
    stored = read_card_json(d, linked.tmp, SESSION_FILE)
    assert stored == {"client_id": client_ids.pop(), "session_id": "s-1", "token": TOKEN,
                      "email": "ann@example.com", "user_id": "u-42"}


def bridge(linked, request, correlation, response_topic="cloud/resp/http", timeout=20.0):
    since = linked.cloud.mark()
    linked.cloud.publish("sessions/s-1/down/v1/http-request", request, response_topic=response_topic,
                         correlation=correlation)
    m = linked.cloud.wait_message(lambda m: m["topic"] == response_topic and m["correlation"] == correlation,
                                  since=since, timeout=timeout)
    assert m["qos"] == 2
    return m


BRIDGED = [
    b"GET /api/version HTTP/1.1\r\nHost: kivo\r\n\r\n",
    b"GET /api/account/info HTTP/1.1\r\n\r\n",
    b"GET /api/storage/list?path=/ext HTTP/1.1\r\n\r\n",
    b"GET /api/update HTTP/1.1\r\n\r\n",  # only a POST there is refused
    b"GET /api/nothing-here HTTP/1.1\r\n\r\n",
    b"GET /api/version HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n",
    b"PUT /api/kivo/snapshot HTTP/1.1\r\nContent-Length: 7\r\n\r\n{bad: }",
]


def test_bridged_requests_are_answered_as_over_usb(linked):
    usb = forwarded_port(linked.d, 80)
    for i, request in enumerate(BRIDGED):
        m = bridge(linked, request, f"c{i}".encode())
        assert m["payload"] == http_answer(usb, request), request


REFUSED = [
    b"POST /api/update HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
    b"POST /api/update/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
    b"POST /api/update// HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
    b"GET /api/version HTTP/1.1\r\nConnection: Upgrade\r\n\r\n",
    b"GET /api/screen/ws HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
    b"GET /index.html HTTP/1.1\r\n\r\n",
    b"GET /api HTTP/1.1\r\n\r\n",
    b"not http at all",
]


def test_the_bridge_refuses_updates_upgrades_and_paths_outside_the_api(linked):
    for i, request in enumerate(REFUSED):
        m = bridge(linked, request, f"r{i}".encode())
        assert m["payload"] == b"HTTP/1.1 422 Unprocessable Entity\r\n\r\n", request
    # Without either property nothing is answered; the next request is.
    since = linked.cloud.mark()
    linked.cloud.publish("sessions/s-1/down/v1/http-request", BRIDGED[0], response_topic="cloud/resp/none")
    linked.cloud.publish("sessions/s-1/down/v1/http-request", BRIDGED[0], correlation=b"lost")
    bridge(linked, BRIDGED[0], b"after")
    assert not linked.cloud.on_topic("cloud/resp/none", since)
    assert linked.d.count("Missing msg properties") == 2


def frames(linked, topic, since):
    return linked.cloud.on_topic(topic, since)


def test_screen_streaming_follows_the_last_request_until_an_empty_one(linked):
    d, cloud = linked.d, linked.cloud
    port = forwarded_port(d, 80)
    since = cloud.mark()
    cloud.publish("sessions/s-1/down/v1/stream-request", b"start", response_topic="cloud/stream/a")
    wait_until(lambda: len(frames(linked, "cloud/stream/a", since)) >= 3, 10, "three frames")
    first = frames(linked, "cloud/stream/a", since)
    assert all(len(m["payload"]) == 3456 and m["qos"] == 0 for m in first)
    # The screen animates: a streamed frame equals one of the frames GET /api/screen answers meanwhile.
    screens = set()

    def streamed_as_got():
        screens.add(screen_raw(port, FRONT))
        return any(m["payload"] in screens for m in frames(linked, "cloud/stream/a", since)[len(first) - 1:])
    wait_until(streamed_as_got, 10, "a frame equal to GET /api/screen")

    cloud.publish("sessions/s-1/down/v1/stream-request", b"again", response_topic="cloud/stream/b")
    moved = cloud.mark()
    time.sleep(3)
    on_b = frames(linked, "cloud/stream/b", moved)
    assert len(frames(linked, "cloud/stream/a", moved)) <= 1  # one already under way
    # One timer, now for the second topic: two frames a second.
    assert 4 <= len(on_b) <= 8, len(on_b)
    span = on_b[-1]["time"] - on_b[0]["time"]
    assert 0.35 < span / (len(on_b) - 1) < 0.8

    cloud.publish("sessions/s-1/down/v1/stream-request", b"", response_topic="cloud/stream/b")
    stopped = cloud.mark()
    time.sleep(1.5)
    late = frames(linked, "cloud/stream/b", stopped)
    assert len(late) <= 1
    assert d.count("[MqttScreenStreaming] \x1b[0mStart") == 1 and d.count("[MqttScreenStreaming] \x1b[0mEnd") == 1


def snapshot_now_ms(d):
    return requests.get(api(d) + "/kivo/snapshot").json()["snapshot_timestamp_ms"]


def test_timer_snapshots_go_both_ways(linked):
    d, cloud = linked.d, linked.cloud
    body = {"snapshot": {"type": "INFINITE", "is_paused": False, "card_id": NIL_CARD},
            "snapshot_timestamp_ms": snapshot_now_ms(d)}
    cloud.publish("sessions/s-1/down/v1/kivo/snapshot", json.dumps(body), qos=1)
    wait_until(lambda: requests.get(api(d) + "/kivo/snapshot").json()["snapshot"]["type"] == "INFINITE", 10,
               "the cloud's snapshot taken")
    cloud.publish("sessions/s-1/down/v1/kivo/snapshot", b'{"snapshot":', qos=1)
    d.wait_for("Failed to parse timer snapshot")
    d.wait_for("Scene Timer entered", timeout=20)

    since = cloud.mark()
    d.bench("key press start")
    d.bench("key release start")
    m = cloud.wait_message(lambda m: m["topic"] == "sessions/s-1/up/v1/kivo/snapshot", since=since)
    assert m["qos"] == 1
    sent = json.loads(m["payload"])
    assert sent["snapshot"]["type"] == "INFINITE" and sent["snapshot"]["is_paused"] is True
    assert requests.get(api(d) + "/kivo/snapshot").json()["snapshot"]["is_paused"] is True


def test_a_slow_answer_is_published_while_messages_keep_the_client_busy(linked):
    """The bridge's time-out is 5 s of the clock, however often other
    traffic wakes the client: a file read from a card that holds it for 3 s,
    bridged while the cloud sends a message every 20 ms, is still answered."""
    d, cloud = linked.d, linked.cloud
    usb = forwarded_port(d, 80)
    data = os.urandom(5 * 1024)
    r = requests.post(api(d) + "/storage/write", params={"path": "/ext/cloud-slow.bin"}, data=data)
    assert r.status_code == 200, r.text
    request = b"GET /api/storage/read?path=/ext/cloud-slow.bin HTTP/1.1\r\n\r\n"
    expected = http_answer(usb, request)
    stop = threading.Event()

    def noise():
        while not stop.is_set():
            cloud.publish("sessions/s-1/down/v1/noise", b"x", qos=0, wait=False)
            time.sleep(0.02)

    sender = threading.Thread(target=noise)
    # The card holds every transfer for 3 s, well inside the bridge's 5 s.
    release = threading.Timer(3.0, lambda: d.bench("card fault none"))
    sender.start()
    try:
        d.bench("card fault hold")
        started = time.monotonic()
        release.start()
        m = bridge(linked, request, b"slow", timeout=30)
        took = time.monotonic() - started
    finally:
        release.cancel()
        if release.is_alive():
            release.join()
        d.bench("card fault none")
        stop.set()
        sender.join()
    assert m["payload"] == expected
    assert took > 2, took
    assert d.count("HTTP timeout") == 0


def test_unlinking_forgets_the_session_and_publishes_nothing_for_it(linked):
    d, cloud, broker = linked.d, linked.cloud, linked.broker
    before = len(broker.device_connections())
    r = requests.delete(api(d) + "/account")
    assert (r.status_code, r.json()) == (200, {"result": "OK"})
    wait_until(lambda: len(broker.device_connections()) > before, 20, "the reconnect")
    wait_until(lambda: account(d, "info") == {"linked": False}, 10, "unlinked")
    new_id = re.search(r" as (\S+) ", broker.device_connections()[-1]).group(1)
    assert new_id not in broker.device_connections()[0]
    d.wait_card_idle()
    stored = read_card_json(d, linked.tmp, SESSION_FILE)
    assert stored == {"client_id": new_id}
    since = cloud.mark()
    actions = d.count("User interacted")
    d.bench("key press start")
    d.bench("key release start")
    d.wait_for_count("User interacted", actions + 1, timeout=10)
    time.sleep(2)
    assert not [m for m in cloud.messages[since:] if m["topic"].startswith("sessions")]


# Account routes without a broker ---------------------------------------------------------

def test_account_routes_and_profiles(device_factory, tmp_path):
    d = device_factory()
    image = os.path.join(d.state_dir, "card.img")
    card("create", image)
    put_card_file(d, tmp_path, MQTT_SETTINGS, json.dumps({"profile": 7}))
    d.start()
    base = f"http://127.0.0.1:{forwarded_port_when_up(d)}/api"

    def call(method, path):
        r = requests.request(method, base + path, timeout=10)
        return r.status_code, r.json()

    assert call("GET", "/account/profile") == (200, {"profile": "dev"})  # 7 is no profile
    assert call("GET", "/account/status") == (200, {"status": "disconnected"})
    assert call("GET", "/account/info") == (200, {"linked": False})
    assert call("POST", "/account/link") == (400, {"error": "Not connected"})
    url = 'mqtt://a"b@h:1'
    for method, path, answer, profile in [
        ("POST", "/account/profile?profile=pro", (200, {"result": "OK"}), {"profile": "prod"}),
        ("POST", "/account/profile?profile=d", (200, {"result": "OK"}), {"profile": "dev"}),
        ("POST", "/account/profile?profile=l", (200, {"result": "OK"}), {"profile": "local"}),
        ("POST", "/account/profile?profile=custom", (400, {"error": "Bad Request"}), {"profile": "local"}),
        ("POST", "/account/profile?profile=prodx", (400, {"error": "Bad Request"}), {"profile": "local"}),
        ("POST", "/account/profile?profile=", (400, {"error": "Bad Request"}), {"profile": "local"}),
        ("POST", "/account/profile?profile=c&custom_url=mqtt%3A%2F%2Fa%22b%40h%3A1", (200, {"result": "OK"}),
         {"profile": "custom", "custom_url": url}),
        ("PUT", "/account/profile", (405, {"error": "Method Not Allowed"}), {"profile": "custom", "custom_url": url}),
    ]:
        assert call(method, path) == answer, path
        assert call("GET", "/account/profile") == (200, profile), path
    d.wait_card_idle()
    assert read_card_json(d, tmp_path, MQTT_SETTINGS) == {"profile": 3, "custom_url": url}


def test_with_a_link_that_never_syncs_the_account_routes_answer_at_once(device_factory):
    d = Device(device_factory().state_dir + "-nosync", env={"KIVO_COPROCESSOR_SIM_ARGS": "--fault no-answer"})
    try:
        d.start()
        port = forwarded_port_when_up(d)
        base = f"http://127.0.0.1:{port}/api"
        # The client waits for the Wi-Fi service, which waits for the link:
        # its record is not there, and the routes do not wait for it.
        started = time.monotonic()
        r = requests.get(base + "/account/status", timeout=10)
        assert (r.status_code, r.json()) == (503, {"error": "MQTT client not available"})
        assert time.monotonic() - started < 2 * load_factor()
        assert requests.get(base + "/version").status_code == 200
    finally:
        d.stop()


def forwarded_port_when_up(d):
    ports = []

    def up():
        try:
            ports.append(forwarded_port(d, 80))
            return requests.get(f"http://127.0.0.1:{ports[-1]}/api/version", timeout=2).status_code == 200
        except (AssertionError, OSError, requests.RequestException):
            return False

    wait_until(up, 60, "the web server")
    return ports[-1]


# Where the token travels ------------------------------------------------------------------

def seeded_linked_device(device_factory, tmp_path, pki, broker_port, settings=None, extra_args=()):
    os.makedirs(tmp_path, exist_ok=True)
    d = cloud_device(device_factory, tmp_path, pki, broker_port, extra_args=extra_args)
    put_card_file(d, tmp_path, SESSION_FILE, json.dumps(SESSION))
    if settings is not None:
        put_card_file(d, tmp_path, MQTT_SETTINGS, json.dumps(settings))
    return d


def test_the_token_travels_only_inside_tls(device_factory, tmp_path, pki, broker):
    # Cloud profile, through a relay that ends TLS itself: the CONNECT
    # carries the token as the password.
    tls_relay = Relay(broker.cloud_port, tls=tls_relay_context(pki))
    d = seeded_linked_device(device_factory, tmp_path / "cloud", pki, tls_relay.port).start()
    try:
        wait_until(lambda: tls_relay.sent and tls_relay.sent[0].startswith(b"\x10"), 60, "a CONNECT inside TLS")
        packet = connect_packet(tls_relay.sent[0])
        assert packet["password"] == SESSION["token"].encode()
        assert packet["user"].startswith(b"KivoBox device ") and packet["client_id"] == SESSION["client_id"].encode()
        wait_until(lambda: "sessions/s-seed/down/v1/#" in broker.log(), 20, "the session subscription")
    finally:
        d.stop()
        tls_relay.close()

    # A custom plain broker, named with user information: no password goes
    # out, and the log shows the URL without it.
    relay = Relay(broker.cloud_port)
    custom = f"mqtt://bob:hunter2@{BROKER_HOST}:{relay.port}"
    d = seeded_linked_device(device_factory, tmp_path / "custom", pki, broker.port,
                             settings={"profile": 3, "custom_url": custom},
                             extra_args=("--wifi-outbound", str(relay.port)))
    debug_boot(d)
    try:
        wait_until(lambda: relay.sent and relay.sent[0].startswith(b"\x10"), 60, "a plain CONNECT")
        packet = connect_packet(relay.sent[0])
        assert packet["password"] is None and SESSION["token"].encode() not in relay.sent[0]
        assert packet["user"].startswith(b"KivoBox device ")
        d.wait_for(f"Connecting to mqtt://{BROKER_HOST}:{relay.port} ...", timeout=30)
        assert not secrets_logged(d, "hunter2", SESSION["token"])
    finally:
        relay.close()


# TLS set-ups that fail ----------------------------------------------------------------------

FAILING = {
    "an untrusted broker": dict(cert="rogue-broker"),
    "a broker with SHA-384 suites only": dict(tls_lines=("ciphers_tls1.3 TLS_AES_256_GCM_SHA384",)),
    "a late signature": dict(fault="tls fault sign late"),
    "a failed signature": dict(fault="tls fault sign error"),
    "a missing signature": dict(fault="tls fault sign silent"),
    "no CA bundle": dict(ca=None),
}


@pytest.mark.parametrize("case", FAILING.keys())
def test_a_failed_tls_set_up_is_retried_with_back_off_until_it_works(device_factory, tmp_path, pki, case):
    c = FAILING[case]
    b = Broker(tmp_path / "broker", pki, cert=c.get("cert", "broker"), tls_lines=c.get("tls_lines", ())).start()
    try:
        d = cloud_device(device_factory, tmp_path, pki, b.port, ca=c.get("ca", "ca"))
        debug_boot(d)
        if "fault" in c:
            d.coprocessor(c["fault"])
        d.wait_for_count("Reconnect in 4000 ms", 1, timeout=60)
        assert d.count("MQTT Connected") == 0
        assert not b.device_connections()
        if case == "no CA bundle":
            assert d.count("CA bundle file error") >= 2
        # What failed is put right: a retry of the back-off connects.
        if "fault" in c:
            d.coprocessor("tls fault sign none")
        elif "ca" in c:
            base = api(d) + "/storage"
            assert requests.post(base + "/mkdir", params={"path": "/ext/apps_assets/ca"}).status_code == 200
            with open(pki.path("ca.crt"), "rb") as f:
                r = requests.post(base + "/write", params={"path": CA_BUNDLE}, data=f.read())
            assert r.status_code == 200, r.text
        else:
            b.stop()
            b = Broker(tmp_path / "broker-good", pki, port=b.port).start()
        d.wait_for("MQTT Connected", timeout=30)
        assert len(b.device_connections()) == 1
    finally:
        b.stop()


def test_a_custom_tls_broker_takes_the_profile_files(device_factory, tmp_path, pki, broker):
    """mqtts:// in the custom profile: the device's certificate, its
    issuer's and its key come from the card, not from the co-processor."""
    d = cloud_device(device_factory, tmp_path, pki, None, extra_args=("--wifi-outbound", str(broker.port)))
    for name, dest in (("custom-device.crt", "device.crt"), ("issuer.crt", "signing-ca.crt"),
                       ("custom-device.key", "device.key")):
        with open(pki.path(name)) as f:
            put_card_file(d, tmp_path, f"{CUSTOM_ASSETS}/{dest}", f.read())
    put_card_file(d, tmp_path, MQTT_SETTINGS,
                  json.dumps({"profile": 3, "custom_url": f"mqtts://{BROKER_HOST}:{broker.port}"}))
    d.start()
    d.wait_for("MQTT Connected", timeout=60)
    assert "tls requests: 0 sign, 0 certificate, 0 answered Error" in d.coprocessor("tls")
    r = requests.get(api(d) + "/storage/read", params={"path": f"{CUSTOM_ASSETS}/device.key"})
    assert r.status_code == 403


def reconnect_delays(d, since):
    return [int(m.group(1)) for line in d.log[since:] if (m := re.search(r"Reconnect in (\d+) ms", line))]


def connect_ticks(d, since):
    return [int(line.split()[0]) for line in d.log[since:] if "Connecting to mqtts://" in line]


@pytest.mark.slow
def test_back_off_wifi_losses_and_one_connection_at_a_time(device_factory, tmp_path, pki, broker):
    d = cloud_device(device_factory, tmp_path, pki, broker.port)
    debug_boot(d)
    d.wait_for("MQTT Connected", timeout=60)

    # Wi-Fi lost for 12 s: the connection closes, no attempt is made until
    # Wi-Fi is back, and then one.
    mark = len(d.log)
    d.coprocessor("wifi drop 12000")
    d.wait_for_count("MQTT Connected", 2, timeout=60)
    lost = [int(line.split()[0]) for line in d.log[mark:] if "trying to reconnect" in line][0]
    attempts = connect_ticks(d, mark)
    assert len(attempts) == 1 and attempts[0] - lost >= 12000, (lost, attempts)

    # The broker gone: 2, 4, 8 and 16 s; then it is back and Wi-Fi drops
    # briefly: the connect when Wi-Fi returns replaces the armed one.
    mark = len(d.log)
    broker.stop()
    d.wait_for_count("Reconnect in 16000 ms", 1, timeout=60)
    assert reconnect_delays(d, mark) == [2000, 4000, 8000, 16000]
    broker.start()
    before = len(broker.device_connections())
    armed = len(d.log)
    successes = d.count("Connection success")
    d.coprocessor("wifi drop 300")
    d.wait_for_count("Connection success", successes + 1, timeout=60)
    d.wait_for_count("MQTT Connected", 3, timeout=30)
    time.sleep(18)  # past the armed connect's time
    assert len(connect_ticks(d, armed)) == 1
    assert len(broker.device_connections()) == before + 1

    # A subscription resets the delay: 2, 4, 8, 16, 32, 60 s, each after the
    # last attempt.
    mark = len(d.log)
    broker.stop()
    d.wait_for_count("Reconnect in 60000 ms", 1, timeout=120)
    assert reconnect_delays(d, mark) == [2000, 4000, 8000, 16000, 32000, 60000]
    closed = [int(line.split()[0]) for line in d.log[mark:] if "MQTT Connection close" in line][0]
    ticks = [closed] + connect_ticks(d, mark)
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    assert len(gaps) == 5
    for gap, delay in zip(gaps, [2000, 4000, 8000, 16000, 32000]):
        assert delay <= gap < delay + 1500, gaps


def test_a_session_file_the_card_cannot_keep(device_factory, tmp_path, pki, broker, cloud):
    """session.json a folder on the card: it can be neither read nor
    written. The client starts unlinked, links for this run, and the device
    stays up."""
    d = cloud_device(device_factory, tmp_path, pki, broker.port)
    folder = tmp_path / "session-folder"
    folder.mkdir()
    (folder / "keep").write_text("x")
    card("put", os.path.join(d.state_dir, "card.img"), str(folder), SESSION_FILE)
    d.start()
    d.wait_for("Session file error, not linked", timeout=60)
    d.wait_for("MQTT Connected", timeout=60)
    wait_until(lambda: account(d, "status") == {"status": "connected"}, 20, "connected")
    r = requests.post(api(d) + "/account/link", timeout=10)
    assert r.status_code == 200, r.text
    cloud.send_token(cloud.serials[-1], session_id="s-9", token=TOKEN)
    d.wait_for("Session file write error, the link is kept until restart", timeout=20)
    wait_until(lambda: "sessions/s-9/down/v1/#" in broker.log(), 20, "the session subscription")
    assert account(d, "info") == {"linked": True, "id": "s-9", "email": "ann@example.com", "user_id": "u-42"}
    assert requests.delete(api(d) + "/account").status_code == 200
    d.wait_for("Session file not removed")
    wait_until(lambda: account(d, "info") == {"linked": False}, 20, "unlinked")
    assert d.running()


def test_a_link_token_without_an_email_is_ignored(device_factory, tmp_path, pki, broker, cloud):
    d = cloud_device(device_factory, tmp_path, pki, broker.port).start()
    d.wait_for("MQTT Connected", timeout=60)
    wait_until(lambda: account(d, "status") == {"status": "connected"}, 20, "connected")
    assert requests.post(api(d) + "/account/link", timeout=10).status_code == 200
    cloud.send_token(cloud.serials[-1], email=None)
    d.wait_for("Link token message incomplete, ignored")
    assert account(d, "info") == {"linked": False}
    d.wait_card_idle()
    assert set(read_card_json(d, tmp_path, SESSION_FILE)) == {"client_id"}
