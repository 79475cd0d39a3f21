// The speaker volume as the sound settings show it: 0 to 100 % in steps of 5, over the audio
// service's volume of 0.0 to 1.0.
#pragma once

#include <cstdint>

#include <audio.h>
#include <zelk/core/zelk_string.h>

typedef struct {
    Audio* audio;
} VolumeModel;

// Above 100 halts the device.
void volume_model_set(VolumeModel* model, uint8_t volume);
uint8_t volume_model_get(VolumeModel* model);
// "%hhu%%" of volume_model_get.
void volume_model_format(VolumeModel* model, ZelkString* out);

// The rules themselves: the audio volume for a percentage, and the percentage shown for an
// audio volume (truncated, then rounded up to a multiple of 5).
float volume_model_audio_of(uint8_t volume);
uint8_t volume_model_level_of(float audio_volume);
