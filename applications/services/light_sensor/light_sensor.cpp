/*
 * Turns a periodic lux reading into a smoothed light level and publishes its changes.
 * light_sensor_srv builds the instance, starts the sensor and runs the event loop, whose timer
 * passes successful readings to the averaging in light_sensor_data. The getters reach the same
 * instance through s_instance, which is set after the sensor's start has been tried.
 */
#include "light_sensor.h"

#include "light_sensor_data.h"

#include <power.h>
#include <zelk_hal_bus.h>
#include <zelk_hal_light_sensor.h>

#include <zelk/core/check.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr const char* kTag = "LightSensor";
constexpr uint32_t kPeriodMs = 1000;

struct LightSensor {
    ZelkEventLoop* event_loop;
    ZelkEventLoopTimer* timer;
    ZelkPubSub* pubsub;
    LightSensorData* data;
    uint8_t light_level_previous;
    uint8_t light_level;
    bool sensor_alive;
};

std::atomic<LightSensor*> s_instance{nullptr};

LightSensor* instance() {
    LightSensor* sensor = s_instance.load();
    zelk_check(sensor);
    return sensor;
}

void light_sensor_timer_callback(void* context) {
    auto* sensor = static_cast<LightSensor*>(context);
    // Without a working sensor the timer keeps ticking, but the values stay as allocated: a mean
    // of 10 lux and level 0.
    if(!sensor->sensor_alive) return;
    float lux = 0;
    // A failed transfer adds nothing to the ring, so the mean keeps its value and the next tick
    // tries again.
    if(!zelk_hal_light_sensor_read_lux(&zelk_hal_i2c_handle_1, &lux)) {
        ZELK_LOG_E(kTag, "Failed to read light sensor");
        return;
    }
    ZELK_LOG_T(kTag, "Light sensor: %.2f lux", (double)lux);
    light_sensor_data_add_measurement(sensor->data, lux);
    sensor->light_level = sensor->data->light_level;
    // Compared with the last published level, so a mean that moves within one step causes no
    // event.
    if(sensor->light_level != sensor->light_level_previous) {
        ZELK_LOG_D(kTag, "Light level changed: %u -> %u", sensor->light_level_previous, sensor->light_level);
        LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, sensor->light_level};
        zelk_pubsub_publish(sensor->pubsub, &event);
        sensor->light_level_previous = sensor->light_level;
    }
}

LightSensor* light_sensor_alloc() {
    auto* sensor = new(malloc(sizeof(LightSensor))) LightSensor();
    sensor->data = light_sensor_data_alloc(&light_sensor_data_default_config);
    // Counts as the last published level at the start: a first computed level of 4 differs from 10
    // and is published.
    sensor->light_level_previous = 10;
    sensor->light_level = 0;
    sensor->event_loop = zelk_event_loop_alloc();
    sensor->timer = zelk_event_loop_timer_alloc(sensor->event_loop, light_sensor_timer_callback,
                                                ZelkEventLoopTimerTypePeriodic, sensor);
    sensor->pubsub = zelk_pubsub_alloc();
    zelk_record_create(RECORD_LIGHT_SENSOR_EVENTS, sensor->pubsub);
    // Started here, but the callback runs from the event loop, which light_sensor_srv enters after
    // it has set sensor_alive.
    zelk_event_loop_timer_start(sensor->timer, kPeriodMs);
    return sensor;
}

}  // namespace

int32_t light_sensor_srv(void* context) {
    (void)context;
    // The power service shares the bus and sets it up first.
    zelk_record_open(RECORD_POWER);
    LightSensor* sensor = light_sensor_alloc();
    sensor->sensor_alive = zelk_hal_light_sensor_init(&zelk_hal_i2c_handle_1);
    if(!sensor->sensor_alive) ZELK_LOG_E(kTag, "Failed to initialize light sensor");
    s_instance.store(sensor);
    // Entered again if it returns, so the instance behind the getters is never freed.
    for(;;) zelk_event_loop_run(sensor->event_loop);
    return 0;
}

float light_sensor_get_lux() { return instance()->data->lux_mean; }

float light_sensor_get_lux_instant() { return instance()->data->lux_instant; }

uint8_t light_sensor_get_light_level() { return instance()->light_level; }

bool light_sensor_get_raw_data(uint32_t channel, uint16_t* out) {
    zelk_check(out);
    // Called for its check alone, which halts when the instance has not been stored yet.
    instance();
    if(channel > ZelkHalLightSensorLightWavelength840nm) return false;
    return zelk_hal_light_sensor_read_raw(&zelk_hal_i2c_handle_1, (ZelkHalLightSensorLightWavelength)channel, out);
}
