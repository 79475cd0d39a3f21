// The status lights service ("StatusLightsSrv", record "status_lights"):
// the device's status LEDs, run by the network co-processor. Presets and
// brightness go to it over the link's StatusLights channel; the brightness
// setting (0..100 %, or 255 for automatic, following the light level) is
// kept in the service's "/data/config.json".
//
// The calls queue a message without waiting and may be made from any
// thread.
#pragma once

#include "status_lights_command.h"

#define RECORD_STATUS_LIGHTS "status_lights"

typedef struct StatusLights StatusLights;

int32_t status_lights_srv(void* context);

// A preset above Blink halts the device (check).
void status_lights_run_preset(StatusLights* lights, StatusLightsPreset preset, Color color);
// 0..100 or 255; anything else halts the device (check). The value is saved.
void status_lights_set_brightness(StatusLights* lights, uint8_t brightness);
