// The light sensor service ("LightSensorSrv"): reads the ambient light
// sensor once a second, averages the last five readings and publishes the
// light level (0..10) on the hub "light_sensor_events" when it changes.
// Subscribers are called on the service's thread.
//
// The getters read the service's single instance without a lock and halt
// the device when the service has not started.
#pragma once

#include <zelk/core/pubsub.h>

#include <cstdint>

#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"

typedef enum : uint8_t {
    LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

typedef struct {
    LightSensorEventType type;
    uint8_t light_level;
} LightSensorEvent;

int32_t light_sensor_srv(void* context);

float light_sensor_get_lux();
float light_sensor_get_lux_instant();
uint8_t light_sensor_get_light_level();
// One raw channel (0: 600 nm, 1: 840 nm) read on the caller's thread; false
// for another channel or a failed transfer.
bool light_sensor_get_raw_data(uint32_t channel, uint16_t* out);
