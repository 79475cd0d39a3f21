/*
 * Converts between whole percentages and the audio service's float volume; set and get keep no
 * copy, so each call goes to the service.
 */
#include "volume_model.h"

#include <zelk/core/check.h>

float volume_model_audio_of(uint8_t volume) {
    zelk_check(volume <= 100);
    return float(volume) * 0.01f;
}

uint8_t volume_model_level_of(float audio_volume) {
    int32_t level = int32_t(audio_volume * 100.0f);
    if(level < 0) level = 0;
    if(level > 100) level = 100;
    // Adding 4 rounds up to a step: 31 becomes 35 / 5 * 5 = 35, and 30 becomes 34 / 5 * 5 = 30.
    return uint8_t((level + 4) / 5 * 5);
}

void volume_model_set(VolumeModel* model, uint8_t volume) {
    zelk_check(model);
    audio_set_volume(model->audio, volume_model_audio_of(volume));
}

uint8_t volume_model_get(VolumeModel* model) {
    zelk_check(model);
    return volume_model_level_of(audio_get_volume(model->audio));
}

void volume_model_format(VolumeModel* model, ZelkString* out) {
    zelk_string_printf(out, "%hhu%%", volume_model_get(model));
}
