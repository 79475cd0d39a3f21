// The light level from the mean of the last five readings.
#include "light_sensor_data.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

uint8_t level_after(std::initializer_list<float> readings) {
    LightSensorData* data = light_sensor_data_alloc(&light_sensor_data_default_config);
    for(float lux : readings) light_sensor_data_add_measurement(data, lux);
    uint8_t level = data->light_level;
    light_sensor_data_free(data);
    return level;
}

TEST(LightSensorData, LevelFromTheMeanOfTheWindow) {
    // clang-format off
    const struct {
        std::initializer_list<float> readings;
        uint8_t level;
    } cases[] = {
        {{100, 100, 100, 100, 100}, 3},       // round(3.33)
        {{100000, 10, 10, 10, 10}, 10},       // mean 20008, clamped to 10000
        {{10}, 0},                            // the window starts at 10 lux
        {{0, 0, 0, 0, 0}, 0},                 // below the range
        {{14.0f, 14.0f, 14.0f, 14.0f, 14.0f}, 0},
        {{14.3f, 14.3f, 14.3f, 14.3f, 14.3f}, 1},  // step at about 14.1
        {{7070, 7070, 7070, 7070, 7070}, 9},
        {{7090, 7090, 7090, 7090, 7090}, 10},  // step at about 7079
        {{1000, 1000, 1000, 1000, 1000}, 7},
        // The oldest reading leaves the window: the sixth replaces the first.
        {{100000, 10, 10, 10, 10, 10}, 0},
    };
    // clang-format on
    for(const auto& c : cases) {
        std::string text;
        for(float lux : c.readings) text += std::to_string(lux) + " ";
        EXPECT_EQ(level_after(c.readings), c.level) << text;
    }
}

TEST(LightSensorData, MeanAndInstantFollowTheReadings) {
    LightSensorData* data = light_sensor_data_alloc(&light_sensor_data_default_config);
    EXPECT_FLOAT_EQ(data->lux_mean, 10.0f);
    light_sensor_data_add_measurement(data, 60.0f);
    EXPECT_FLOAT_EQ(data->lux_instant, 60.0f);
    EXPECT_FLOAT_EQ(data->lux_mean, 20.0f);  // (60 + 4 x 10) / 5
    light_sensor_data_free(data);
}

TEST(LightSensorData, LinearMappingWhenConfigured) {
    LightSensorDataConfig config = light_sensor_data_default_config;
    config.use_logarithmic_mapping = false;
    LightSensorData* data = light_sensor_data_alloc(&config);
    for(int i = 0; i < 5; ++i) light_sensor_data_add_measurement(data, 5005.0f);
    EXPECT_EQ(data->light_level, 5);
    light_sensor_data_free(data);
}

}  // namespace
