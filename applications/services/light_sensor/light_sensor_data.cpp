/*
 * Smooths lux readings over a fixed window and maps the mean to a small whole-number level. A new
 * reading replaces the oldest one in the ring, then the mean and the level are computed again in
 * the same call. There is no locking, so calls that change one instance must not overlap.
 */
#include "light_sensor_data.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cmath>
#include <cstdlib>

namespace {
constexpr const char* kTag = "LightSensor";
}

const LightSensorDataConfig light_sensor_data_default_config = {5, 10, 10.0f, 10000.0f, true};

LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config) {
    // The logarithm needs lux_min above zero, and both mappings divide by a span that lux_max
    // above lux_min keeps from being zero.
    zelk_check(config && config->window_size > 0 && config->lux_max > config->lux_min && config->lux_min > 0);
    auto* data = static_cast<LightSensorData*>(calloc(1, sizeof(LightSensorData)));
    zelk_check(data);
    data->config = *config;
    data->measurements = static_cast<float*>(malloc(config->window_size * sizeof(float)));
    zelk_check(data->measurements);
    // A window full of lux_min lets the mean divide by the full size from the first reading on:
    // 1010 lux gives (1010 + 4 x 10) / 5 = 210.
    for(size_t i = 0; i < config->window_size; ++i) data->measurements[i] = config->lux_min;
    data->lux_mean = config->lux_min;
    data->lux_instant = config->lux_min;
    return data;
}

void light_sensor_data_free(LightSensorData* data) {
    zelk_check(data);
    free(data->measurements);
    free(data);
}

void light_sensor_data_add_measurement(LightSensorData* data, float lux) {
    zelk_check(data);
    data->lux_instant = lux;
    data->measurements[data->measurement_index] = lux;
    data->measurement_index = (data->measurement_index + 1) % data->config.window_size;
    float sum = 0;
    // Summed afresh each time, so rounding errors do not pile up and a NaN is gone once its slot
    // is overwritten.
    for(size_t i = 0; i < data->config.window_size; ++i) sum += data->measurements[i];
    data->lux_mean = sum / (float)data->config.window_size;
    light_sensor_data_update_light_level(data);
    ZELK_LOG_T(kTag, "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d", (double)lux, (double)sum,
               (double)data->lux_mean, data->light_level);
}

void light_sensor_data_update_light_level(LightSensorData* data) {
    zelk_check(data);
    const LightSensorDataConfig& c = data->config;
    float x = data->lux_mean;
    // A NaN from a broken reading counts as the darkest value.
    if(!(x >= c.lux_min)) x = c.lux_min;
    // Only the local x is clamped; lux_mean keeps the true mean for its readers.
    if(x > c.lux_max) x = c.lux_max;
    float level;
    // A mean of 1000 lux in the default range gives 2/3 x 10 = 6.67, so level 7; the linear branch
    // gives 990 / 9990 x 10 = 0.99, so level 1.
    if(c.use_logarithmic_mapping) {
        level = (logf(x) - logf(c.lux_min)) * (float)c.light_level_max / (logf(c.lux_max) - logf(c.lux_min));
    } else {
        level = (x - c.lux_min) / (c.lux_max - c.lux_min) * (float)c.light_level_max;
    }
    // Keeps float rounding at the ends of the range from leaving 0 to light_level_max before the
    // cast to uint8_t.
    if(level < 0) level = 0;
    if(level > c.light_level_max) level = c.light_level_max;
    data->light_level = (uint8_t)lroundf(level);
    ZELK_LOG_T(kTag, "Light mapping: lux=%.2f -> level=%d (mode=%s)", (double)x, data->light_level,
               c.use_logarithmic_mapping ? "logarithmic" : "linear");
}
