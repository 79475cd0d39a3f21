/*
 * Turns calls from other threads into typed requests for the timer's service thread. Each public
 * function packs its argument into the message union, as a pointer to the caller's record or as a
 * plain value, and hands it to one shared send helper. That helper queues the message and sleeps
 * on a lock carried inside it. No timer state is read or changed here, so the calls share only the
 * instance's queue.
 */
#include "kivo_timer_api.h"
#include "kivo_timer_i.h"

#include <zelk/core/check.h>

namespace {

void kivo_timer_send_message(KivoTimer* instance, KivoTimerMessageType type, KivoTimerMessageData data) {
    zelk_check(instance);
    // The lock must exist before the put, because the message carries it to the service thread,
    // which may handle the request before the put returns.
    KivoTimerMessage message = {type, data, zelk_api_lock_alloc()};
    zelk_check(zelk_message_queue_put(instance->message_queue, &message, ZelkWaitForever) == ZelkStatusOk);
    // Blocking here keeps pointers in data valid, even those to a caller's stack variable.
    zelk_api_lock_wait_and_free(message.lock);
}

// For requests without an argument; setting one member avoids copying an indeterminate union.
KivoTimerMessageData no_data() {
    KivoTimerMessageData data;
    data.config = nullptr;
    return data;
}

}  // namespace

void kivo_timer_start(KivoTimer* instance) { kivo_timer_send_message(instance, KivoTimerMessageTypeStart, no_data()); }

void kivo_timer_stop(KivoTimer* instance) { kivo_timer_send_message(instance, KivoTimerMessageTypeStop, no_data()); }

void kivo_timer_get_config(KivoTimer* instance, KivoTimerConfig* config) {
    zelk_check(config);
    KivoTimerMessageData data;
    data.config = config;
    kivo_timer_send_message(instance, KivoTimerMessageTypeGetConfig, data);
}

void kivo_timer_set_config(KivoTimer* instance, const KivoTimerConfig* config) {
    zelk_check(config);
    KivoTimerMessageData data;
    data.config_c = config;
    kivo_timer_send_message(instance, KivoTimerMessageTypeSetConfig, data);
}

KivoTimerState kivo_timer_get_state(KivoTimer* instance) {
    KivoTimerState state = KivoTimerStateIdle;
    KivoTimerMessageData data;
    // The service writes through this pointer into the local, which outlives the request because
    // the send blocks.
    data.state = &state;
    kivo_timer_send_message(instance, KivoTimerMessageTypeGetState, data);
    return state;
}

void kivo_timer_get_time(KivoTimer* instance, KivoTimerTime* time) {
    zelk_check(time);
    KivoTimerMessageData data;
    data.time = time;
    kivo_timer_send_message(instance, KivoTimerMessageTypeGetTime, data);
}

void kivo_timer_get_cycles(KivoTimer* instance, KivoTimerCycles* cycles) {
    zelk_check(cycles);
    KivoTimerMessageData data;
    data.cycles = cycles;
    kivo_timer_send_message(instance, KivoTimerMessageTypeGetCycles, data);
}

void kivo_timer_add_time(KivoTimer* instance, int32_t time_mn) {
    KivoTimerMessageData data;
    // Travels by value; a negative count passes through unchanged, with no range check here.
    data.add_time_mn = time_mn;
    kivo_timer_send_message(instance, KivoTimerMessageTypeAddTime, data);
}

void kivo_timer_toggle(KivoTimer* instance) {
    kivo_timer_send_message(instance, KivoTimerMessageTypeToggle, no_data());
}

void kivo_timer_skip(KivoTimer* instance) { kivo_timer_send_message(instance, KivoTimerMessageTypeSkip, no_data()); }

void kivo_timer_get_snapshot(KivoTimer* instance, KivoTimerSnapshot* snapshot) {
    zelk_check(snapshot);
    KivoTimerMessageData data;
    data.snapshot = snapshot;
    kivo_timer_send_message(instance, KivoTimerMessageTypeGetSnapshot, data);
}

void kivo_timer_set_snapshot(KivoTimer* instance, const KivoTimerSnapshot* snapshot) {
    zelk_check(snapshot);
    KivoTimerMessageData data;
    data.snapshot_c = snapshot;
    kivo_timer_send_message(instance, KivoTimerMessageTypeSetSnapshot, data);
}

void kivo_timer_set_profile(KivoTimer* instance, KivoTimerProfileId profile_id) {
    // Checked before queuing, so a bad id such as 2 stops the calling thread, not the service.
    zelk_check(profile_id < KivoTimerProfileIdMax);
    KivoTimerMessageData data;
    data.profile_id = profile_id;
    kivo_timer_send_message(instance, KivoTimerMessageTypeSetProfile, data);
}
