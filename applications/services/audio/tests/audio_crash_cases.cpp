// Misuse of the audio service that must halt the device, one case per child
// process (see audio_crash_test.cpp). The checks come before the service is
// touched, so no service runs.
#include "crash_cases.h"

#include "audio_i.h"

namespace {
Audio* not_running() { return reinterpret_cast<Audio*>(0x1000); }
}  // namespace

CRASH_CASE(volume_above_one, InTask) { audio_set_volume(not_running(), 1.5f); }
CRASH_CASE(volume_below_zero, InTask) { audio_set_volume(not_running(), -0.01f); }
CRASH_CASE(play_without_path, InTask) { audio_play_file(not_running(), nullptr); }
CRASH_CASE(play_without_service, InTask) { audio_play_file(nullptr, "/ext/a.snd"); }
