// Audio service: plays sound files (".snd": raw signed 16-bit little-endian
// mono samples at the audio interface's rate) on the speaker. It streams
// the file from storage through the audio interface's circular buffer of
// two halves, refilling the half just played, scales the samples by the
// stored volume (0.0 to 1.0, "/data/audio.json") and stops at the end of the
// file or on request. Thread "AudioSrv", record "audio", log tag "Audio".
//
// Threading rules:
//   - all playback state changes on "AudioSrv"; the audio interface's DMA
//     interrupt only sets custom event bits of its loop;
//   - play_file and get_volume block until the audio thread has handled
//     them; stop and set_volume are queued without waiting;
//   - hub callbacks run on the audio thread;
//   - NULL arguments and a volume outside 0.0..1.0 halt the device.
#pragma once

#include <zelk/core/pubsub.h>

#include <cstdint>

#define RECORD_AUDIO "audio"

typedef struct Audio Audio;

typedef enum : uint8_t {
    AudioEventVolumeUpdate = 0,
} AudioEventType;

typedef struct {
    AudioEventType type;
} AudioEvent;

// Service entry (start-up table): builds the service and runs its loop for ever.
int32_t audio_srv(void* context);

// Stops what is playing and starts `path`; true when playback started.
bool audio_play_file(Audio* audio, const char* path);
// Playback ends at the next buffer event.
void audio_stop(Audio* audio);
// Stores and persists the volume and announces it.
void audio_set_volume(Audio* audio, float volume);
float audio_get_volume(Audio* audio);
ZelkPubSub* audio_get_pubsub(Audio* audio);
