"""The focus-timer service runs in the device and keeps its settings on the card."""
import json
import os
import subprocess

from device import BUILD

# The focus-timer service's line (the application logs the same words for
# its own settings file).
TIMER_DEFAULTS = "[KivoTimer] \x1b[0mLoading default settings"


def test_first_boot_writes_the_default_settings_which_later_boots_load(device_factory, tmp_path):
    d = device_factory().start()
    d.wait_for(TIMER_DEFAULTS)
    # The defaults are written after that line; a reset before they reach the
    # card would make the next boot load the defaults again.
    d.wait_card_idle()
    mark = len(d.log)
    d.bench("reset")
    d.wait_for_count("Startup complete", 2)
    d.let_run(500)
    assert not any(TIMER_DEFAULTS in line for line in d.log[mark:])
    d.stop()
    out = tmp_path / "settings_kivo.json"
    subprocess.run([os.path.join(BUILD, "bin", "kivo-card"), "get", os.path.join(d.state_dir, "card.img"),
                    "/ext/apps_data/kivo_timer/settings_kivo.json", str(out)], check=True)
    settings = json.loads(out.read_text())
    assert settings["version"] == 0
    assert settings["timer"]["cycle_count"] == 3
    assert settings["timer"]["work_time"] == 20
