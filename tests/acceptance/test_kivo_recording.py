"""A recording of one whole Simple timer run on a fresh device (the asset pack on its card), kept
as PNG frames of both display models: Start, the timer's last seconds, Finish, and back to Start.
The frames go to the folder KIVO_RUN_FRAMES names (made if missing), else to the test's temporary
folder; each is named <number>_<scene>_<front|back>.png, the scene being the last one the log had
entered when the frame was taken, and only frames that differ from the one before are kept."""
import json
import os
import shutil
import threading

from device import BUILD, Device, realtime_output, wait_until
from test_gui import pixels
from test_kivo_assets import load_error_places

SIMPLE_MINUTES = 5


def card_assets(tmp_path):
    """The build's card contents with the timer set to a Simple run of five minutes."""
    root = tmp_path / "card_assets"
    shutil.copytree(os.path.join(BUILD, "assets", "ext"), root)
    timer = {"mode": "simple", "time": SIMPLE_MINUTES, "work_time": 20, "rest_time": 5, "cycle_count": 3,
             "enable_autostart": False, "enable_demo_mode": False}
    settings = root / "apps_data" / "kivo_timer" / "settings_kivo.json"
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text(json.dumps({"version": 0, "timer": timer}))
    return str(root)


class Recorder:
    """Takes both panels' pictures one after the other for as long as it runs."""

    def __init__(self, d, folder):
        self.d, self.folder = d, folder
        self.frames = []  # (scene, which, path)
        self.stop_flag = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def scene(self):
        for line in reversed(self.d.log):
            if "Scene " in line and line.endswith(" entered"):
                return line.split("Scene ")[-1].split()[0]
        return "none"

    def run(self):
        last = {}
        try:
            while not self.stop_flag.is_set():
                for which in ("front", "back"):
                    scene = self.scene()
                    probe = os.path.join(self.folder, f"latest_{which}.png")
                    self.d.bench(f"display {which} png {probe}")
                    picture = pixels(probe)
                    if picture != last.get(which):
                        last[which] = picture
                        path = os.path.join(self.folder, f"{len(self.frames):05d}_{scene}_{which}.png")
                        os.replace(probe, path)
                        self.frames.append((scene, which, path))
        except Exception as e:  # reported by stop()
            self.error = e

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stop_flag.set()
        self.thread.join(timeout=30)
        if self.error:
            raise self.error
        for which in ("front", "back"):
            probe = os.path.join(self.folder, f"latest_{which}.png")
            if os.path.exists(probe):
                os.remove(probe)

    def taken(self, scene, which):
        return [path for s, w, path in self.frames if s == scene and w == which]

    def wait_for(self, scene, which, count=1):
        wait_until(lambda: len(self.taken(scene, which)) >= count or self.error, 20,
                   f"{count} {which} frames of the scene {scene}")
        assert not self.error, self.error


def entered(d, scene, since):
    """Waits for "Scene <scene> entered" after log index `since`; returns the index after it."""
    found = []

    def seen():
        found[:] = [i for i in range(since, len(d.log)) if d.log[i].endswith(f"Scene {scene} entered")][:1]
        return bool(found)
    wait_until(seen, 20, f"the scene {scene}")
    return found[0] + 1


def press_start(d):
    d.bench("key press start")
    d.bench("key release start")


def test_a_whole_simple_run_is_recorded_frame_by_frame(tmp_path):
    folder = os.environ.get("KIVO_RUN_FRAMES") or str(tmp_path / "frames")
    os.makedirs(folder, exist_ok=True)
    d = Device(tmp_path / "device", env={"KIVO_CARD_ASSETS": card_assets(tmp_path)}).start()
    recorder = None
    try:
        since = entered(d, "Start", 0)
        recorder = Recorder(d, folder).start()
        recorder.wait_for("Start", "front", 2)
        recorder.wait_for("Start", "back")

        # A Simple timer: START goes straight to the timer screen.
        press_start(d)
        since = entered(d, "Timer", since)
        wait_until(lambda: any("[KivoTimer]" in line and "Started" in line for line in d.log[since:]), 20,
                   "the timer to start")
        recorder.wait_for("Timer", "front", 2)
        recorder.wait_for("Timer", "back")
        # Five seconds before the end on the device's clock: the last seconds count down on
        # both displays, then Finish.
        d.bench(f"rtc move {(SIMPLE_MINUTES * 60 - 5) * 1000}")
        since = entered(d, "Finish", since)
        # Past the transition, into the confetti (30 frames a second).
        recorder.wait_for("Finish", "front", 40)
        recorder.wait_for("Finish", "back")
        start_back = len(recorder.taken("Start", "back"))
        press_start(d)
        entered(d, "Start", since)
        # The start logo plays again, and the back shows the start menu again.
        recorder.wait_for("Start", "front", len(recorder.taken("Start", "front")) + 20)
        recorder.wait_for("Start", "back", start_back + 1)
    finally:
        try:
            if recorder:
                recorder.stop()
        finally:
            d.stop()

    scenes = []
    for scene, _, _ in recorder.frames:
        if not scenes or scenes[-1] != scene:
            scenes.append(scene)
    assert scenes == ["Start", "Timer", "Finish", "Start"], scenes
    # The pictures change with the scenes: each scene's last picture differs from the last of
    # the scene before it, on both displays, and none shows the load-error picture.
    for which in ("front", "back"):
        last_of = []
        for i, scene in enumerate(scenes):
            paths = [p for s, w, p in recorder.frames if w == which and s == scene]
            # (The frames of a scene entered again are those after its first visit.)
            if i == 3:
                paths = [p for p in paths if p > last_of[-1][1]]
            last_of.append((scene, paths[-1]))
        for (a, pa), (b, pb) in zip(last_of, last_of[1:]):
            assert pixels(pa) != pixels(pb), f"{which}: {a} and {b} end on one picture ({pa}, {pb})"
        for _, path in last_of:
            assert load_error_places(path) == [], f"load-error picture in {path}"
    # The timer's last seconds count down: its screen kept changing. They
    # pass on the device's real-time clock, which keeps host time; a build that
    # runs the device many times slower draws only some of them (beyond the
    # frames awaited before the move, at least one on each display).
    assert len(recorder.taken("Timer", "front")) >= (5 if realtime_output() else 3)
    assert len(recorder.taken("Timer", "back")) >= (5 if realtime_output() else 2)
