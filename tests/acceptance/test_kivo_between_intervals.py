"""Between two intervals of an Interval run on a running device: the
interval counter after an interval ends, the invitation to start the next
one two seconds later, and what Start and Back do on each. The run is set
from outside, as a computer does it: a snapshot PUT over the USB link puts
a running work interval a few seconds from its end, and the application at
the start screen shows it."""
import json

import pytest
import requests

from device import wait_until
from test_desktop import wait_after
from web_helpers import web_ports

CARD = "00000000-0000-4000-8000-000000000001"
WORK_MS = 1500000
REST_MS = 300000


def snapshot(base):
    return requests.get(base + "/api/kivo/snapshot").json()["snapshot"]


def put_interval(base, left_ms, index=0, cycles=4):
    now = requests.get(base + "/api/kivo/snapshot").json()["snapshot_timestamp_ms"]
    body = {"snapshot": {"type": "INTERVAL", "card_id": CARD, "is_paused": False, "current_interval": index,
                         "current_interval_time_total_ms": WORK_MS, "current_interval_time_left_ms": left_ms,
                         "interval_settings": {"type": "INTERVAL", "interval_work_ms": WORK_MS,
                                               "interval_rest_ms": REST_MS, "interval_work_cycles_count": cycles,
                                               "is_autostart_enabled": False}},
            "snapshot_timestamp_ms": now}
    r = requests.put(base + "/api/kivo/snapshot", data=json.dumps(body))
    assert r.status_code == 200, r.text


def short(d, key):
    d.bench(f"key press {key}")
    d.bench(f"key release {key}")


def at_progress(device_factory):
    """A device whose first work interval has just ended: the Progress scene
    is shown. Returns (device, API base, log index before the run)."""
    d = device_factory().start()
    http, _ = web_ports(d)
    base = f"http://127.0.0.1:{http}"
    d.wait_for("Scene Start entered", timeout=30)
    mark = len(d.log)
    put_interval(base, 3000)
    wait_after(d, mark, "Scene Timer entered")
    wait_after(d, mark, "Scene Progress entered", timeout=20)
    return d, base, mark


def test_the_counter_leads_to_the_invitation_and_start_resumes_the_waiting_rest(device_factory):
    d, base, mark = at_progress(device_factory)
    # The rest to come waits, paused, while the two scenes are shown.
    got = snapshot(base)
    assert (got["is_paused"], got["current_interval"]) == (True, 1), got
    wait_after(d, mark, "Scene Next entered")
    assert snapshot(base)["is_paused"] is True

    short(d, "start")
    wait_after(d, mark, "Scene Timer entered", count=2)
    wait_until(lambda: snapshot(base)["is_paused"] is False, 10, "the rest running")
    got = snapshot(base)
    assert got["current_interval"] == 1
    assert got["current_interval_time_total_ms"] == REST_MS
    assert not any("Scene Start entered" in line for line in d.log[mark:])


# The counter lasts two seconds of device time before the invitation: Back
# has to reach it within them.
@pytest.mark.serial
def test_back_on_the_counter_keeps_the_rest_waiting_and_start_resumes_it_later(device_factory):
    d, base, mark = at_progress(device_factory)
    short(d, "back")
    wait_after(d, mark, "Scene Start entered")
    assert not any("Scene Next entered" in line for line in d.log[mark:])
    got = snapshot(base)
    assert (got["type"], got["is_paused"], got["current_interval"]) == ("INTERVAL", True, 1), got
    left = got["current_interval_time_left_ms"]

    # START on the start screen: the run goes on with the rest's time left.
    back_at_start = len(d.log)
    short(d, "start")
    wait_after(d, back_at_start, "Scene Timer entered")
    wait_until(lambda: snapshot(base)["is_paused"] is False, 10, "the rest running")
    got = snapshot(base)
    assert got["current_interval"] == 1
    assert left - 15000 <= got["current_interval_time_left_ms"] <= left


def test_back_on_the_invitation_stops_the_run(device_factory):
    d, base, mark = at_progress(device_factory)
    wait_after(d, mark, "Scene Next entered")
    short(d, "back")
    wait_after(d, mark, "Scene Start entered")
    wait_until(lambda: snapshot(base) == {"type": "NOT_STARTED"}, 10, "the timer stopped")
