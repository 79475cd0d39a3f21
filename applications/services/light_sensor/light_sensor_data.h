// The light sensor's averaging and its light level: the last readings in a
// ring, their mean mapped onto 0..10. Pure: the service owns one instance
// and calls it on its thread.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
    size_t window_size;
    uint8_t light_level_max;
    float lux_min;
    float lux_max;
    bool use_logarithmic_mapping;
} LightSensorDataConfig;

// Five readings, levels 0..10 over 10..10000 lux on a logarithmic scale.
extern const LightSensorDataConfig light_sensor_data_default_config;

typedef struct {
    LightSensorDataConfig config;
    float* measurements;  // window_size entries
    size_t measurement_index;
    float lux_mean;
    float lux_instant;
    uint8_t light_level;
} LightSensorData;

LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config);
void light_sensor_data_free(LightSensorData* data);
void light_sensor_data_add_measurement(LightSensorData* data, float lux);
void light_sensor_data_update_light_level(LightSensorData* data);
