"""Drawing on the displays and pressing the device's keys over HTTP and
WebSocket: the drawing route starts the canvas application through the
desktop, what it shows is read back from the panel models and compared with
golden frames (golden/canvas_*.png, looked at when made), elements expire
after their timeout or at their wall-clock time on the device's own clock,
and the canvas ends when cleared or when its last element goes. The keys'
effect is read from the input service's Debug lines.

The device boots with its mode switch at 0, where the focus-timer
application runs; the tests move it to 3 (the applications menu) to draw."""
import asyncio
import io
import json
import os

import pytest
import requests
import websockets.client
from PIL import Image
from websockets.exceptions import ConnectionClosed

from device import Device, load_factor, wait_until
from test_desktop import move_switch, reset_into_kivo, wait_after
from test_gui import GOLDEN, assert_panels_show, panel_png, pixels
from test_input import input_lines, plain
from web_helpers import web_ports

OK = (200, {"result": "OK"})
BAD = (400, {"error": "Bad Request"})
BUSY = (423, {"error": "Loader is busy with another app"})
ELEMENT = {"id": "hello", "type": "text", "text": "Hello", "font": "small", "color": "#FF000080",
           "x": 36, "y": 8, "align": "center"}


@pytest.fixture(scope="module")
def device(tmp_path_factory):
    d = Device(tmp_path_factory.mktemp("canvas") / "device")
    boot = reset_into_kivo(d.start())  # Debug lines on, the focus-timer application running
    wait_after(d, boot, "Listening on port 80", timeout=30)
    # The switch's moves come over the link's Input channel, and the
    # simulator's first report of where it stands comes once it is open.
    wait_after(d, boot, "THIS side ready: Input")
    wait_until(lambda: ("Release", "Kivo") in key_events(d, boot), 15, "the switch's first report")
    http, _ = web_ports(d, boots=d.count("Listening on port 80"))
    d.base = f"http://127.0.0.1:{http}"
    # Fixed brightness: the light sensor's level would change the front's
    # colours from one frame to the next.
    assert answer(requests.post(d.base + "/api/display/brightness", params={"front": "100", "back": "100"})) == OK
    move_switch(d, 3, "AppsMenu")
    yield d
    d.stop()


def answer(r):
    return r.status_code, r.json()


def draw(d, body):
    return answer(requests.post(d.base + "/api/display/draw", data=json.dumps(body) if not isinstance(body, bytes)
                                else body, timeout=30 * load_factor()))


def clear(d, app_id=None):
    params = {"app_id": app_id} if app_id is not None else None
    return answer(requests.delete(d.base + "/api/display/draw", params=params, timeout=30 * load_factor()))


def count(d, since, text):
    """Log lines from index `since` that end with `text` (tag and message)."""
    return sum(plain(line).endswith(text) for line in d.log[since:])


def wait_count(d, since, text, n=1):
    wait_until(lambda: count(d, since, text) >= n, 15, f"{n} x {text!r}")


def canvas_starts(d, since):
    return count(d, since, "[I][Loader] Starting Canvas")


def assert_canvas_starts(d, since, n):
    """Exactly `n` canvases started since log index `since`. The log comes at
    the serial line's pace, behind the HTTP answers: the starts are awaited."""
    if n:
        wait_count(d, since, "[I][Loader] Starting Canvas", n)
    assert canvas_starts(d, since) == n


def timed_out(d, since):
    return count(d, since, "[D][CanvasApp] Element timed out")


def wait_canvas_end(d, since):
    """Waits until the canvas has ended and the switch's application is back."""
    wait_count(d, since, "[D][CanvasApp] Stopped")
    wait_count(d, since, "[I][Loader] Starting AppsMenu")


def test_focus_timer_keeps_the_displays(device):
    d = device
    move_switch(d, 0, "Kivo")
    try:
        since = len(d.log)
        assert draw(d, {"app_id": "a", "elements": [ELEMENT]}) == BUSY
        assert canvas_starts(d, since) == 0
    finally:
        move_switch(d, 3, "AppsMenu")


def test_text_is_drawn_mirrored_on_the_back_and_cleared(device):
    d = device
    since = len(d.log)
    assert draw(d, {"app_id": "a", "elements": [ELEMENT]}) == OK
    assert_canvas_starts(d, since, 1)
    # The back display shows the front enlarged while no element is on it.
    assert_panels_show(d, "canvas_text")
    assert clear(d) == OK
    wait_canvas_end(d, since)
    # The applications menu's title card follows (it fades in from dark): the text is gone.
    _, text = pixels(os.path.join(GOLDEN, "canvas_text_front.png"))
    wait_until(lambda: pixels(panel_png(d, "front"))[1] != text, 10, "the text to leave the front display")


def test_a_draw_right_after_a_clear_is_shown(device):
    d = device
    since = len(d.log)
    assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, text="One")]}) == OK
    # The canvas that the clear ends may still hold its record when the next
    # draw comes: that draw goes to a new canvas, not to the ending one.
    assert clear(d) == OK
    assert draw(d, {"app_id": "a", "elements": [ELEMENT]}) == OK
    assert_panels_show(d, "canvas_text")
    assert_canvas_starts(d, since, 2)
    assert clear(d) == OK
    wait_count(d, since, "[D][CanvasApp] Stopped", 2)
    wait_count(d, since, "[I][Loader] Starting AppsMenu")


def test_parse_failures_show_nothing(device):
    d = device
    text = dict(ELEMENT)
    image = {"id": "i", "type": "image", "path": "p.png"}
    countdown = {"id": "c", "type": "countdown", "timestamp": "100", "direction": "time_left",
                 "show_hours": "always"}

    def without(element, name):
        return {k: v for k, v in element.items() if k != name}

    bad_elements = [
        without(text, "id"), without(text, "type"), dict(text, type="circle"), dict(text, id=5),
        without(text, "text"), without(text, "font"), dict(text, font="huge"),
        dict(text, color="#FF0000"), dict(text, color="FF000080x"), dict(text, color="#GG000080"),
        dict(text, width=0), dict(text, width=-3), dict(text, scroll_rate=-1), dict(text, width="10"),
        dict(text, align="middle"), dict(text, display="side"), dict(text, x="1"),
        dict(text, timeout=5, display_until="4102444800"),
        dict(text, display_until="soon"), dict(text, display_until=4102444800),
        dict(image, builtin_image="clock/digits"), without(image, "path"),
        dict(image, path="../other/p.png"), dict(image, path="a/../../x.png"),
        {"id": "b", "type": "image", "builtin_image": "digits"},
        {"id": "b", "type": "image", "builtin_image": "../x/digits"},
        without(countdown, "timestamp"), dict(countdown, timestamp=100), dict(countdown, timestamp="10s"),
        without(countdown, "direction"), without(countdown, "show_hours"), dict(countdown, color="red"),
        "text", [text],
    ]
    bodies = [{"app_id": "a", "elements": [text, element]} for element in bad_elements] + [
        {"app_id": "a", "elements": []},
        {"app_id": "a"},
        {"elements": [text]},
        {"app_id": 7, "elements": [text]},
        {"app_id": "../a", "elements": [text]},
        {"app_id": "a", "elements": text},
        b"not json",
        b"",
    ]
    since = len(d.log)
    for body in bodies:
        assert draw(d, body) == BAD, body
    # The first element of most was good: none of it reached a canvas.
    assert canvas_starts(d, since) == 0

    # An element with a timeout and a display_until of 0 is good; so is a
    # narrow box that scrolls its text.
    assert draw(d, {"app_id": "a", "elements": [dict(text, timeout=5, display_until="0"),
                                                 dict(text, id="s", text="scrolling along", width=20,
                                                      scroll_rate=600, display="back")]}) == OK
    assert clear(d) == OK
    d.check_running("the scrolling text")
    wait_canvas_end(d, since)


def device_now(d):
    return int(next(l for l in d.bench("rtc get") if l.startswith("epoch_ms")).split()[1]) // 1000


def test_elements_expire_and_the_last_one_ends_the_canvas(device):
    d = device
    since = len(d.log)
    assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, id="x", timeout=3)]}) == OK
    # Updated without a timeout: x stays. y's timer of the same length
    # started later than x's, so once y has gone x's would have gone too.
    assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, id="x"),
                                                 dict(ELEMENT, id="y", text="!", x=70, timeout=3)]}) == OK
    wait_count(d, since, "[D][CanvasApp] Element timed out")
    assert timed_out(d, since) == 1
    assert count(d, since, "[D][CanvasApp] Stopped") == 0

    # A timeout beyond the 32-bit millisecond timer is cut to about 49.7
    # days, not wrapped to a short one (4294968 s would be 704 ms).
    assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, id="far", timeout=4294968),
                                                 dict(ELEMENT, id="y", text="!", x=70, timeout=2)]}) == OK
    wait_count(d, since, "[D][CanvasApp] Element timed out", 2)
    assert count(d, since, "[D][CanvasApp] Stopped") == 0
    assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, id="far", timeout=0)]}) == OK  # stays

    # Past on the device's clock (a day ahead of the host): shown, and gone
    # a second later. When the last element goes, the canvas ends.
    d.bench("rtc move 86400000")
    try:
        past = device_now(d) - 3600
        assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, id="x", display_until=str(past))]}) == OK
        wait_count(d, since, "[D][CanvasApp] Element timed out", 3)
        assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, id="far", timeout=1)]}) == OK
        wait_canvas_end(d, since)

        # In the future on the device's clock: it goes when the clock gets there.
        since = len(d.log)
        soon = device_now(d) + 2
        assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, display_until=str(soon))]}) == OK
        wait_canvas_end(d, since)
        assert device_now(d) >= soon
    finally:
        d.bench("rtc move -86400000")


def test_a_character_a_font_lacks_shows_as_a_box_and_is_warned_once(device):
    # "é" is in none of the canvas fonts: it is drawn as the font's replacement box (the size
    # of its "0"), never dropped, and the log says so once per font and character however often
    # it is drawn.
    d = device
    since = len(d.log)
    front = dict(ELEMENT, id="cafe", text="Caf\u00e9", x=1, y=1, align="top_left")
    back = {"id": "b", "type": "text", "text": "Caf\u00e9", "font": "big", "x": 0, "y": 0, "align": "top_left",
            "display": "back"}
    assert draw(d, {"app_id": "a", "elements": [front, back]}) == OK
    on_purpose = {"front": ("Caf\u00e9",), "back": ("Caf\u00e9",)}
    assert_panels_show(d, "canvas_missing_glyph", on_purpose=on_purpose)
    assert draw(d, {"app_id": "a", "elements": [dict(front, x=2), dict(back, x=1)]}) == OK
    first = {which: pixels(os.path.join(GOLDEN, f"canvas_missing_glyph_{which}.png")) for which in ("front", "back")}
    wait_until(lambda: all(pixels(panel_png(d, which)) != first[which] for which in first), 10,
               "the texts drawn again one pixel on")
    for font in ("qf_4x5", "qf_7x10"):
        wait_count(d, 0, f"[W][Gui] [Warn] Font {font} has no glyph for U+00E9; drawn as a box")
    assert clear(d) == OK
    wait_canvas_end(d, since)
    for font in ("qf_4x5", "qf_7x10"):
        assert count(d, 0, f"[W][Gui] [Warn] Font {font} has no glyph for U+00E9; drawn as a box") == 1, font


def test_back_element_hides_the_mirror(device):
    d = device
    since = len(d.log)
    assert draw(d, {"app_id": "a", "elements": [ELEMENT]}) == OK
    assert_panels_show(d, "canvas_text")
    back = {"id": "b", "type": "text", "text": "Back", "font": "big", "x": 0, "y": 0, "align": "top_left",
            "display": "back", "timeout": 8}
    # A time left that has passed shows as zero, whatever the clock says.
    countdown = {"id": "c", "type": "countdown", "timestamp": "1000", "direction": "time_left",
                 "show_hours": "when_non_zero", "display": "back", "x": 148, "y": 80, "align": "bottom_right",
                 "color": "#FFFFFFFF", "timeout": 8}
    assert draw(d, {"app_id": "a", "elements": [back, countdown]}) == OK
    assert_panels_show(d, "canvas_back_element")
    # Its timeout takes it away: the mirror is back.
    wait_count(d, since, "[D][CanvasApp] Element timed out", 2)
    assert_panels_show(d, "canvas_text")
    # A short Back ends the canvas.
    assert answer(requests.post(d.base + "/api/input", params={"key": "back"})) == OK
    wait_canvas_end(d, since)


def png(width, height, draw):
    im = Image.new("RGB", (width, height))
    for x in range(width):
        for y in range(height):
            im.putpixel((x, y), draw(x, y))
    out = io.BytesIO()
    im.save(out, "PNG")
    return out.getvalue()


def upload(d, app_id, name, data):
    r = requests.post(d.base + "/api/assets/upload", params={"app_id": app_id, "file": name}, data=data,
                      timeout=60 * load_factor())
    assert answer(r) == OK


def test_images_from_the_clients_folder(device):
    d = device
    # Four bands of colour, drawn by PIL and uploaded as the client's asset.
    bands = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    upload(d, "pix", "bands.png", png(8, 8, lambda x, y: bands[y // 2]))
    # A picture far larger than the device can hold in its heap: refused by
    # the image, which shows its load-error picture instead.
    upload(d, "pix", "huge.png", png(2000, 2000, lambda x, y: (x % 256, y % 256, 0)))
    since = len(d.log)
    assert draw(d, {"app_id": "pix", "elements": [
        {"id": "bands", "type": "image", "path": "bands.png", "x": 2, "y": 4},
        {"id": "huge", "type": "image", "path": "huge.png", "x": 71, "y": 15, "align": "bottom_right"},
        {"id": "none", "type": "image", "path": "missing.png", "x": 36, "y": 8, "align": "center"}]}) == OK
    assert_panels_show(d, "canvas_images")
    d.check_running("the images")
    assert clear(d) == OK
    wait_canvas_end(d, since)


def test_owner_and_type_rules(device):
    d = device
    since = len(d.log)
    assert draw(d, {"app_id": "a", "elements": [dict(ELEMENT, id="t1")]}) == OK
    # Another client takes the canvas over; the first one's clear is refused.
    assert draw(d, {"app_id": "b", "elements": [dict(ELEMENT, id="t2", text="Bee")]}) == OK
    assert clear(d, "a") == OK
    wait_count(d, since, "[W][HttpCanvas] Clear refused: another client owns the canvas")
    # The id is shown as a text: the same id as an image is refused.
    assert draw(d, {"app_id": "b", "elements": [{"id": "t2", "type": "image", "path": "p.png"}]}) == BAD
    assert_canvas_starts(d, since, 1)
    assert clear(d, "b") == OK
    wait_canvas_end(d, since)


# Input ---------------------------------------------------------------------------------


def key_events(d, since):
    """(type, key) of the input service's Press and Release lines from `since`."""
    return [tuple(text.split()) for _, text, _ in input_lines(d, since)
            if text.split()[0] in ("Press", "Release")]


def wait_events(d, since, count):
    wait_until(lambda: len(key_events(d, since)) >= count, 10, f"{count} key events")
    return key_events(d, since)


def test_posted_keys(device):
    d = device
    # Each press is a press and release; "up" and "down" stand the other way
    # round, and a prefix takes the first key that begins with it.
    for name, key in [("up", "Down"), ("down", "Up"), ("o", "Ok"), ("s", "Start"), ("st", "Start")]:
        since = len(d.log)
        assert answer(requests.post(d.base + "/api/input", params={"key": name})) == OK
        assert wait_events(d, since, 2)[:2] == [("Press", key), ("Release", key)], name
    for params in [None, {"key": ""}, {"key": "sideways"}, {"key": "settingsxx"}]:
        assert answer(requests.post(d.base + "/api/input", params=params)) == BAD, params
    assert answer(requests.get(d.base + "/api/input")) == (405, {"error": "Method Not Allowed"})


def test_socket_hold_and_release(device):
    d = device
    url = d.base.replace("http://", "ws://") + "/api/input"
    timeout = 10 * load_factor()

    async def run():
        async with websockets.client.connect(url, open_timeout=timeout) as a, \
                websockets.client.connect(url, open_timeout=timeout) as b:
            # Control frames are the library's: a ping is answered and
            # read as no frame of keys.
            await asyncio.wait_for(await a.ping(), timeout)
            since = len(d.log)
            await a.send(json.dumps({"ok": 1}))
            assert wait_events(d, since, 1) == [("Press", "Ok")]
            # The second socket's press of a held key is not a new press;
            # its Start shows that its frame has been handled.
            await b.send(json.dumps({"ok": 1}))
            await b.send(json.dumps({"start": 1, "back": 7}))
            assert wait_events(d, since, 2) == [("Press", "Ok"), ("Press", "Start")]
            # The first release lets it go for both; a second is nothing.
            await b.send(json.dumps({"ok": 0}))
            await a.send(json.dumps({"ok": 0, "start": 0}))
            assert wait_events(d, since, 4) == [("Press", "Ok"), ("Press", "Start"), ("Release", "Ok"),
                                                ("Release", "Start")]
            # A socket that closes releases what is held.
            await a.send(json.dumps({"up": 1}))
            assert wait_events(d, since, 5)[4] == ("Press", "Down")
            closes = sum("WS close" in line for line in d.log)
            await a.close()
            assert wait_events(d, since, 6)[5] == ("Release", "Down")
            wait_until(lambda: sum("WS close" in line for line in d.log) > closes, 10, "the close's log line")
            # A frame that is not JSON closes its socket.
            await b.send("not json")
            with pytest.raises(ConnectionClosed):
                await asyncio.wait_for(b.recv(), timeout)

    asyncio.run(run())
