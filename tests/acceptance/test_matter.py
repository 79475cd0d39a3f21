"""The Matter service on a running device: it opens its link channel at boot,
and frames that break the Matter channel's format are logged and dropped
while the device goes on. (Its shell needs the main command line, which a
running device does not offer yet.)"""
from device import wait_until

HEX_FRAME = "00" * 284


def test_matter_channel_is_open_and_bad_frames_do_not_stop_the_device(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    wait_until(lambda: "Matter" in d.coprocessor_status().get("device channels", ""), 15, "Matter announced")

    for hex_bytes, line in (("00", "Frame of 1 bytes dropped"),
                            (HEX_FRAME + "00", "Frame of 285 bytes dropped"),
                            ("09" + "00" * 283, "Frame of type 9 from the co-processor dropped")):
        d.coprocessor(f"send 8 {hex_bytes}")
        d.wait_for(f"[MatterSrv] \x1b[0m{line}", timeout=10)
    # Well-formed frames still go through, and the device answers its bench.
    d.coprocessor("matter switch on")
    d.coprocessor("matter fabrics 1")
    d.bench("rtc get")
    assert d.running()
