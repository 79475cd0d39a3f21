// The calls other threads make: each builds a message, queues it without
// time limit and, when it waits, blocks on its own event flag.
#include "power_i.h"

#include <zelk/core/check.h>

namespace {

// Gives other threads a blocking way to reach state that belongs to the power thread. Apart from
// the pubsub getter, which just reads a pointer, a call puts a value or a pointer to a variable
// into the message union and passes it to send, which returns once the power thread has handled
// it. That wait is what keeps pointers to locals and parameters valid while the power thread uses
// them.
constexpr uint32_t kMaxChargeCurrentMa = 1500;

// The lock has to be in the message before it is queued, because the power thread signals through
// it. Waiting also frees the lock, so callers have nothing to release.
void send(Power* power, PowerMessage& message) {
    zelk_check(power);
    message.lock = zelk_api_lock_alloc();
    zelk_check(zelk_message_queue_put(power->message_queue, &message, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(message.lock);
}

PowerMessage message_of(PowerMessageType type) {
    PowerMessage m{};
    m.type = type;
    return m;
}

bool ask_flag(Power* power, PowerMessageType type) {
    bool value = false;
    PowerMessage m = message_of(type);
    m.param_bool = &value;
    send(power, m);
    return value;
}

}  // namespace

ZelkPubSub* power_get_pubsub(Power* power) {
    zelk_check(power);
    return power->event_pubsub;
}

bool power_off(Power* power) {
    if(power_is_usb_connected(power)) return false;
    // Waits for the charger's answer: once ship mode is in, nothing returns;
    // a charger that refused it is reported.
    bool done = false;
    PowerMessage m = message_of(PowerMessageTypeOff);
    m.param_bool = &done;
    send(power, m);
    return done;
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage m = message_of(PowerMessageTypeReboot);
    m.reboot_mode = mode;
    send(power, m);
}

bool power_is_usb_connected(Power* power) { return ask_flag(power, PowerMessageTypeIsUsbConnected); }

bool power_is_battery_ready(Power* power) { return ask_flag(power, PowerMessageTypeIsBatteryReady); }

void power_charge_enable(Power* power, bool enable) {
    PowerMessage m = message_of(PowerMessageTypeChargeEnable);
    m.param_bool = &enable;
    send(power, m);
}

void power_set_charge_current(Power* power, uint32_t milliamps) {
    // Checked before the cast, so the signed value handed on lies in 0..1500; 1501 halts the
    // device.
    zelk_check(milliamps <= kMaxChargeCurrentMa);
    int32_t value = (int32_t)milliamps;
    PowerMessage m = message_of(PowerMessageTypeSetChargeCurrent);
    m.param_int = &value;
    send(power, m);
}

void power_get_info(Power* power, PowerInfo* out) {
    zelk_check(out);
    PowerMessage m = message_of(PowerMessageTypeGetInfo);
    m.power_info = out;
    send(power, m);
}

void power_get_pd_info(Power* power, PowerPdInfo* out) {
    zelk_check(out);
    PowerMessage m = message_of(PowerMessageTypePdGetInfo);
    m.pd_info = out;
    send(power, m);
}

void power_set_pd_mode(Power* power, uint32_t millivolts) {
    PowerMessage m = message_of(PowerMessageTypePdRequest);
    m.pd_mode = {millivolts, 0};
    send(power, m);
}
