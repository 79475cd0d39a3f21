/*
 * Keeps a small grey panel up to date from one thread. Once start-up is over, a single event loop
 * callback makes the panel calls, while the setters, the light sensor handler and the frame-sync
 * interrupt only change shared state or raise event bits. A frame is packed into the draw buffer,
 * exchanged with the send buffer on a draw event and sent on a frame-sync edge. buffers_mutex
 * guards the draw side of that exchange; property_mutex guards the contrast and sleep state.
 */
#include "back_display.h"

#include <light_sensor.h>
#include <ssd1320.h>

#include <zelk_hal_gpio.h>

#include <toolbox/brightness_setting.h>

#include <zelk/core/check.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kTag = "BackDisplaySrv";

// Each event is its own bit, so several can be joined in one call and the callback tests them
// separately: 4 | 8 = 12 asks for a new contrast and a save.
typedef enum : uint32_t {
    BackDisplayEventDraw = 1,
    BackDisplayEventTearing = 2,
    BackDisplayEventLightLevelUpdate = 4,
    BackDisplayEventSaveConfig = 8,
    BackDisplayEventUpdateSleep = 16,
} BackDisplayEvent;

}  // namespace

struct BackDisplaySrv {
    ZelkEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_L4_SIZE];
    ZelkMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    // True from a buffer exchange until that buffer is sent. After start-up only the event
    // callback touches it, so it needs no lock.
    bool dirty;
    ZelkPubSub* light_sensor_events;
    ZelkMutex* property_mutex;
    // Kept current even under a fixed brightness, so a return to automatic can use the last light
    // level at once.
    uint8_t sensor_contrast;
    std::atomic<int32_t> brightness_override;  // read without the lock by the getter
    uint32_t sleep_holders;
};

namespace {

void lock(ZelkMutex* mutex) { zelk_check(zelk_mutex_acquire(mutex, ZelkWaitForever) == ZelkStatusOk); }
void unlock(ZelkMutex* mutex) { zelk_check(zelk_mutex_release(mutex) == ZelkStatusOk); }

// Under property_mutex.
void back_display_update_brightness(BackDisplaySrv* display) {
    // Automatic takes the sensor's contrast; a fixed brightness is converted, for example 50 gives
    // 50 * 117 / 100 + 1 = 59.
    int32_t b = display->brightness_override.load();
    uint8_t contrast = b == BRIGHTNESS_SETTING_AUTO ? display->sensor_contrast : back_display_brightness_to_contrast(b);
    ssd1320_set_contrast(contrast);
}

void back_display_event_callback(uint32_t events, void* context) {
    auto* display = static_cast<BackDisplaySrv*>(context);
    zelk_check(display);
    // Handled before the tearing bit, so a draw that arrives together with an edge goes out on
    // that same edge.
    if(events & BackDisplayEventDraw) {
        lock(display->buffers_mutex);
        uint8_t* next = display->draw_buffer;
        display->draw_buffer = display->send_buffer;
        display->send_buffer = next;
        display->dirty = true;
        unlock(display->buffers_mutex);
    }
    if((events & BackDisplayEventTearing) && display->dirty) {
        // Needs no buffers_mutex: send_buffer changes only in this callback, and callers can fill
        // draw_buffer during the transfer.
        ssd1320_draw(display->send_buffer);
        display->dirty = false;
    }
    lock(display->property_mutex);
    if(events & BackDisplayEventLightLevelUpdate) back_display_update_brightness(display);
    // The event carries no direction; the count is read here, so a hold released before this runs
    // leaves the panel awake.
    if(events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(display->sleep_holders != 0);
    unlock(display->property_mutex);
    // Outside the lock: a card that stalls holds up this thread alone, not the callers of
    // the setters (an application ending releases its sleep hold) nor the light sensor.
    if(events & BackDisplayEventSaveConfig) {
        // A failed write is only logged, and the brightness in memory stays in effect.
        if(!brightness_setting_write(kConfigPath, display->brightness_override.load())) {
            ZELK_LOG_E(kTag, "Failed to save brightness");
        }
    }
}

void back_display_light_sensor_event(const void* message, void* context) {
    auto* display = static_cast<BackDisplaySrv*>(context);
    const auto* event = static_cast<const LightSensorEvent*>(message);
    zelk_check(display && event);
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    lock(display->property_mutex);
    display->sensor_contrast = back_display_sensor_level_to_contrast(event->light_level);
    unlock(display->property_mutex);
    zelk_event_loop_set_custom_event(display->event_loop, BackDisplayEventLightLevelUpdate);
}

// Runs from the pin's interrupt, where waiting for a mutex is not possible, so it only raises the
// event and leaves the transfer to the loop.
void back_display_tearing_callback(void* context) {
    auto* display = static_cast<BackDisplaySrv*>(context);
    zelk_event_loop_set_custom_event(display->event_loop, BackDisplayEventTearing);
}

BackDisplaySrv* back_display_alloc() {
    void* memory = malloc(sizeof(BackDisplaySrv));
    zelk_check(memory);
    // The atomic member needs construction, which malloc does not do. The empty parentheses also
    // zero the plain fields, and sleep_holders relies on that to start at 0.
    auto* display = new(memory) BackDisplaySrv();
    display->event_loop = zelk_event_loop_alloc();
    display->buffers_mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    display->send_buffer = display->data[0];
    display->draw_buffer = display->data[1];
    display->dirty = false;
    display->property_mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    display->brightness_override.store(brightness_setting_read(kConfigPath));
    // Level 0 gives contrast 7, used in automatic mode until the first light level arrives.
    display->sensor_contrast = back_display_sensor_level_to_contrast(0);
    display->light_sensor_events = static_cast<ZelkPubSub*>(zelk_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    zelk_pubsub_subscribe(display->light_sensor_events, back_display_light_sensor_event, display);
    zelk_event_loop_set_custom_event_callback(display->event_loop, back_display_event_callback, display);
    ssd1320_init();
    lock(display->property_mutex);
    back_display_update_brightness(display);
    unlock(display->property_mutex);
    zelk_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    zelk_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_tearing_callback, display);
    zelk_thread_set_current_priority(ZelkThreadPriorityHigh);
    // Created last, so whoever opens the record finds the buffers, locks and panel already set up.
    zelk_record_create(RECORD_BACK_DISPLAY, display);
    return display;
}

}  // namespace

int32_t back_display_srv(void* context) {
    (void)context;
    BackDisplaySrv* display = back_display_alloc();
    for(;;) zelk_event_loop_run(display->event_loop);
    return 0;
}

void back_display_draw(BackDisplaySrv* display, const uint8_t* frame) {
    zelk_check(display && frame);
    lock(display->buffers_mutex);
    // Packing under the lock keeps the exchange from handing over a half-written buffer. The frame
    // is not used after this call returns.
    buffer_l8_to_l4(display->draw_buffer, frame, BACK_DISPLAY_L4_SIZE);
    unlock(display->buffers_mutex);
    zelk_event_loop_set_custom_event(display->event_loop, BackDisplayEventDraw);
}

void back_display_set_brightness(BackDisplaySrv* display, uint8_t brightness) {
    zelk_check(display);
    lock(display->property_mutex);
    // Values 101 to 254 are kept as given; only the conversion to contrast treats them as 100.
    display->brightness_override.store(brightness);
    unlock(display->property_mutex);
    zelk_event_loop_set_custom_event(display->event_loop,
                                     BackDisplayEventLightLevelUpdate | BackDisplayEventSaveConfig);
}

uint8_t back_display_get_brightness(BackDisplaySrv* display) {
    zelk_check(display);
    // Automatic, 255, fits the return type. The value can be newer than the panel's contrast,
    // which follows on the service's thread.
    return (uint8_t)display->brightness_override.load();
}

void back_display_sleep_mode(BackDisplaySrv* display, bool sleep) {
    zelk_check(display);
    lock(display->property_mutex);
    if(sleep) {
        display->sleep_holders++;
    } else {
        // A release without a hold is a caller's bug; keep the count sane.
        zelk_check(display->sleep_holders > 0);
        display->sleep_holders--;
    }
    unlock(display->property_mutex);
    zelk_event_loop_set_custom_event(display->event_loop, BackDisplayEventUpdateSleep | BackDisplayEventSaveConfig);
}

uint32_t back_display_get_width() { return BACK_DISPLAY_WIDTH; }

uint32_t back_display_get_height() { return BACK_DISPLAY_HEIGHT; }
