"""The device state routes over HTTP: the focus timer's snapshot, status,
the clock and time zone, the name, the volume and playback, and the
brightness, with their answers byte for byte and what they leave on the
card."""
import datetime
import json
import re

import pytest
import requests

from device import Device, load_factor, wait_until
from web_helpers import card, expected_reply, raw_http, start_web_device

BAD = (400, {"error": "Bad Request"})
OK = (200, {"result": "OK"})
NIL_CARD = "00000000-0000-0000-0000-000000000000"
CARD = "3F2504E0-4F89-11D3-9A0C-0305E82C3301"


@pytest.fixture(scope="module")
def state(tmp_path_factory):
    d = Device(tmp_path_factory.mktemp("state") / "device")
    http, _ = start_web_device(d)
    # Once the switch's application (the focus-timer application) is up, the
    # timers put here are shown by the running application, not by the one
    # the boot is starting.
    d.wait_for("Scene Start entered", timeout=30)
    yield d, f"http://127.0.0.1:{http}", http
    d.stop()


def answer(r):
    return r.status_code, r.json()


def request(port, method, target, body=b""):
    return raw_http(port, method + b" " + target + b" HTTP/1.1\r\nHost: kivobox.local\r\nContent-Length: " +
                    str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def card_file(d, path, tmp_path):
    """A file of the stopped device's card, as the card tool reads it."""
    out = tmp_path / "out.bin"
    card("get", f"{d.state_dir}/card.img", path, str(out))
    return out.read_bytes()


def device_now_ms(base):
    """The device's clock (UTC) in epoch milliseconds, from its own snapshot."""
    return requests.get(base + "/api/kivo/snapshot").json()["snapshot_timestamp_ms"]


def interval(stamp_ms, left_ms, paused=False, index=0, total_ms=1500000):
    return {"snapshot": {"type": "INTERVAL", "card_id": CARD, "is_paused": paused, "current_interval": index,
                         "current_interval_time_total_ms": total_ms, "current_interval_time_left_ms": left_ms,
                         "interval_settings": {"type": "INTERVAL", "interval_work_ms": 1500000,
                                               "interval_rest_ms": 300000, "interval_work_cycles_count": 4,
                                               "is_autostart_enabled": False}},
            "snapshot_timestamp_ms": stamp_ms}


def put_snapshot(base, snapshot):
    return answer(requests.put(base + "/api/kivo/snapshot", data=json.dumps(snapshot)))


def test_snapshot_put_and_get(state):
    d, base, port = state
    idle = requests.get(base + "/api/kivo/snapshot")
    assert idle.headers["Content-Type"] == "application/json"
    assert re.fullmatch(r'\{"snapshot":\{"type":"NOT_STARTED"\},"snapshot_timestamp_ms":\d+\}', idle.text)
    # Not newer than the device's last own action (none yet: its mark is 0):
    # taken, and nothing changes.
    assert put_snapshot(base, interval(0, 600000)) == OK
    assert requests.get(base + "/api/kivo/snapshot").json()["snapshot"] == {"type": "NOT_STARTED"}

    # A newer one, paused: the timer takes it and stands still.
    now = device_now_ms(base)
    assert put_snapshot(base, interval(now, 600000, paused=True)) == OK
    got = requests.get(base + "/api/kivo/snapshot").json()
    expected = interval(0, 600000, paused=True)["snapshot"]
    assert got["snapshot"] == dict(expected, card_id=NIL_CARD)  # the device names no card of its own
    assert got["snapshot_timestamp_ms"] >= now

    # Resumed by a newer one stamped ten minutes ago: the ten minutes are
    # already gone from a running interval.
    now = device_now_ms(base)
    assert put_snapshot(base, interval(now - 600000, 1200000, index=2)) == OK
    got = {}

    def caught_up():
        # The timer's next tick takes off the whole seconds since the stamp.
        got.update(requests.get(base + "/api/kivo/snapshot").json()["snapshot"])
        return got["current_interval_time_left_ms"] <= 600000

    wait_until(caught_up, 10, "the ten minutes taken off")
    assert (got["type"], got["is_paused"], got["current_interval"]) == ("INTERVAL", False, 2)
    assert got["current_interval_time_total_ms"] == 1500000
    assert got["current_interval_time_left_ms"] >= 600000 - 30000 * load_factor()

    # Bodies the codec refuses; the timer keeps what it had.
    for body in (b"", b"{", b'{"snapshot":{"type":"INTERVAL"},"snapshot_timestamp_ms":1}', b"[1,2]",
                 json.dumps(interval(now, 1000)).encode()[:-1],
                 json.dumps(interval(now + 10**6, 1000)).encode() + b"\x00garbage"):
        assert request(port, b"PUT", b"/api/kivo/snapshot", body) == expected_reply(
            b"400 Bad Request", b'{"error":"Failed to parse snapshot"}\n'), body
    assert requests.get(base + "/api/kivo/snapshot").json()["snapshot"]["current_interval"] == 2


def test_snapshot_put_reads_exactly_its_content_length(state):
    d, base, port = state
    now = device_now_ms(base)
    body = json.dumps({"snapshot": {"type": "SIMPLE", "card_id": CARD, "is_paused": True, "time_left_ms": 120000},
                       "snapshot_timestamp_ms": now}).encode()
    # The next pipelined request's bytes follow the body in the buffer: the
    # codec sees only the announced bytes, so the snapshot parses.
    two = (b"PUT /api/kivo/snapshot HTTP/1.1\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body +
           b"GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n")
    got = raw_http(port, two)
    assert got == expected_reply(b"200 OK", b'{"result":"OK"}\n') + expected_reply(b"200 OK",
                                                                                   b'{"api_semver":"4.1.0"}\n')
    assert requests.get(base + "/api/kivo/snapshot").json()["snapshot"]["time_left_ms"] == 120000
    # A body cut short of a closing brace stays unparsed even though more
    # text follows in the same buffer.
    cut = body[:-1]
    two = (b"PUT /api/kivo/snapshot HTTP/1.1\r\nContent-Length: " + str(len(cut)).encode() + b"\r\n\r\n" + cut +
           b"}" + b"GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n")
    assert raw_http(port, two).startswith(
        expected_reply(b"400 Bad Request", b'{"error":"Failed to parse snapshot"}\n'))


def test_status_forms(state):
    d, base, port = state
    system = (r'\{"version":"[^"]+","branch":"[^"]*","build_date":"[^"]+","commit_hash":"[0-9a-f]+(-dirty)?",'
              r'"uptime":"(\d{2,})d (\d{2})h (\d{2})m (\d{2})s"\}')
    power = (r'\{"state":"(charged|charging|discharging)","battery_charge":\d+,"battery_voltage":\d+,'
             r'"battery_current":-?\d+,"usb_voltage":\d+\}')
    tick = lambda: int(d.bench("tick")[0].split()[1])  # the kernel's milliseconds
    before = tick()
    whole = request(port, b"GET", b"/api/status")
    after = tick()
    head, body = whole.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and b"Content-Type: application/json" in head
    m = re.fullmatch(r'\{"system":' + system + r',"power":' + power + r',"ble":\{"state":"not implemented"\}\}\n',
                     body.decode())
    assert m, body
    days, hours, minutes, seconds = (int(x) for x in m.group(2, 3, 4, 5))
    assert hours < 24 and minutes < 60 and seconds < 60
    assert before // 1000 <= days * 86400 + hours * 3600 + minutes * 60 + seconds <= after // 1000
    assert re.fullmatch(system + r"\n", requests.get(base + "/api/status/system").text)
    assert re.fullmatch(power + r"\n", requests.get(base + "/api/status/power").text)
    assert requests.get(base + "/api/status/ble").text == '{"state":"not implemented"}\n'
    # Another section is no route of the status family.
    r = requests.get(base + "/api/status/foo")
    assert (r.status_code, r.text) == (404, "Not found\n")


def local_time(base):
    text = requests.get(base + "/api/time").text
    m = re.fullmatch(r'\{"timestamp":"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})([+-]\d{2}:\d{2})"\}\n', text)
    assert m, text
    return datetime.datetime.fromisoformat(m.group(1)), m.group(2)


def near(shown, expected):
    return datetime.timedelta(0) <= shown - expected <= datetime.timedelta(seconds=30 * load_factor())


@pytest.fixture
def own(tmp_path):
    """A device of the test's own, whose card the test reads once it stops."""
    d = Device(tmp_path / "device")
    http, _ = start_web_device(d)
    yield d, f"http://127.0.0.1:{http}", http
    d.stop()


def test_time_and_time_zone(own, tmp_path):
    d, base, port = own
    tz = lambda text: answer(requests.post(base + "/api/time/timezone", params={"timezone": text}))
    ts = lambda text: answer(requests.post(base + "/api/time/timestamp", params={"timestamp": text}))
    assert tz("0:00") == OK
    assert local_time(base)[1] == "-00:00"  # an offset of 0 is written as minus zero
    assert tz("+3:00") == OK
    # February 30 rolls into March; with "Z" the text is UTC.
    assert ts("2024-02-30T10:00:00Z") == OK
    shown, offset = local_time(base)
    assert offset == "+03:00" and near(shown, datetime.datetime(2024, 3, 1, 13, 0, 0))
    # Without "Z" the same text is local time.
    assert ts("2024-02-30T10:00:00") == OK
    shown, offset = local_time(base)
    assert offset == "+03:00" and near(shown, datetime.datetime(2024, 3, 1, 10, 0, 0))
    for text in ("2024-02-30T10:00", "1999-12-31T23:59:59Z", "1970-01-01T00:00:00", "2024-06-01T10:00:256Z",
                 "garbage", "2024-06-01T10:00:00+00:00:00Z"):
        assert ts(text) == BAD, text
    r = requests.post(base + "/api/time/timestamp")
    assert answer(r) == BAD
    for text, result in (("-3:30", OK), ("14:01", BAD), ("3", BAD), ("x:1", BAD), ("-12:01", BAD)):
        assert tz(text) == result, text
    assert local_time(base)[1] == "-03:30"
    d.stop()
    stored = json.loads(card_file(d, "/ext/apps_data/sntp/settings.json", tmp_path))
    assert stored["values"]["timezone_offset"] == -210


def test_name(own, tmp_path):
    d, base, port = own
    assert request(port, b"GET", b"/api/name") == expected_reply(b"200 OK", b'{"name":"KIVO Box"}\n')
    cases = [
        ({"name": "Desk 7 (left)"}, b'{"result":"OK"}\n'),
        ({"name": "x" * 21}, b'{"error":"Name exceeds 20 characters"}\n'),
        ({"name": "   "}, b'{"error":"Name can\'t consist of only spaces"}\n'),
        ({"name": "room#2"}, b'{"error":"Disallowed character: #"}\n'),
        ({"name": 'say "hi"'}, b'{"error":"Disallowed character: \\""}\n'),
        ({"name": "caf\u00e9"}, '{"error":"Disallowed character: \u00e9"}\n'.encode()),
        ({"name": ""}, b'{"error":"Name is empty"}\n'),
        ({"name": 7}, b'{"error":"Bad Request"}\n'),
        ({"other": "x"}, b'{"error":"Bad Request"}\n'),
    ]
    for body, expected in cases:
        got = request(port, b"POST", b"/api/name", json.dumps(body, ensure_ascii=False).encode())
        status = b"200 OK" if b"result" in expected else b"400 Bad Request"
        assert got == expected_reply(status, expected), body
        json.loads(got.split(b"\r\n\r\n", 1)[1])  # every error body is JSON
    # Bytes that are not UTF-8, and a body that is not JSON.
    assert request(port, b"POST", b"/api/name", b'{"name":"a\xff"}').split(b"\r\n\r\n", 1)[0].startswith(
        b"HTTP/1.1 400")
    assert request(port, b"POST", b"/api/name", b"Desk") == expected_reply(b"400 Bad Request",
                                                                           b'{"error":"Bad Request"}\n')
    assert request(port, b"GET", b"/api/name") == expected_reply(b"200 OK", b'{"name":"Desk 7 (left)"}\n')
    d.stop()
    assert card_file(d, "/ext/apps_data/settings/name.txt", tmp_path) == b"Desk 7 (left)"


def test_volume_and_playback(state):
    d, base, port = state
    volume = lambda: requests.get(base + "/api/audio/volume").text
    for value in (0, 1, 29, 57, 99, 100):
        assert answer(requests.post(base + "/api/audio/volume", params={"volume": str(value)})) == OK
        assert volume() == '{"volume":%d}\n' % value
    for text in ("101", "-1", "loud", "10000", ""):
        assert answer(requests.post(base + "/api/audio/volume", params={"volume": text})) == BAD, text
    assert volume() == '{"volume":100}\n'

    # A sound among the assets plays; names that leave the asset folder are
    # refused before the audio service sees them.
    samples = b"\x00\x10" * 8000
    r = requests.post(base + "/api/assets/upload", params={"app_id": "chime", "file": "beep.snd"}, data=samples)
    assert answer(r) == OK
    assert answer(requests.post(base + "/api/audio/play", params={"app_id": "chime", "path": "beep.snd"})) == OK
    assert answer(requests.delete(base + "/api/audio/play")) == OK
    for params in ({"app_id": "..", "path": "apps_data/web_server/access.json"},
                   {"app_id": "chime", "path": "../../apps_data/audio/audio.json"},
                   {"app_id": "chime", "path": "..\\..\\apps_data\\audio\\audio.json"},
                   {"app_id": "chime/../..", "path": "apps_data/audio/audio.json"},
                   {"app_id": "chime", "path": "missing.snd"},
                   {"app_id": "chime"}, {"path": "beep.snd"},
                   {"app_id": "chime", "path": "x" * 32}):
        assert answer(requests.post(base + "/api/audio/play", params=params)) == BAD, params


def test_brightness(state):
    d, base, port = state
    post = lambda **params: answer(requests.post(base + "/api/display/brightness", params=params))

    def shows(body):
        # The front display takes its setting on its own thread, after the
        # answer.
        wanted = expected_reply(b"200 OK", body)
        wait_until(lambda: request(port, b"GET", b"/api/display/brightness") == wanted, 10, body.decode())

    shows(b'{"front":"auto","back":"auto"}\n')
    assert post(front="40", back="70") == OK
    shows(b'{"front":"40","back":"70"}\n')
    # Front first: a bad back value is refused after the front was set.
    assert post(front="auto", back="101") == BAD
    shows(b'{"front":"auto","back":"70"}\n')
    for params in ({}, {"other": "1"}, {"front": "101"}, {"back": "-1"}, {"front": "dim"}, {"back": "autos"}):
        assert post(**params) == BAD, params
    assert post(back="auto") == OK and post(front="0") == OK and post(front="100") == OK
    shows(b'{"front":"100","back":"auto"}\n')
