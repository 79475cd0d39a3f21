"""The main command set on a running device, as a developer meets it on the
TCP shell (socat) and through the bench's `cli` console: golden transcripts
byte for byte, escape sequences and line ends included, with only the
figures that change matched by pattern; the debug commands coming and going
with the persistent flag; and each device command against the models it
drives (the OLED, the matrix, the status lights at the co-processor, the
light sensor, the audio interface's recording, the clock behind GET
/api/time, the OTP area)."""
import json
import os
import re
import struct
import time
import wave

import pytest
import requests

from device import Device, load_factor, wait_until
from shell_helpers import Shell, bench_bytes, matches, upload, without_last_line_end
from web_helpers import HAVE_ROOT, start_web_device

needs_root = pytest.mark.skipif(not HAVE_ROOT, reason="TAP interfaces and network namespaces need root")

LOG_HELP = ("<log> — start logging using the current level from the system settings\r\n"
            "<log error> — only critical errors and other important messages\r\n"
            "<log warn> — non-critical errors and warnings including <log error>\r\n"
            "<log info> — non-critical information including <log warn>\r\n"
            "<log default> — the default system log level (equivalent to <log info>)\r\n"
            "<log debug> — debug information including <log info> (may impact system performance)\r\n"
            "<log trace> — system traces including <log debug> (may impact system performance)\r\n")
SYSCTL_USAGE = "Usage:\r\nsysctl <cmd>\r\nCmd list:\r\n\tdebug - enables or disables debug mode\r\n"
SYSCTL_USAGE_DEBUG = SYSCTL_USAGE + "\tstorage_bkp_unlock - locks or unlocks backup storage\r\n"
DISPLAY_USAGE = ("Incorect arguments\r\nUsage: display <front|back> <action> <action_args>\r\n"
                 "Actions:\r\n\tshow <path_file> - show image from path_file\r\n"
                 "\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n")
STATUS_LIGHTS_USAGE = "Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n"
AUDIO_USAGE = "Usage:\r\naudio start <path>\r\naudio stop\r\n"
GPIO_USAGE = "Usage:\r\ngpio <pin_name> <0|1>\t - Set gpio value\r\nPins: en_back_disp, en_front_disp, en_audio\r\n"
FACTORY_RESET_HELP = ("Usage: factory_reset [options]\r\nOptions:\r\n"
                      "  -s, --shipping-mode    Enter shipping mode after performing reset\r\n"
                      "  -h, --help             Show this help message\r\n")
OTP_USAGE = "Usage:\r\notp <cmd>\r\nCmd list:\r\n\tdump - dump OTP content\r\n\tprogram - program OTP\r\n"
OTP_DUMP_USAGE = "Usage:\r\notp dump <OTP1/OTP2/OTP3/OTP4>\r\n"
OTP_PROGRAM_USAGE = "Usage:\r\notp program <OTP1/OTP2/OTP3/OTP4> <data>\r\n"
INFO_KEYS = ["u5_firmware_commit", "u5_firmware_branch", "u5_firmware_commit_dirty", "u5_firmware_version",
             "u5_firmware_builddate", "u5_firmware_target", "u5_firmware_api_major", "u5_firmware_api_minor",
             "u5_firmware_origin_fork", "u5_firmware_origin_git", "u5_usb_mac", "u5_hardware_uid", "u5_otp1_valid",
             "u5_otp1_model", "u5_otp1_version", "u5_otp1_target", "u5_otp1_body", "u5_otp1_connect",
             "u5_otp1_timestamp", "u5_otp2_valid", "u5_otp2_color", "u5_otp2_region", "u5_otp2_timestamp",
             "u5_otp3_valid", "u5_otp3_curve", "u5_otp3_pubkey", "u5_otp4_valid", "u5_otp4_mcu_uid",
             "u5_otp4_otp1_sig", "u5_otp4_otp2_sig"]


def info_line(key, value="{{ANY}}"):
    return f"{key:<30}: {value}\r\n"


DEVICE_INFO_LOCAL = info_line("name", "KIVO Box") + "".join(info_line(key) for key in INFO_KEYS)

# Lines that print the same through either client, in a fresh device with
# the Debug flag clear. Figures that change are tokens (shell_helpers).
TRANSCRIPTS = [
    ("echo hello world", "hello world\r\n"),
    ("echo", "\r\n"),
    ("uptime", "Uptime: {{N}}d {{N}}h {{N}}m {{N}}s"),
    ("free", "Free heap size: {{N}}\r\nTotal heap size: 2275392\r\nMinimum heap size: {{N}}\r\n"
             "Maximum heap block: {{N}}\r\nPool free: 0\r\nMaximum pool block: 0\r\n"),
    ("free_blocks", re.compile(rb"(A 0x[0-9a-f]+ S \d+\r\n)+")),
    ("top 0", re.compile(rb"Threads: (\d+), ISR Time: \d+\.\d\d%, Uptime: \d+h\d+m\d+s\033\[0K\r\n"
                         rb"Heap: total 2275392, free \d+, minimum \d+, max block \d+\033\[0K\r\n\033\[0K\r\n"
                         rb"AppID             Name                 State       Prio  Stack start  Stack  Stack Min"
                         rb"    Heap  %CPU\033\[0K\r\n"
                         rb"([^\r\n]+? (Running|Ready|Blocked|Suspended) +\d+   0x[0-9a-f]{8,16} +\d+ +\d+ +\d+ +"
                         rb"\d+\.\d\033\[0K\r\n)+\033\[0J", re.DOTALL)),
    ("log nosuch", LOG_HELP),
    ("log ?", LOG_HELP),
    ("sysctl", SYSCTL_USAGE),
    ("sysctl nosuch", SYSCTL_USAGE),
    ("sysctl storage_bkp_unlock 1", SYSCTL_USAGE),
    ("sysctl debug 2", "sysctl debug: illegal option -- 2\r\nusage: sysctl debug <1|0>"),
    ("sysctl debug 0", "Debug disabled.\r\n"),
    ("display", DISPLAY_USAGE),
    ("display side show /ext/a.png", DISPLAY_USAGE),
    ("display front blink", DISPLAY_USAGE),
    ("display front show /ext/missing.png", "Error! File not found '/ext/missing.png'\r\n"),
    ("display back brightness abc", "Error! Unable to parse 'abc' as brightness value "),
    ("display back brightness -5", "Error! Unable to parse '-5' as brightness value "),
    ("status_lights 255 0", STATUS_LIGHTS_USAGE),
    ("status_lights 256 0 0", STATUS_LIGHTS_USAGE),
    ("status_lights red 0 0", STATUS_LIGHTS_USAGE),
    ("light_sensor", "data0: {{N}}\r\ndata1: {{N}}\r\nlux  : {{F}}\r\n"),
    ("audio", ""),
    ("audio play /ext/a.snd", "Invalid command play\r\n" + AUDIO_USAGE),
    ("audio start /ext/missing.snd", "File /ext/missing.snd does not exist\r\n"),
    ("audio stop", ""),
    ("date 2025-02-30 10:00:00 1", "Invalid datetime data"),
    ("date 2025-13-01 10:00:00 1", "Invalid datetime data"),
    ("date 2025-02-03 24:00:00 1", "Invalid datetime data"),
    # 300 would fit the hour's byte as 44 if it were narrowed first.
    ("date 2025-02-03 300:00:00 1", "Invalid datetime data"),
    ("date 2025-02-03 10:00:00 8", "Invalid datetime data"),
    ("date 1999-12-31 10:00:00 5", "Invalid datetime data"),
    ("date 2025-02-03", "Invalid datetime format, use `%Y-%m-%d %H:%M:%S %u`. sscanf 3 2025-02-03"),
    ("date now", "Invalid datetime format, use `%Y-%m-%d %H:%M:%S %u`. sscanf 0 now"),
    ("date", "{{N}}-{{N}}-{{N}} {{N}}:{{N}}:{{N}} {{N}}"),
    ("device_info", DEVICE_INFO_LOCAL + "sl_nwp_firmware: {{ANY}}\r\n" + info_line("sl_intercom_status", "ok")),
]

DEBUG_TRANSCRIPTS = [
    ("sysctl", SYSCTL_USAGE_DEBUG),
    ("sysctl storage_bkp_unlock", "sysctl storage_bkp_unlock: illegal option -- \r\nusage: sysctl storage_bkp_unlock <1|0>"),
    ("sysctl storage_bkp_unlock 0", "Backup storage locked.\r\n"),
    ("gpio", GPIO_USAGE),
    ("gpio en_audio", GPIO_USAGE),
    ("gpio en_audio 2", GPIO_USAGE),
    ("gpio en_radio 1", GPIO_USAGE),
    ("factory_reset -h", FACTORY_RESET_HELP),
    ("factory_reset --help -s", FACTORY_RESET_HELP),
    ("factory_reset -x", "Unknown argument: -x\r\n" + FACTORY_RESET_HELP),
    ("otp", OTP_USAGE),
    ("otp burn", OTP_USAGE),
    ("otp dump", OTP_DUMP_USAGE),
    ("otp dump OTP5", OTP_DUMP_USAGE),
    ("otp dump otp4", "ff" * 128 + "\r\n"),
    ("otp program OTP2", OTP_PROGRAM_USAGE),
    ("otp program OTP5 13370201", OTP_PROGRAM_USAGE),
    ("otp program OTP2 1337020", OTP_PROGRAM_USAGE),
    ("otp program OTP2 13370g01", OTP_PROGRAM_USAGE),
    ("otp program OTP2 " + "00" * 129, OTP_PROGRAM_USAGE),
    ("otp program OTP2 133702", "Error: Data too short for OTP header (min 4 bytes)\r\n"),
    ("otp program OTP2 37130201", "Error: Invalid magic value 0x1337, expected 0x3713\r\n"),
    ("otp program OTP2 13370101", "Error: OTP index mismatch - data contains index 1, but writing to OTP2\r\n"),
]


@pytest.fixture(scope="module")
def shell_device(tmp_path_factory):
    d = Device(tmp_path_factory.mktemp("commands") / "device")
    http, shell = start_web_device(d)
    yield d, http, shell
    d.stop()


@pytest.fixture
def shell(shell_device):
    s = Shell(shell_device[2])
    yield s
    s.close()


def has_tokens(golden):
    return isinstance(golden, re.Pattern) or "{{" in golden


def check_transcripts(d, shell, transcripts):
    failures = []
    for line, golden in transcripts:
        tcp = shell.run(line)
        bench = bench_bytes(d, line)
        if not matches(golden, tcp):
            failures.append(f"{line!r} on the TCP shell: {tcp!r}")
        # The console drops the last line end; the rest are the same bytes.
        if not matches(golden, bench) and not matches(golden, bench + b"\r\n"):
            failures.append(f"{line!r} through the bench: {bench!r}")
        if not has_tokens(golden) and bench != without_last_line_end(tcp):
            failures.append(f"{line!r} through the bench: {bench!r} beside {tcp!r}")
    assert not failures, "\n".join(failures)


BOX = "\033[38;2;255;130;0m"
WORD = "\033[91m"
CLI = "\033[92m"
OFF = "\033[0m"
BANNER = ("".join([
    BOX + "┌──────────────────────────────────────┐" + OFF + "\r\n",
    BOX + "│" + OFF + "  " + WORD + "█   █  █████  █   █   ███ " + OFF + "   " + CLI + "     " + OFF + "  " + BOX + "│" + OFF + "\r\n",
    BOX + "│" + OFF + "  " + WORD + "█  █     █    █   █  █   █" + OFF + "   " + CLI + "     " + OFF + "  " + BOX + "│" + OFF + "\r\n",
    BOX + "│" + OFF + "  " + WORD + "███      █    █   █  █   █" + OFF + "   " + CLI + "> CLI" + OFF + "  " + BOX + "│" + OFF + "\r\n",
    BOX + "│" + OFF + "  " + WORD + "█  █     █     █ █   █   █" + OFF + "   " + CLI + "     " + OFF + "  " + BOX + "│" + OFF + "\r\n",
    BOX + "│" + OFF + "  " + WORD + "█   █  █████    █     ███ " + OFF + "   " + CLI + "     " + OFF + "  " + BOX + "│" + OFF + "\r\n",
    BOX + "└──────────────────────────────────────┘" + OFF + "\r\n",
    "\033[97mWelcome to KIVO Box \033[93mU5\033[97m Command Line Interface!\r\n",
    "Read the manual: [insert docs link here]\r\n",
    "Run `help` or `?` to list available commands\r\n\r\n\033[0m",
    "Firmware version: {{ANY}} {{ANY}} ({{X}}{{DIRTY}} built on {{N}}-{{N}}-{{N}})\r\n",
    "\r\n>: "]))


def test_banner_and_transcripts(shell_device, shell):
    d, _, _ = shell_device
    assert matches(BANNER, shell.banner), shell.banner
    version = re.search(rb"Firmware version: (\S+) (\S+) \(([0-9a-f]{8})(-dirty)? built on", shell.banner)
    # device_info names the same build, dirty or not.
    info = shell.run("device_info").decode()
    assert info_line("u5_firmware_version", version[2].decode()) in info
    assert info_line("u5_firmware_commit", version[3].decode()) in info
    assert info_line("u5_firmware_commit_dirty", "true" if version[4] else "false") in info
    check_transcripts(d, shell, TRANSCRIPTS)
    # The bench's console splits its line into words; the TCP shell keeps
    # the spaces it was given.
    assert shell.run("echo a  b   c") == b"a  b   c\r\n"


def help_names(shell):
    listing = shell.run("help").decode()
    return set(re.sub(r"\033\[[0-9;]*m", "", listing.split("Find out more")[0]).split()[2:])


MAIN_SET = {"device_info", "sysctl", "display", "status_lights", "light_sensor", "audio", "sl_cli", "date", "power",
            "log", "input", "storage", "free", "crypto_backup", "matter", "uptime", "top", "echo", "tar",
            "free_blocks", "loader", "update", "fetch", "help", "?", "exit"}
DEBUG_SET = {"gpio", "factory_reset", "otp"}


def test_debug_commands_follow_the_persistent_flag(tmp_path):
    d = Device(tmp_path / "device")
    _, port = start_web_device(d)
    try:
        s = Shell(port)
        assert help_names(s) == MAIN_SET
        assert s.run("gpio en_audio 1").startswith(b"\033[31mcould not find command `gpio`")
        assert s.run("sysctl debug 1") == b"Debug enabled.\r\n"
        assert help_names(s) == MAIN_SET | DEBUG_SET
        check_transcripts(d, s, DEBUG_TRANSCRIPTS)
        s.close()

        # The flag outlasts a reset, and the commands with it.
        d.bench("reset")
        _, port = web_ports_after_reset(d)
        s = Shell(port)
        assert help_names(s) == MAIN_SET | DEBUG_SET
        assert s.run("sysctl debug 0") == b"Debug disabled.\r\n"
        assert help_names(s) == MAIN_SET
        s.close()
        d.bench("reset")
        _, port = web_ports_after_reset(d, boots=3)
        s = Shell(port)
        assert help_names(s) == MAIN_SET
        s.close()
    finally:
        d.stop()


def web_ports_after_reset(d, boots=2):
    from web_helpers import web_ports
    return web_ports(d, boots=boots)


def test_gpio_drives_the_amplifier_enable(shell_device, shell):
    d, _, _ = shell_device
    shell.run("sysctl debug 1")
    try:
        def amp_on():
            return [line for line in d.bench("amp") if line.startswith("on ")]

        assert shell.run("gpio en_audio 1") == b"Pin en_audio => 1\r\n"
        wait_until(lambda: amp_on() == ["on 1"], 5, "the amplifier enabled")
        assert shell.run("gpio en_audio 0") == b"Pin en_audio => 0\r\n"
        wait_until(lambda: amp_on() == ["on 0"], 5, "the amplifier disabled")
    finally:
        shell.run("sysctl debug 0")


def otp_blocks(d):
    with open(os.path.join(d.state_dir, "otp.bin"), "rb") as f:
        data = f.read()
    return [data[i * 128:(i + 1) * 128] for i in range(4)]


def test_otp_program_checks_asks_and_dump_shows_what_it_wrote(tmp_path):
    d = Device(tmp_path / "device")
    _, port = start_web_device(d)
    try:
        s = Shell(port)
        s.run("sysctl debug 1")
        record = bytes.fromhex("13370201") + bytes(range(4, 40))
        header = b"OTP header validated: magic=0x3713, index=2, version=1\r\n"
        warning = b"Warning! This operation is irreversible! Are you sure? y/n"

        # Anything but y or n is ignored; n cancels and nothing is written.
        at = s.start("otp program OTP2 " + record.hex().upper())
        s.read_until(warning, at)
        s.type(b"xq\r")
        s.type(b"N")
        assert s.finish(at) == header + warning + b"\r\nCancelled.\r\n"
        assert otp_blocks(d)[1] == b"\xff" * 128

        at = s.start("otp program otp2 " + record.hex())
        s.read_until(warning, at)
        s.type(b"y")
        assert s.finish(at) == header + warning + b"\r\nProgramming OTP...\r\nDone\r\n"
        assert otp_blocks(d)[1] == record + b"\xff" * (128 - len(record))
        assert s.run("otp dump OTP2") == (record.hex() + "ff" * (128 - len(record))).encode() + b"\r\n"
        assert bench_bytes(d, "otp dump OTP2") == (record.hex() + "ff" * (128 - len(record))).encode()
        # OTP is written once: a second program is refused by the chip.
        at = s.start("otp program OTP2 " + record.hex())
        s.read_until(warning, at)
        s.type(b"Y")
        assert s.finish(at) == header + warning + b"\r\nProgramming OTP...\r\nProgramming error\r\n"
        s.close()
    finally:
        d.stop()


def test_date_sets_the_clock_behind_the_time_route(shell_device, shell):
    d, http, _ = shell_device
    new = shell.run("date 2024-02-29 23:59:58 4")
    assert re.fullmatch(rb"New datetime is: 2024-02-29 23:59:5[89] 4", new), new
    t = requests.get(f"http://127.0.0.1:{http}/api/time", timeout=30 * load_factor()).json()["timestamp"]
    # Local time: the time-sync settings' offset (240 minutes by default).
    assert re.fullmatch(r"2024-03-01T0[34]:\d\d:\d\d\+04:00", t), t
    # The clock runs on over midnight into Friday, 1 March.
    wait_until(lambda: shell.run("date").startswith(b"2024-03-01"), 10, "the date to roll over")
    assert re.fullmatch(rb"2024-03-01 00:00:\d\d 5", shell.run("date"))


def oled_contrast(d):
    return next(line for line in d.bench("oled") if line.startswith("contrast "))


def test_display_brightness_reaches_the_displays(shell_device, shell):
    d, http, _ = shell_device
    url = f"http://127.0.0.1:{http}/api/display/brightness"

    def brightness():
        return requests.get(url, timeout=30 * load_factor()).json()

    assert shell.run("display back brightness 100") == b""
    wait_until(lambda: brightness()["back"] == "100", 5, "back brightness 100")
    at_100 = oled_contrast(d)
    assert shell.run("display back brightness 20") == b""
    wait_until(lambda: oled_contrast(d) != at_100, 5, "the OLED's contrast to change")
    # Above 100 is taken as 100: the OLED gets the contrast of 100 again.
    assert shell.run("display back brightness 150") == b""
    wait_until(lambda: brightness()["back"] == "100" and oled_contrast(d) == at_100, 5, "back brightness 100")
    assert shell.run("display back brightness auto") == b""
    wait_until(lambda: brightness()["back"] == "auto", 5, "back brightness auto")
    assert shell.run("display front brightness 40") == b""
    wait_until(lambda: brightness()["front"] == "40", 5, "front brightness 40")
    assert shell.run("display front brightness auto") == b""
    wait_until(lambda: brightness()["front"] == "auto", 5, "front brightness auto")


def test_status_lights_reach_the_coprocessor(shell_device, shell):
    d, _, _ = shell_device
    d.coprocessor("trace on")
    try:
        assert shell.run("status_lights 255 0 0") == b""
        wanted = "rx StatusLights size 12 check ok: 01 00 00 ff ff 00 00 00 00 00 00 00"
        wait_until(lambda: any(wanted in line for line in d.coprocessor("trace show 20")), 10,
                   "the static red preset at the co-processor")
        assert shell.run("status_lights 1 2 3") == b""
        wanted = "rx StatusLights size 12 check ok: 01 03 02 01 ff 00 00 00 00 00 00 00"
        wait_until(lambda: any(wanted in line for line in d.coprocessor("trace show 20")), 10,
                   "blue 3, green 2, red 1 at the co-processor")
    finally:
        d.coprocessor("trace off")


def test_light_sensor_reads_the_bench_values_and_reports_its_absence(shell_device, shell):
    d, _, _ = shell_device
    try:
        d.bench("light raw 1000 250")
        out = shell.run("light_sensor")
        m = re.fullmatch(rb"data0: 1000\r\ndata1: 250\r\nlux  : (\d+\.\d\d)\r\n", out)
        assert m, out
        assert float(m[1]) > 0
        d.bench("light absent")
        assert shell.run("light_sensor") == b"Error: Can't reach sensor via I2C.\r\n"
        assert bench_bytes(d, "light_sensor") == b"Error: Can't reach sensor via I2C."
    finally:
        d.bench("light present")


def test_audio_start_plays_into_the_recording(shell_device, shell):
    d, http, _ = shell_device
    # A quarter second of a 1 kHz square wave at the device's rate.
    samples = [8000 if (i // 22) % 2 else -8000 for i in range(11025)]
    upload(f"http://127.0.0.1:{http}", "/ext/tone.snd", struct.pack(f"<{len(samples)}h", *samples))
    before = int(next(line for line in d.bench("sai") if line.startswith("playbacks ")).split()[1])
    assert shell.run("audio start /ext/tone.snd") == b""

    def recorded():
        lines = dict(line.split(" ", 1) for line in d.bench("sai"))
        return int(lines["playbacks"]) > before and lines["enabled"] == "0" and lines["last_recording"] != "-"

    wait_until(recorded, 20, "the tone played to its end")
    path = dict(line.split(" ", 1) for line in d.bench("sai"))["last_recording"]
    with wave.open(path if os.path.isabs(path) else os.path.join(d.state_dir, path)) as w:
        frames = w.readframes(w.getnframes())
    played = struct.unpack(f"<{len(frames) // 2}h", frames)
    loud = [abs(v) for v in played if abs(v) > 100]
    # The whole file was played (at the stored volume), and nothing else.
    assert abs(len(loud) - len(samples)) < 0.05 * len(samples), (len(loud), len(samples))


def test_display_front_show_holds_the_picture_until_ctrl_c(shell_device, shell, tmp_path):
    from PIL import Image
    d, http, _ = shell_device
    picture = Image.new("RGB", (72, 16), (0, 0, 0))
    for x in range(72):
        for y in range(16):
            picture.putpixel((x, y), (255, 0, 0) if x < 36 else (0, 0, 255))
    picture.save(tmp_path / "split.png")
    upload(f"http://127.0.0.1:{http}", "/ext/split.png", (tmp_path / "split.png").read_bytes())

    def front():
        d.bench(f"display front png {tmp_path / 'front.png'}")
        shown = Image.open(tmp_path / "front.png").convert("RGB")
        return shown.getpixel((10, 8)), shown.getpixel((60, 8))

    def split_shown():
        left, right = front()
        return left[0] > 2 * max(left[1], left[2], 8) and right[2] > 2 * max(right[0], right[1], 8)

    at = shell.start("display front show /ext/split.png")
    wait_until(split_shown, 10, "the picture on the matrix")
    time.sleep(0.5)
    assert split_shown()  # it stays while the command runs
    shell.type(b"\x03")
    assert shell.finish(at) == b""
    wait_until(lambda: not split_shown(), 10, "the picture gone after Ctrl+C")

    # A file the graphics library does not take is named; nothing stays.
    upload(f"http://127.0.0.1:{http}", "/ext/broken.png", b"not a picture")
    assert shell.run("display back show /ext/broken.png") == b"Error! Unable to set '/ext/broken.png' as image source\r\n"


def test_device_info_without_the_coprocessor_ends_with_the_error(tmp_path):
    d = Device(tmp_path / "device", ("--coprocessor", "none"))
    _, port = start_web_device(d)
    try:
        s = Shell(port)
        out = s.run("device_info")
        assert matches(DEVICE_INFO_LOCAL + info_line("sl_intercom_status", "error"), out), out
        assert bench_bytes(d, "device_info") == without_last_line_end(out)
        # sl_cli reports the missing bridge and the shell takes commands again.
        assert s.run("sl_cli") == b"The co-processor shell is not available\r\n"
        assert s.run("echo still here") == b"still here\r\n"
        s.close()
    finally:
        d.stop()


# Long-running commands: Ctrl+C and a hang-up both end them --------------------

def test_log_streams_at_a_level_and_puts_the_level_back(shell_device, shell):
    d, _, _ = shell_device
    at = shell.start("log debug")
    shell.read_until(b"Current log level: debug\r\nUse <log ?> to list available log levels\r\nPress CTRL+C to stop...\r\n",
                     at)
    # A Debug line of the input service (each key event) reaches the client.
    shell2 = Shell(shell_device[2])
    shell2.run("input send InputKeyOk InputTypeShort")
    shell2.close()
    d.bench("key press ok")
    d.bench("key release ok")
    shell.read_until(b"[D][", at)
    shell.type(b"\x03")
    shell.finish(at)
    assert shell.run("log nosuch").startswith(b"<log>")
    at = shell.start("log")
    shell.read_until(b"Current log level: info\r\n", at)
    shell.type(b"\x03")
    shell.finish(at)


def task_names(d):
    return {line.split()[1] for line in d.bench("tasks") if line.startswith("task ")}


@pytest.mark.parametrize("line", ["log", "top", "top 200", "display front show /ext/hold.png", "input dump"])
def test_long_commands_end_when_the_client_goes(shell_device, line, tmp_path):
    from PIL import Image
    d, http, port = shell_device
    if "hold.png" in line:
        Image.new("RGB", (8, 8), (0, 255, 0)).save(tmp_path / "hold.png")
        upload(f"http://127.0.0.1:{http}", "/ext/hold.png", (tmp_path / "hold.png").read_bytes())
    name = line.split()[0]
    s = Shell(port)
    s.start(line)
    wait_until(lambda: name in task_names(d), 10, f"the {name} thread")
    s.close()  # the connection closes: the command's pipe breaks
    wait_until(lambda: name not in task_names(d), 15, f"the {name} thread to end")
    # The device takes commands as before.
    s = Shell(port)
    assert s.run("echo back") == b"back\r\n"
    s.close()



STALLED_CLIENT = r"""
import json, socket, sys, time, urllib.request
device, requests_count, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
c = socket.socket()
c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
c.connect((device, 23))
received = b""
def read_until(needle):
    global received
    while needle not in received:
        chunk = c.recv(65536)
        if not chunk:
            raise SystemExit("closed: %r" % received[-300:])
        received += chunk
read_until(b"\r\n>: ")
c.sendall(b"log debug\r")
read_until(b"Press CTRL+C to stop...\r\n")
# From here on the client reads nothing while the device logs a line for
# every request.
worst = 0.0
for i in range(requests_count):
    started = time.monotonic()
    urllib.request.urlopen("http://%s/api/version" % device, timeout=timeout).read()
    worst = max(worst, time.monotonic() - started)
print(json.dumps({"worst": worst}), flush=True)
sys.stdin.readline()
c.sendall(b"\x03")
c.settimeout(timeout)
read_until(b"bytes\r\n\r\n>: ")
print(json.dumps({"tail": received[-200:].decode("utf-8", "replace")}), flush=True)
"""


@needs_root
def test_log_to_a_client_that_stops_reading_holds_nothing_up(tmp_path):
    """A TCP client runs `log debug` and then reads nothing while the device
    logs at Debug (a line per HTTP request): the shell's pipe fills, the log
    handler drops what does not fit, and neither the web server nor the keys
    wait for the client. The client sits in a network namespace on the
    device's TAP interface, so that its closed window reaches the device."""
    import subprocess
    from web_helpers import network_namespace, tap_device
    tap = f"kvl{os.getpid() % 100000}"
    d = Device(tmp_path / "device", ("--usb-net", f"tap:{tap}")).start()
    with network_namespace("kivo-log") as namespace:
        try:
            tap_device(d, namespace, tap, "10.0.4.98")
            client = subprocess.Popen(["ip", "netns", "exec", namespace, "/usr/bin/python3", "-c", STALLED_CLIENT,
                                       "10.0.4.20", "600", str(20 * load_factor())],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            first = json.loads(client.stdout.readline() or "{}")
            assert "worst" in first, "the client's requests did not all answer"
            assert first["worst"] < 10 * load_factor(), first
            # A key still reaches the focus-timer application.
            entered = d.count("Scene Overview entered")
            d.bench("key press ok")
            d.bench("key release ok")
            d.wait_for_count("Scene Overview entered", entered + 1, timeout=10)
            client.stdin.write("go\n")
            client.stdin.flush()
            last = json.loads(client.stdout.readline() or "{}")
            assert re.search(r"Log output dropped while the client did not read: [1-9]\d* bytes\r\n\r\n>: $",
                             last.get("tail", "")), last
            client.wait(timeout=30)
        finally:
            d.stop()


FACTORY_WARNING = b"Warning! This will wipe all the data from the device! Are you sure? y/n"


def factory_reset(shell, options=""):
    at = shell.start(("factory_reset " + options).strip())
    shell.read_until(FACTORY_WARNING, at)
    shell.type(b"y")
    return at


def test_factory_reset_checks_the_recovery_bundle_before_it_erases(tmp_path):
    import zlib
    d = Device(tmp_path / "device")
    http, port = start_web_device(d)
    try:
        s = Shell(port)
        s.run("sysctl debug 1")
        upload(f"http://127.0.0.1:{http}", "/ext/keep.txt", b"user data")
        # n cancels, anything else is ignored.
        at = s.start("factory_reset")
        s.read_until(FACTORY_WARNING, at)
        s.type(b"q\r")
        s.type(b"n")
        assert s.finish(at) == FACTORY_WARNING + b"\r\nCancelled\r\n"

        # No recovery bundle, then a broken one: refused, nothing erased.
        refused = b"\r\nPerforming factory reset...\r\nFactory reset prepare install failed: %s\r\n"
        assert s.finish(factory_reset(s)) == FACTORY_WARNING + refused % b"Manifest not found"
        s.run("sysctl storage_bkp_unlock 1")
        s.run("storage mkdir /bkp/recovery")
        stage = bytes(range(256)) * 8
        s.write_chunk("/bkp/recovery/stage.bin", stage)
        manifest = {"version": 1, "target": 47, "updater_stage": "stage.bin", "update_name": "recovery",
                    "updater_stage_crc32": zlib.crc32(stage) ^ 1}
        s.write_chunk("/bkp/recovery/update.json", json.dumps(manifest).encode())
        assert s.finish(factory_reset(s, "-s")) == FACTORY_WARNING + refused % b"Failed to validate manifest"
        d.wait_for("Failed to load updater configuration: ")
        assert s.run("storage read /ext/keep.txt") == b"Size: 9\r\nuser data\r\n"
        assert "flags 0x1" in d.bench("state")  # no shipping flag either

        # A sound bundle: /ext is formatted and the device reboots into it.
        s.run("storage remove /bkp/recovery/update.json")
        manifest["updater_stage_crc32"] = zlib.crc32(stage)
        s.write_chunk("/bkp/recovery/update.json", json.dumps(manifest).encode())
        s.run("sysctl storage_bkp_unlock 0")
        at = factory_reset(s)
        s.read_until(b"device will reboot...\r\n", at, timeout=120)
        assert s.client.data[at:].startswith(
            FACTORY_WARNING + b"\r\nPerforming factory reset...\r\nFormatting EMMC...\r\nEMMC was successfully formatted\r\n"
            b"Resetting firmware to factory default...\r\n"
            b"Preparation for the installation is complete, device will reboot...\r\n")
        s.close()
        # The boot stage (silent) finds the recovery manifest and its stage,
        # which is no program it could start: it resets into a normal boot.
        d.wait_for_count("Startup complete", 2, timeout=60)
        from web_helpers import web_ports
        _, port = web_ports(d, boots=2)
        s = Shell(port)
        assert s.run("storage stat /ext/keep.txt") == b"Storage error: file/dir not exist\r\n"
        assert s.run("storage read /ext/.sys_update.txt") == b"Size: 25\r\n/bkp/recovery/update.json\r\n"
        assert s.run("storage md5 /bkp/recovery/stage.bin").startswith(
            __import__("hashlib").md5(stage).hexdigest().encode())

        # With -s the device goes into shipping mode once it has restarted:
        # on battery, that is off.
        s.run("sysctl debug 1")
        at = factory_reset(s, "--shipping-mode")
        s.read_until(b"device will reboot...\r\n", at, timeout=120)
        s.close()
        assert d.wait_exit(timeout=60 * load_factor()) == 80
        assert d.count("Firmware version:") == 3
        assert d.count("Entering shipping mode") == 1
    finally:
        d.stop()
