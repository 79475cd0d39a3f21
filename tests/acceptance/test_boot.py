"""The device boots: banner, boot mode, the services of the start-up table."""
import re

SERVICES = [
    "CliIntercomSrv", "StorageSrv", "USBSrv", "IntercomSrv", "PowerSrv", "Supervisor", "InputSrv",
    "BackDisplaySrv", "FrontDisplaySrv", "LightSensorSrv", "AudioSrv", "WifiSrv", "LoaderSrv",
    "StatusLightsSrv", "BleSrv", "SntpSrv", "MqttClientSrv", "WebSrv", "KivoTimer", "Gui", "LottieSrv",
    "StatusBarSrv", "DesktopSrv", "MatterSrv", "UpdaterSvc",
]


def index_of(log, needle, start=0):
    for i in range(start, len(log)):
        if needle in log[i]:
            return i
    raise AssertionError(f"{needle!r} not in log after line {start}:\n" + "\n".join(log))



def test_banner_and_startup_in_order(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    log = d.log
    i = index_of(log, "Firmware version:")
    i = index_of(log, "Build date:", i)
    i = index_of(log, "Git Commit:", i)
    i = index_of(log, "Git Branch:", i)
    i = index_of(log, "Boot mode 0", i)
    i = index_of(log, "Starting 25 services", i)
    index_of(log, "Startup complete", i)
    # At the default level the per-service lines are not logged.
    assert not any("Starting service" in line for line in log)
    # Log lines have the fixed form: tick, colour, level letter, tag.
    assert any(re.match(r"^\d+ \x1b\[0;32m\[I\]\[Varnock\] \x1b\[0mBoot mode 0$", line) for line in log)


def test_debug_flag_logs_every_service_in_table_order(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    d.bench("state flag debug 1")
    mark = len(d.log)
    d.bench("reset")
    d.wait_for_count("Startup complete", 2)
    after = d.log[mark:]
    started = [line.split("Starting service ", 1)[1] for line in after if "Starting service " in line]
    assert started == SERVICES
    assert "0x1" in [line.split()[1] for line in d.bench("state") if line.startswith("flags")]


def test_update_boot_mode_skips_the_banner_then_boots_normally(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    d.bench("state boot_mode 1")
    mark = len(d.log)
    d.bench("reset")
    d.wait_for_count("Startup complete", 2)
    after = d.log[mark:]
    banner_at = [i for i, line in enumerate(after) if "Firmware version:" in line]
    # The update boot stage is silent: it shows only by the card it brings up
    # before the kernel, which a normal boot leaves to the storage service.
    update_at = [i for i, line in enumerate(after) if "MMC init failed, trying SD card" in line]
    # The update path ran first, without a banner; with nothing to start it
    # resets, and the start that follows boots normally with the boot mode
    # back at Normal.
    assert update_at and banner_at and update_at[0] < banner_at[0]
    assert len(banner_at) == 1
    index_of(after, "Boot mode 0", banner_at[0])
    assert "boot_mode 0x0" in d.bench("state")


def test_bench_moves_the_clock(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    before = int(next(l for l in d.bench("rtc get") if l.startswith("epoch_ms")).split()[1])
    d.bench("rtc move 86400000")
    after = int(next(l for l in d.bench("rtc get") if l.startswith("epoch_ms")).split()[1])
    assert 86400000 <= after - before < 86400000 + 5000
    # The offset lives in the state folder: it survives a reset. The boot's
    # RTC init stops the calendar for a moment and restarts the sub-second
    # counter, as on the chip, so up to a second may be lost.
    d.bench("reset")
    d.wait_for_count("Startup complete", 2)
    again = int(next(l for l in d.bench("rtc get") if l.startswith("epoch_ms")).split()[1])
    assert again - before >= 86400000 - 1000
