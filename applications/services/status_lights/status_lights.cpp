/*
 * Drives the status LEDs' brightness and presets from one thread. Public calls and light sensor
 * events become messages; the loop hands each to a handler picked by its type, and the handlers
 * send commands over the intercom channel. Once status_lights_alloc has returned, light_level and
 * brightness are touched by the handlers alone, so they need no lock. Code that wants to change
 * them has to go through the queue as well.
 */
#include "status_lights.h"

#include <intercom.h>
#include <light_sensor.h>

#include <toolbox/brightness_setting.h>

#include <zelk/core/api_lock.h>
#include <zelk/core/check.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <new>

namespace {

constexpr const char* kTag = "StatusLights";
constexpr const char* kConfigPath = "/data/config.json";
constexpr uint32_t kQueueLength = 8;

// The values index message_handlers, so a new type needs its handler at the same position.
typedef enum : uint8_t {
    StatusLightsMessageTypeSetBrightness = 0,
    StatusLightsMessageTypeGetBrightness = 1,
    StatusLightsMessageTypeSetRunPreset = 2,
    StatusLightsMessageTypeLightSensorUpdate = 3,
} StatusLightsMessageType;

struct StatusLightsMessage {
    ZelkApiLock api_lock;
    StatusLightsMessageType type;
    union {
        struct {
            uint8_t brightness;
            bool do_save;
        } as_set_brightness;
        struct {
            uint8_t* brightness;
        } as_get_brightness;
        struct {
            StatusLightsPreset preset;
            Color color;
        } as_run_preset;
        struct {
            uint8_t light_level;
        } as_light_sensor_update;
    };
};
static_assert(sizeof(void*) != 4 || sizeof(StatusLightsMessage) == 16, "16-byte messages on the device");

}  // namespace

struct StatusLights {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* message_queue;
    IntercomChannel* intercom_ch;
    // Kept up to date under a fixed brightness too, so that a switch to automatic can use it at
    // once.
    uint8_t light_level;
    uint8_t brightness;
    ZelkPubSubSubscription* light_sensor_subscription;
};

namespace {

// Waits for as long as the link takes, which stops the whole loop; messages meanwhile pile up in
// the queue. A short write halts the device, as only part of a command would have gone out.
void status_lights_send_command(StatusLights* lights, const StatusLightsCommand& command) {
    size_t sent = intercom_tx(lights->intercom_ch, command.data(), command.size(), ZelkWaitForever);
    if(sent != command.size()) zelk_crash("Failed to send data");
}

// The command takes a fraction: 45 becomes about 0.45, and 100 about 1.
void send_brightness(StatusLights* lights, uint8_t percent) {
    status_lights_send_command(lights, status_lights_command_set_brightness((float)percent * 0.01f));
}

// The new value applies even if saving it fails. Automatic has to be turned into a percentage
// first, as 255 would go out as 2.55: with a light level of 4, 4 * 85 / 10 + 5 = 39 is sent, while
// a fixed 40 is sent as it is.
void status_lights_do_set_brightness(StatusLights* lights, const StatusLightsMessage& m) {
    lights->brightness = m.as_set_brightness.brightness;
    if(m.as_set_brightness.do_save && !brightness_setting_write(kConfigPath, lights->brightness)) {
        ZELK_LOG_E(kTag, "Failed to save brightness");
    }
    uint8_t percent = lights->brightness == BRIGHTNESS_SETTING_AUTO
                          ? status_lights_light_sensor_level_to_brightness(lights->light_level)
                          : lights->brightness;
    send_brightness(lights, percent);
}

void status_lights_do_get_brightness(StatusLights* lights, const StatusLightsMessage& m) {
    zelk_check(m.as_get_brightness.brightness);
    *m.as_get_brightness.brightness = lights->brightness;
}

void status_lights_do_run_preset(StatusLights* lights, const StatusLightsMessage& m) {
    status_lights_send_command(lights, status_lights_command_run_preset(m.as_run_preset.preset, m.as_run_preset.color));
}

void status_lights_on_light_sensor_event(StatusLights* lights, const StatusLightsMessage& m) {
    lights->light_level = m.as_light_sensor_update.light_level;
    if(lights->brightness == BRIGHTNESS_SETTING_AUTO) {
        send_brightness(lights, status_lights_light_sensor_level_to_brightness(lights->light_level));
    }
}

typedef void (*StatusLightsHandler)(StatusLights*, const StatusLightsMessage&);
constexpr StatusLightsHandler message_handlers[] = {
    status_lights_do_set_brightness,
    status_lights_do_get_brightness,
    status_lights_do_run_preset,
    status_lights_on_light_sensor_event,
};

void status_lights_message_callback(void* object, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    zelk_check(object == lights->message_queue);
    StatusLightsMessage m;
    // Nothing else reads this queue, so the message that woke the loop is still there and the wait
    // ends at once. One message is taken per call.
    zelk_check(zelk_message_queue_get(lights->message_queue, &m, ZelkWaitForever) == ZelkStatusOk);
    // Guards the table: type 4 would index past the four handlers.
    zelk_check(m.type < sizeof(message_handlers) / sizeof(message_handlers[0]));
    message_handlers[m.type](lights, m);
    zelk_api_lock_unlock(m.api_lock);
}

// The public calls do not wait: with the queue full (the link stalled and
// eight commands behind) the command is dropped and said so, rather than
// halting the caller's thread or the device.
void put(StatusLights* lights, const StatusLightsMessage& m, uint32_t timeout) {
    zelk_check(lights);
    if(zelk_message_queue_put(lights->message_queue, &m, timeout) != ZelkStatusOk) {
        ZELK_LOG_W(kTag, "Queue full, command %u dropped", (unsigned)m.type);
    }
}

void status_lights_light_sensor_event(const void* message, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    const auto* event = static_cast<const LightSensorEvent*>(message);
    zelk_check(lights && event);
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    StatusLightsMessage m{};
    m.type = StatusLightsMessageTypeLightSensorUpdate;
    m.as_light_sensor_update.light_level = event->light_level;
    // Waits for room, unlike the public calls, so that a full queue loses no light level; a
    // stalled link can therefore hold up the thread that publishes the event.
    put(lights, m, ZelkWaitForever);
}

StatusLights* status_lights_alloc() {
    auto* lights = new(malloc(sizeof(StatusLights))) StatusLights();
    lights->brightness = BRIGHTNESS_SETTING_AUTO;
    lights->light_level = 0;
    lights->event_loop = zelk_event_loop_alloc();
    lights->message_queue = zelk_message_queue_alloc(kQueueLength, sizeof(StatusLightsMessage));
    zelk_event_loop_subscribe_message_queue(lights->event_loop, lights->message_queue, ZelkEventLoopEventIn,
                                            status_lights_message_callback, lights);
    auto* intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    lights->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdStatusLights, nullptr, nullptr);
    auto* hub = static_cast<ZelkPubSub*>(zelk_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    // The queue has to exist by now, as an event may arrive on the publisher's thread before this
    // function returns; its message waits there until the loop runs.
    lights->light_sensor_subscription = zelk_pubsub_subscribe(hub, status_lights_light_sensor_event, lights);
    // A stored value the service does not take (a hand-edited 101) reads as
    // automatic, so that a bad file cannot halt the device at every boot.
    int32_t stored = brightness_setting_read(kConfigPath);
    // Goes through the queue like any later call, so the LEDs get the setting once the loop runs.
    // The call sets do_save, so the value is also written back at each start.
    status_lights_set_brightness(lights, (uint8_t)stored);
    zelk_record_create(RECORD_STATUS_LIGHTS, lights);
    return lights;
}

}  // namespace

int32_t status_lights_srv(void* context) {
    (void)context;
    StatusLights* lights = status_lights_alloc();
    for(;;) zelk_event_loop_run(lights->event_loop);
    return 0;
}

void status_lights_run_preset(StatusLights* lights, StatusLightsPreset preset, Color color) {
    // Checked here so that a bad value halts in the thread that passed it, not later in the
    // service.
    zelk_check(preset <= StatusLightsPresetBlink);
    StatusLightsMessage m{};
    m.type = StatusLightsMessageTypeSetRunPreset;
    m.as_run_preset.preset = preset;
    m.as_run_preset.color = color;
    put(lights, m, 0);
}

void status_lights_set_brightness(StatusLights* lights, uint8_t brightness) {
    zelk_check(brightness_setting_valid(brightness));
    StatusLightsMessage m{};
    m.type = StatusLightsMessageTypeSetBrightness;
    m.as_set_brightness.brightness = brightness;
    m.as_set_brightness.do_save = true;
    put(lights, m, 0);
}
