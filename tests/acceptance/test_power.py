"""Power on a running device: the USB-C supply and its Power Delivery source,
battery states, the charger's interrupt, the power command, shipping mode and
the reboot modes, all through the bench (the console runs the command)."""
import os

import pytest
from device import wait_until
from screen_frames import device_ms

SHIP_MODE_EXIT_STATUS = 80


def board(device, *lines):
    """The board the device has from power-on (before its first start)."""
    with open(os.path.join(device.state_dir, "board-power.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def started(device_factory, *board_lines, name="device"):
    d = device_factory(name)
    if board_lines:
        board(d, *board_lines)
    d.start()
    d.wait_for("Startup complete")
    return d


def with_debug_log(d):
    """Restarts the device with the debug log level (the persistent flag)."""
    d.bench("state flag debug 1")
    d.bench("reset")
    d.wait_for_count("Startup complete", 2)


def status(d, command):
    """A bench listing of "name value" lines as a dict."""
    out = {}
    for line in d.bench(command):
        key, _, value = line.partition(" ")
        out[key] = value
    return out


def index_of(log, needle, start=0):
    for i in range(start, len(log)):
        if needle in log[i]:
            return i
    raise AssertionError(f"{needle!r} not in the log after line {start}")


def properties(lines):
    """"key : value" lines of the power command as a dict."""
    out = {}
    for line in lines:
        key, sep, value = line.partition(": ")
        if sep:
            out[key.strip()] = value
    return out


def bench_ending_the_process(d, command):
    """A bench command after which the device process restarts or ends."""
    try:
        d.bench(command, timeout=10.0)
    except (OSError, RuntimeError):
        pass


def test_pd_source_gives_5v_then_the_requested_9v(device_factory):
    d = started(device_factory, "pd_caps fixed:5000:3000 fixed:9000:3000")
    d.bench("usb plug cc1 1.5")
    d.wait_for("USB PD Mode: 9.000V 3.000A", timeout=20)
    # The Type-C current (1.5 A on CC1) before any contract, then 5 V, then 9 V.
    passive = index_of(d.log, "USB PD Mode: 5.000V 1.500A")
    five = index_of(d.log, "USB PD Mode: 5.000V 3.000A")
    nine = index_of(d.log, "USB PD Mode: 9.000V 3.000A")
    assert passive < five < nine
    assert d.count("Initializing USB PD") == 1
    source = status(d, "pd")
    assert source["contract_mv"] == "9000" and source["contract_position"] == "2"
    log = "\n".join(d.bench("pd log"))
    assert "Request pos=1 fixed 3000 mA (max 3000 mA) (rdo 0x1304B12C)" in log
    assert "Request pos=2 fixed 3000 mA (max 3000 mA) (rdo 0x2304B12C)" in log
    pd = properties(d.bench("cli power pd_info"))
    assert pd["PD.voltage"] == "9000 mV"
    assert pd["PD.current"] == "3000 mA"
    assert pd["PD.mode_id"] == "2"
    assert pd["PD.cc_line"] == "1"
    assert pd["PD.passive_current_limit"] == "1500 mA"
    assert pd["PD.cap_1"] == "FIX 5000 mV 3000 mA"
    assert pd["PD.cap_2"] == "FIX 9000 mV 3000 mA"
    assert status(d, "charger")["input_current_limit_ma"] == "3000"
    # The next update measures the new supply.
    wait_until(lambda: properties(d.bench("cli power info"))["USB.voltage"] == "9000 mV", 20, "9 V measured")
    info = properties(d.bench("cli power info"))
    assert info["USB.current_limit"] == "3000 mA"
    assert info["state"] == "charging"


@pytest.mark.serial
def test_pps_contract_is_requested_again_every_10_seconds(device_factory):
    d = started(device_factory, "pd_caps fixed:5000:3000 pps:3300:11000:3000")
    d.bench("usb plug cc2 3.0")
    d.wait_for("USB PD Mode: 9.000V 3.000A", timeout=20)
    # The sink's timer and the source's count the device's time, which falls
    # behind the host's while the host holds the device up.
    first = device_ms(d)
    requests = int(status(d, "pd")["requests"])
    assert status(d, "pd")["contract_pps"] == "1"
    wait_until(lambda: int(status(d, "pd")["requests"]) > requests, 20, "a renewed PPS request")
    interval = (device_ms(d) - first) / 1000
    assert 8.0 <= interval <= 13.0, interval
    log = "\n".join(d.bench("pd log"))
    assert log.count("Request pos=2 PPS 9000 mV 3000 mA (rdo 0x2303843C)") == 2
    # The renewal's PS_RDY is not reported as a new contract.
    wait_until(lambda: status(d, "pd")["state"] == "ready", 20, "the renewal's PS_RDY")
    assert d.count("USB PD Mode: 9.000V 3.000A") == 1
    assert status(d, "pd")["hard_resets_sent"] == "0"


def test_three_hard_resets_end_in_passive_mode(device_factory):
    d = started(device_factory, "pd_caps fixed:5000:3000 fixed:9000:3000")
    d.bench("usb plug cc1 1.5")
    d.wait_for("USB PD Mode: 9.000V 3.000A", timeout=20)
    for n in (1, 2):
        d.bench("pd hard-reset")
        d.wait_for_count("[UsbPD] \x1b[0mHRST", n)
        wait_until(lambda: status(d, "pd")["state"] == "ready", 20, "the contract after a hard reset")
    d.bench("pd hard-reset")
    d.wait_for("Fallback to passive mode")
    d.wait_for_count("USB PD Mode: 5.000V 1.500A", 2)  # at the attach and after the fallback
    assert status(d, "pd port")["receiver"] == "off"
    pd = properties(d.bench("cli power pd_info"))
    assert pd["PD.capabilities_number"] == "0"
    assert pd["PD.passive_current_limit"] == "1500 mA"
    assert pd["PD.voltage"] == "5000 mV"
    assert status(d, "charger")["input_current_limit_ma"] == "1500"


def test_usb_power_going_and_a_low_battery_give_their_events(device_factory):
    d = started(device_factory)
    d.bench("battery mv 3250")
    with_debug_log(d)
    # The first reading after the start is taken as it is: low at once.
    d.wait_for("Battery state transition: Normal -> Low", timeout=15)
    d.bench("usb plug none")
    d.wait_for("Charger Interrupt flags: 00009009")
    flags = index_of(d.log, "Charger Interrupt flags: 00009009")
    # The flag lines follow the heading; the next one may still be on its way.
    wait_until(lambda: len(d.log) > flags + 1, 10, "the line after the flags")
    assert "\tVbus present" in d.log[flags + 1]
    d.wait_for("Battery state transition: Low -> Normal", timeout=15)  # charging
    assert properties(d.bench("cli power info"))["state"] == "charging"
    d.bench("usb unplug")
    d.wait_for_count("Charger Interrupt flags: 00009009", 2)
    d.wait_for_count("Battery state transition: Normal -> Low", 2, timeout=15)
    info = properties(d.bench("cli power info"))
    assert info["state"] == "discharging"
    assert info["USB.voltage"] == "0 mV"


def test_power_command_outputs(device_factory):
    d = started(device_factory, "battery present 3707", "battery_ma -300", "temps 62.5 31.5")
    assert d.bench("cli power") == [
        "Usage:", "power <cmd> <args>", "Cmd list:", "\tinfo\t - power information", "\toff\t - shutdown power",
        "\treboot\t - reboot", "\tboot\t - reboot to DFU bootloader", "\tch\t - charge on/off",
        "\tch_current\t - charge current limit", "\tpd_info\t - USB PD info", "\tpd_set\t - Request USB PD profile"]
    wait_until(lambda: properties(d.bench("cli power info"))["BAT.level"] == "50%", 20, "the first update")
    info = d.bench("cli power info")
    keys = [line.split(":")[0].rstrip() for line in info]
    assert keys == ["state", "BAT.level", "BAT.voltage", "BAT.current", "BAT.NTC", "USB.voltage", "USB.current",
                    "USB.current_limit", "charger.enabled", "charger.current_limit", "charger.temperature",
                    "charger.status_raw", "charger.fault_raw", "charger.fault.IBAT_REG", "charger.fault.VBUS_OVP",
                    "charger.fault.VBAT_OVP", "charger.fault.IBUS_OCP", "charger.fault.IBAT_OCP",
                    "charger.fault.CONV_OCP", "charger.fault.VAC2_OVP", "charger.fault.VAC1_OVP",
                    "charger.fault.VSYS_SHORT", "charger.fault.VSYS_OVP", "charger.fault.OTG_OVP",
                    "charger.fault.OTG_UVP", "charger.fault.THERM_SHUT"]
    assert all(len(line) > 32 and line[30:32] == ": " for line in info)
    p = properties(info)
    assert p["state"] == "discharging"
    assert p["BAT.voltage"] == "3707 mV"
    assert p["BAT.current"] == "-300 mA"
    assert p["BAT.NTC"] == "62.5%"
    assert p["charger.temperature"] == "31.5C"
    assert p["charger.current_limit"] == "1500 mA"
    assert d.bench("cli power ch 2") == ["power ch: illegal option -- 2", "usage: power ch <1|0>"]
    assert d.bench("cli power ch_current 1501") == ["power ch_current: illegal option -- 1501",
                                                    "usage: power ch_current <ma>"]
    assert d.bench("cli power pd_set 20001") == ["power pd_set: illegal option -- 20001", "usage: power pd_set <mv>"]
    assert d.bench("cli power reboot now") == ["power reboot: illegal option -- now",
                                               "usage: power reboot <sw|hw|u5|917>"]
    assert d.bench("cli power boot dfu") == ["power boot: illegal option -- dfu", "usage: power boot <u5|917>"]
    assert d.bench("cli power pd_list") == []
    assert d.bench("cli power ch_current 1000") == []
    assert status(d, "charger")["charge_current_limit_ma"] == "1000"
    assert d.bench("cli power ch 0") == []
    assert status(d, "charger")["charge_enabled"] == "0"
    # The co-processor's reset leaves this processor running.
    assert d.bench("cli power reboot 917") == []
    assert d.running()


def test_power_off_on_usb_power_is_refused_until_ctrl_c(device_factory):
    d = started(device_factory)
    d.bench("usb plug none")
    d.wait_for("Initializing USB PD")
    assert d.bench("cli -t 1500 power off") == ["Disconnect USB for shutdown"]
    assert d.running()
    assert properties(d.bench("cli power info"))["state"] == "charging"


def test_power_off_on_battery_ends_the_process_with_its_status(device_factory):
    d = started(device_factory)
    bench_ending_the_process(d, "cli power off")
    assert d.wait_exit(timeout=20) == SHIP_MODE_EXIT_STATUS
    d.wait_for("board: charger in ship mode")


def test_shipping_mode_waits_for_usb_to_go(device_factory):
    d = started(device_factory)
    d.bench("usb plug none")
    d.bench("state flag reboot_into_shipping_mode 1")
    d.bench("reset")
    d.wait_for("Awaiting for USB to be disconnected to enter shipping mode...", timeout=20)
    assert d.running()
    d.bench("usb unplug")
    assert d.wait_exit(timeout=20) == SHIP_MODE_EXIT_STATUS
    d.wait_for("Entering shipping mode...")
    d.wait_for("board: charger in ship mode")
    # The flag was cleared before the device went off.
    d.start()
    d.wait_for_count("Startup complete", 3)
    flags = [line for line in d.bench("state") if line.startswith("flags")][0]
    assert int(flags.split()[1], 16) & 0x8 == 0
    assert d.running()


@pytest.mark.parametrize("line,restart", [("power reboot hw", "board: charger system power reset"),
                                          ("power reboot u5", None), ("power reboot", None)])
def test_reboot_modes_restart_the_device_with_its_state(device_factory, line, restart):
    d = started(device_factory)
    d.bench("state flag debug 1")
    d.bench("battery mv 3650")
    mark = len(d.log)
    bench_ending_the_process(d, "cli " + line)
    d.wait_for_count("Startup complete", 2, timeout=30)
    if restart:
        d.wait_for(restart)
    assert d.running()
    # The state folder is kept: the persistent block (the debug flag gives
    # the service lines of the start) and the board.
    assert any("Starting service PowerSrv" in entry for entry in d.log[mark:])
    assert status(d, "battery")["mv"] == "3650"


def test_dfu_boot_ends_the_device_process(device_factory):
    d = started(device_factory)
    bench_ending_the_process(d, "cli power boot u5")
    assert d.wait_exit(timeout=20) == 0
    d.wait_for("ROM boot loader started")


def test_absent_charger_and_a_failed_read_do_not_halt_the_device(device_factory):
    d = started(device_factory, "charger absent")
    d.wait_for("Charger is absent")
    info = properties(d.bench("cli power info"))
    assert (info["state"], info["BAT.level"]) == ("unknown", "0%")
    d.bench("charger present")
    d.wait_for("Charger is ready", timeout=15)
    wait_until(lambda: properties(d.bench("cli power info"))["BAT.voltage"] == "3800 mV", 20, "the first reading")
    # Failing reads make the battery unknown until one works again.
    d.bench("charger nack 1000000")
    d.wait_for("Charger read failed", timeout=15)
    info = properties(d.bench("cli power info"))
    assert (info["state"], info["BAT.voltage"]) == ("unknown", "0 mV")
    d.bench("charger nack 0")
    d.wait_for("Charger read works again", timeout=15)
    assert d.running()
    wait_until(lambda: properties(d.bench("cli power info"))["state"] == "discharging", 20, "a known battery")
    assert properties(d.bench("cli power info"))["BAT.voltage"] == "3800 mV"
