/*
 * Drives the matrix from one service thread that runs an event loop. Callers, the light sensor hub
 * and two interrupts put messages on a queue; the interrupts fall back on event bits when it is
 * full, and the power hub sets a bit directly. `handle` applies each message to the state, then
 * arms the latest frame if the matrix is enabled, started and idle. The end of a transfer comes
 * back as a message and lets the next frame go, so frames drawn meanwhile collapse into the
 * newest. The state fields are changed on the service thread alone.
 */
#include "front_display.h"

#include "front_display_driver.h"

#include <light_sensor.h>
#include <power.h>

#include <zelk_hal_gpio.h>

#include <toolbox/brightness_setting.h>

#include <zelk/core/api_lock.h>
#include <zelk/core/check.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/record.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* kTag = "FrontDisplaySrv";
constexpr const char* kConfigPath = "/data/config.json";
constexpr uint32_t kQueueLength = 8;

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeLightSensor = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
} FrontDisplayMessageType;

struct FrontDisplayMessage {
    // Set only by a drawing caller, who waits on it; the other messages carry null here.
    ZelkApiLock api_lock;
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer;
        uint8_t brightness;
    };
};
// A 4-byte lock pointer, 1 byte of type, 3 of padding and a 4-byte union make 12; hosts with wider
// pointers skip the check.
static_assert(sizeof(void*) != 4 || sizeof(FrontDisplayMessage) == 12, "12-byte messages on the device");

// Custom events: what the interrupts note when the queue is full (a
// notification must never be lost: a lost DrawEnd freezes the matrix for
// good), and the power hub's word that the battery state moved.
typedef enum : uint32_t {
    FrontDisplayEventDrawEnd = 1,
    FrontDisplayEventPowerLine = 2,
    FrontDisplayEventPowerState = 4,
} FrontDisplayEvent;

}  // namespace

struct FrontDisplaySrv {
    uint32_t sensor_level;
    std::atomic<int32_t> brightness_override;  // read without the lock by the getter
    Power* power;
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* message_queue;
    ZelkPubSub* light_sensor_pubsub;
    // Follows the power line and says nothing of the driver: enabled without started means the
    // battery isn't ready yet.
    bool enabled;
    bool send_in_progress;
    bool need_update;
    // The driver has been started since the matrix last stopped: frames are
    // armed only then (with the battery not ready at construction the
    // matrix waits for it).
    bool started;
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
};

namespace {

uint8_t effective_brightness(const FrontDisplaySrv* display) {
    return front_display_get_brightness(display->brightness_override.load(), display->sensor_level);
}

void front_display_update_done_callback(void* context);

void front_display_start(FrontDisplaySrv* display) {
    front_display_scan_init();
    front_display_driver_init(effective_brightness(display));
    // Set before a frame can be armed: without the completion, send_in_progress would stay true
    // and no further frame would go out.
    front_display_driver_set_update_callback(front_display_update_done_callback, display);
    front_display_scan_start();
    front_display_driver_start();
    zelk_delay_ms(5);
    display->started = true;
}

void front_display_stop(FrontDisplaySrv* display) {
    if(!display->started) return;
    front_display_scan_deinit();
    front_display_driver_deinit();
    display->started = false;
}

// The pin's interrupt is off while the power is cut and restored, so that the reset doesn't report
// itself as Off and On. The service thread is held for 100 ms here, and messages wait in the
// queue.
void front_display_power_reset() {
    zelk_hal_display_power_pin_interrupt_disable();
    zelk_hal_display_power_disable();
    zelk_delay_ms(50);
    zelk_hal_display_power_enable();
    zelk_delay_ms(50);
    zelk_hal_display_power_pin_interrupt_enable();
}

// Called from wherever one of its conditions may have turned true: construction, On and a change
// of the battery state. A second call does nothing once the driver runs.
void start_if_ready(FrontDisplaySrv* display) {
    if(display->enabled && !display->started && power_is_battery_ready(display->power)) {
        front_display_start(display);
        display->need_update = true;
    }
}

// Example: A is being sent when B and C are drawn. Both are copied into last_frame in turn and
// need_update stays set; the DrawEnd then sends C, and B is not shown.
void send_if_needed(FrontDisplaySrv* display) {
    if(display->enabled && display->started && !display->send_in_progress && display->need_update) {
        display->need_update = false;
        display->send_in_progress = true;
        front_display_driver_send_frame(display->last_frame);
    }
}

void handle(FrontDisplaySrv* display, const FrontDisplayMessage& m) {
    switch(m.type) {
    case FrontDisplayMessageTypeDraw:
        zelk_check(m.frame_buffer);
        // Copied even while the matrix is off, so the next On shows the newest frame.
        memcpy(display->last_frame, m.frame_buffer, sizeof(display->last_frame));
        display->need_update = true;
        break;
    case FrontDisplayMessageTypeDrawEnd: display->send_in_progress = false; break;
    case FrontDisplayMessageTypeBrightness:
        display->brightness_override.store(m.brightness);
        if(!brightness_setting_write(kConfigPath, m.brightness)) ZELK_LOG_E(kTag, "Failed to save brightness");
        front_display_driver_set_brightness(effective_brightness(display));
        // The same frame goes out again after the change of brightness; no caller has to redraw.
        display->need_update = true;
        break;
    case FrontDisplayMessageTypeLightSensor:
        display->sensor_level = m.brightness;
        front_display_driver_set_brightness(effective_brightness(display));
        display->need_update = true;
        break;
    case FrontDisplayMessageTypeOn:
        // A repeated On is dropped, as the reset would black out a running matrix.
        if(!display->enabled) {
            front_display_power_reset();
            display->enabled = true;
            start_if_ready(display);
            display->need_update = true;
        }
        break;
    case FrontDisplayMessageTypeOff:
        front_display_stop(display);
        display->enabled = false;
        // The transfer that was cut off may not report its end; left true, this flag would block
        // the frames after the next On.
        display->send_in_progress = false;
        break;
    default: break;
    }
    // A drawing caller is released once its frame is copied and, with the
    // driver idle, encoded and armed.
    send_if_needed(display);
    zelk_api_lock_unlock(m.api_lock);
}

void front_display_message_queue_callback(void* object, void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    zelk_check(object == display->message_queue);
    FrontDisplayMessage m;
    // No wait: the loop calls this when a message is there and nothing else takes from the queue,
    // so an empty one breaks that rule and halts.
    if(zelk_message_queue_get(display->message_queue, &m, 0) != ZelkStatusOk) {
        zelk_crash("FrontDisplaySrv: Failed to get message from queue");
    }
    handle(display, m);
}

void front_display_custom_event_callback(uint32_t events, void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    zelk_check(display);
    FrontDisplayMessage m{};
    if(events & FrontDisplayEventPowerLine) {
        // The pin is read now, not remembered from the interrupt: several edges may have merged
        // into the one bit, and the present level is what counts.
        m.type = zelk_hal_display_power_pin_read() ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff;
        handle(display, m);
    }
    if(events & FrontDisplayEventDrawEnd) {
        m.type = FrontDisplayMessageTypeDrawEnd;
        handle(display, m);
    }
    if(events & FrontDisplayEventPowerState) {
        start_if_ready(display);
        send_if_needed(display);
    }
}

// From an interrupt: the queue if it has room, else the event bit, which
// the service thread handles as the message it stands for.
void notify_from_interrupt(FrontDisplaySrv* display, FrontDisplayMessageType type, uint32_t fallback) {
    FrontDisplayMessage m{};
    m.type = type;
    if(zelk_message_queue_put(display->message_queue, &m, 0) != ZelkStatusOk) {
        zelk_event_loop_set_custom_event(display->event_loop, fallback);
    }
}

void front_display_update_done_callback(void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    zelk_check(display);
    notify_from_interrupt(display, FrontDisplayMessageTypeDrawEnd, FrontDisplayEventDrawEnd);
}

void front_display_power_irq_callback(void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    zelk_check(display);
    bool high = zelk_hal_display_power_pin_read();
    notify_from_interrupt(display, high ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff,
                          FrontDisplayEventPowerLine);
}

void front_display_light_sensor_event(const void* message, void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    const auto* event = static_cast<const LightSensorEvent*>(message);
    zelk_check(display && event);
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    FrontDisplayMessage m{};
    m.type = FrontDisplayMessageTypeLightSensor;
    m.brightness = event->light_level;
    // Waits for room, so a full queue holds up the publishing thread rather than lose a level.
    zelk_check(zelk_message_queue_put(display->message_queue, &m, ZelkWaitForever) == ZelkStatusOk);
}

// On the power thread: only a word to the service, which asks the power
// service itself (a call back into it from its own hub would wait for ever).
void front_display_power_event(const void* message, void* context) {
    (void)message;
    auto* display = static_cast<FrontDisplaySrv*>(context);
    zelk_event_loop_set_custom_event(display->event_loop, FrontDisplayEventPowerState);
}

FrontDisplaySrv* front_display_alloc() {
    // The trailing () zeroes the fields, so the flags start false and last_frame starts as all
    // zero bytes, which is what a start sends before the first draw.
    auto* display = new(malloc(sizeof(FrontDisplaySrv))) FrontDisplaySrv();
    display->brightness_override.store(brightness_setting_read(kConfigPath));
    display->sensor_level = 0;
    display->event_loop = zelk_event_loop_alloc();
    display->message_queue = zelk_message_queue_alloc(kQueueLength, sizeof(FrontDisplayMessage));
    zelk_event_loop_subscribe_message_queue(display->event_loop, display->message_queue, ZelkEventLoopEventIn,
                                            front_display_message_queue_callback, display);
    zelk_event_loop_set_custom_event_callback(display->event_loop, front_display_custom_event_callback, display);
    display->power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    zelk_hal_display_power_pin_init();
    zelk_hal_display_power_enable();
    // From here the interrupt may fire, so the queue and the loop it uses are already set up.
    zelk_hal_display_power_pin_attach_callback(front_display_power_irq_callback, display);
    zelk_delay_ms(50);
    display->enabled = true;
    // Subscribed before asking, so that a battery that becomes ready in
    // between still starts the matrix.
    zelk_pubsub_subscribe(power_get_pubsub(display->power), front_display_power_event, display);
    start_if_ready(display);
    display->light_sensor_pubsub = static_cast<ZelkPubSub*>(zelk_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    zelk_pubsub_subscribe(display->light_sensor_pubsub, front_display_light_sensor_event, display);
    // Created last, so a client that opens the record finds the queue and the rest of the state in
    // place.
    zelk_record_create(RECORD_FRONT_DISPLAY, display);
    return display;
}

}  // namespace

int32_t front_display_srv(void* context) {
    (void)context;
    FrontDisplaySrv* display = front_display_alloc();
    ZELK_LOG_I(kTag, "Front Display Service started");
    for(;;) zelk_event_loop_run(display->event_loop);
    return 0;
}

// Returns once the service has copied the frame, so the buffer can be reused then; it must hold
// FRONT_DISPLAY_FRAME_SIZE bytes. Don't call it on the service thread, which would wait for
// itself.
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame) {
    zelk_check(display && frame);
    FrontDisplayMessage m{};
    m.type = FrontDisplayMessageTypeDraw;
    m.frame_buffer = frame;
    m.api_lock = zelk_api_lock_alloc();
    zelk_check(zelk_message_queue_put(display->message_queue, &m, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(m.api_lock);
}

// Doesn't wait for the change: the getter may give the old value until the service has handled the
// message.
void front_display_set_brightness(FrontDisplaySrv* display, uint8_t brightness) {
    zelk_check(display);
    FrontDisplayMessage m{};
    m.type = FrontDisplayMessageTypeBrightness;
    m.brightness = brightness;
    zelk_check(zelk_message_queue_put(display->message_queue, &m, ZelkWaitForever) == ZelkStatusOk);
}

uint8_t front_display_get_brightness_setting(FrontDisplaySrv* display) {
    zelk_check(display);
    // The stored setting, not the level worked out with the light sensor.
    return (uint8_t)display->brightness_override.load();
}
