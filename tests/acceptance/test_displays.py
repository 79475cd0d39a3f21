"""Both displays on a running device, read back through the bench from the
panel models (what the firmware sent): the back OLED's set-up, its contrast
following the light level, the front matrix's warm-up, its supply line PB12,
a battery that is not ready at start, and the status lights' brightness at
the co-processor simulator."""
import os

from device import wait_until

# The panel's set-up, command by command, as the panel's controller needs it.
OLED_INIT = [
    "AE", "D5 22", "A8 4F", "D3 78", "A2 00", "A1", "C0", "DA 32", "81 27", "BC 10", "D9 42", "DB 30", "AD 10",
    "D8 D5 F0 21", "BE 00 02 04 06 09 0D 11 15 19 1E 24 2A 31 38 3F", "20 00", "A4", "A6",
]


def status(d, command):
    out = {}
    for line in d.bench(command):
        key, _, value = line.partition(" ")
        out[key] = value
    return out


def started(device_factory, *board_lines, name="device"):
    d = device_factory(name)
    if board_lines:
        with open(os.path.join(d.state_dir, "board-power.txt"), "w") as f:
            f.write("\n".join(board_lines) + "\n")
    d.start()
    d.wait_for("Startup complete")
    return d


def front(d):
    return status(d, "display front")


def test_oled_set_up_in_order_then_cleared_supplied_and_on(device_factory):
    d = started(device_factory)
    wait_until(lambda: status(d, "display back").get("display") == "1", 20, "the back panel on")
    log = d.bench("oled log")
    assert log[:len(OLED_INIT)] == OLED_INIT
    rest = log[len(OLED_INIT):]
    # The RAM cleared through the whole window (with the supply still off),
    # then the supply on, then the display on.
    assert rest[0].startswith("21 ") and rest[1].startswith("22 "), rest
    assert rest[2:4] == ["supply 1", "AF"], rest
    panel = status(d, "display back")
    assert panel["supply"] == "1"
    assert int(panel["data_bytes"]) >= 6400
    png = os.path.join(d.state_dir, "back.png")
    d.bench(f"display back png {png}")
    assert os.path.getsize(png) > 0


def test_back_contrast_follows_the_light_level(device_factory):
    d = started(device_factory)
    d.bench("light lux 10")
    wait_until(lambda: status(d, "display back").get("contrast") == "7", 20, "contrast 7 at level 0")
    d.bench("light lux 9000")
    # The mean of five readings a second apart reaches the top of the range.
    wait_until(lambda: status(d, "display back").get("contrast") == "118", 30, "contrast 118 at level 10")


def test_front_matrix_warms_up_and_follows_its_supply_line(device_factory):
    d = started(device_factory)
    wait_until(lambda: front(d).get("shown") == "yes", 20, "the matrix lit")
    f = front(d)
    assert f["supply"] == "on" and f["outputs"] == "enabled"
    assert f["vsyncs"] == "10"
    assert int(f["frames"]) >= 11
    # The supply fails: the firmware stops the matrix (its scan stops).
    d.bench("display supply 0")
    wait_until(lambda: front(d).get("rows") == "blank", 20, "the scan stopped")
    assert front(d)["shown"] == "no"
    # It comes back: a power reset, the whole start again and the frame.
    cycles = int(front(d)["supply_cycles"])
    d.bench("display supply 1")
    wait_until(lambda: front(d).get("shown") == "yes", 20, "the matrix lit again")
    f = front(d)
    assert int(f["supply_cycles"]) > cycles  # the firmware's own reset pulse
    assert f["vsyncs"] == "10"
    wait_until(lambda: int(front(d)["frames"]) >= 12, 20, "the kept frame sent after the warm-up")
    png = os.path.join(d.state_dir, "front.png")
    d.bench(f"display front png {png} 8")
    assert os.path.getsize(png) > 0


def test_front_matrix_starts_once_the_battery_is_ready(device_factory):
    d = started(device_factory, "battery absent 3800")
    d.wait_for("Front Display Service started")
    assert front(d)["transfers"] == "0"
    d.bench("battery present")
    wait_until(lambda: front(d).get("shown") == "yes", 30, "the matrix lit once the battery is ready")


def test_status_light_brightness_reaches_the_coprocessor(device_factory):
    d = started(device_factory)
    d.bench("light lux 10")
    # Automatic: level 0 gives 5 %.
    wait_until(lambda: d.coprocessor_status().get("status lights brightness") == "0.05", 30,
               "the automatic brightness at the simulator")
    d.bench("light lux 9000")
    wait_until(lambda: d.coprocessor_status().get("status lights brightness") == "0.90", 30,
               "the brightness at level 10")
