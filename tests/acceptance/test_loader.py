"""The loader on a running device: it runs the six start-up hooks at boot.

Applications started and stopped through the desktop and the loader command
are tested in test_desktop.py; the loader's own rules in process
(applications/services/loader/tests)."""
import re

HOOKS = re.compile(r"^\d+ \x1b\[0;32m\[I\]\[Loader\] \x1b\[0mExecuting 6 system start hooks$")


def test_boot_runs_the_six_start_hooks_once(device_factory):
    d = device_factory().start()
    d.wait_for("Startup complete")
    d.wait_for("Executing 6 system start hooks")
    assert sum(bool(HOOKS.match(line)) for line in d.log) == 1, "\n".join(d.log)
    # The hook threads end by themselves; the device goes on (a crash in
    # one of them, or in the thread scrubber that frees them, ends the
    # process). The bench still answers afterwards.
    d.bench("rtc get")
    d.check_running("the device after the start-up hooks")
    assert not any("[CRASH]" in line for line in d.log)
