/*
 * Spreads one level from 0 to 100 linearly over three scales with floors of 5, 25 and 1. The
 * setters write to all three services, but the mode and the level are read back from the back
 * display alone. No value is kept here, so each read asks that service again.
 */
#include "brightness_model.h"

#include <zelk/core/check.h>

uint8_t brightness_model_back_of(uint8_t level) {
    zelk_check(level <= 100);
    return uint8_t(5 + level * 95 / 100);
}

uint8_t brightness_model_front_of(uint8_t level) {
    zelk_check(level <= 100);
    return uint8_t(25 + level * 75 / 100);
}

uint8_t brightness_model_lights_of(uint8_t level) {
    zelk_check(level <= 100);
    return uint8_t(1 + level * 99 / 100);
}

// The integer divisions lose a fraction each way, and rounding up to the step makes up for it:
// level 55 is stored as 57, and 52 * 100 / 95 = 54 becomes 55 again.
uint8_t brightness_model_level_of(uint8_t back) {
    const uint32_t b = back < 5 ? 5 : back;
    const uint32_t d = (b > 100 ? 100 : b) - 5;
    const uint32_t level = d * 100 / 95;
    return uint8_t((level + 4) / 5 * 5);
}

void brightness_model_set(BrightnessModel* model, uint8_t level) {
    zelk_check(model);
    zelk_check(level <= 100);
    back_display_set_brightness(model->back, brightness_model_back_of(level));
    front_display_set_brightness(model->front, brightness_model_front_of(level));
    status_lights_set_brightness(model->lights, brightness_model_lights_of(level));
}

void brightness_model_set_auto_mode(BrightnessModel* model) {
    zelk_check(model);
    back_display_set_brightness(model->back, kBrightnessAuto);
    front_display_set_brightness(model->front, kBrightnessAuto);
    status_lights_set_brightness(model->lights, kBrightnessAuto);
}

BrightnessMode brightness_model_get_mode(BrightnessModel* model) {
    zelk_check(model);
    return back_display_get_brightness(model->back) == kBrightnessAuto ? BrightnessModeAuto : BrightnessModeManual;
}

// In automatic mode the 255 is clamped and reads as 100, so ask for the mode first.
uint8_t brightness_model_get(BrightnessModel* model) {
    zelk_check(model);
    return brightness_model_level_of(back_display_get_brightness(model->back));
}

void brightness_model_format(BrightnessModel* model, ZelkString* out) {
    if(brightness_model_get_mode(model) == BrightnessModeAuto) {
        zelk_string_set_str(out, "Auto");
    } else {
        zelk_string_printf(out, "%hhu%%", brightness_model_get(model));
    }
}
