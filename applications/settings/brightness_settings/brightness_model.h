// One brightness for the back display, the front display and the status lights, as the
// brightness settings show it (0 to 100 % in steps of 5, or automatic), over the three services'
// own scales (each 0 to 100, or 255 for automatic, following the light level).
#pragma once

#include <cstdint>

#include <back_display.h>
#include <front_display.h>
#include <status_lights.h>
#include <zelk/core/zelk_string.h>

typedef struct {
    FrontDisplaySrv* front;
    BackDisplaySrv* back;
    StatusLights* lights;
} BrightnessModel;

typedef enum : uint8_t {
    BrightnessModeManual = 0,
    BrightnessModeAuto = 1,
} BrightnessMode;

constexpr uint8_t kBrightnessAuto = 255;

// Above 100 halts the device.
void brightness_model_set(BrightnessModel* model, uint8_t level);
void brightness_model_set_auto_mode(BrightnessModel* model);
BrightnessMode brightness_model_get_mode(BrightnessModel* model);
uint8_t brightness_model_get(BrightnessModel* model);
// "Auto", or "%hhu%%" of the level.
void brightness_model_format(BrightnessModel* model, ZelkString* out);

// The rules themselves: each service's value for a level, and the level read back from the
// back display's value (rounded up to a multiple of 5).
uint8_t brightness_model_back_of(uint8_t level);
uint8_t brightness_model_front_of(uint8_t level);
uint8_t brightness_model_lights_of(uint8_t level);
uint8_t brightness_model_level_of(uint8_t back);
