// The service thread: requests from the queue, the timer of the next
// synchronisation and the workers' reports.
#include "sntp_i.h"

#include <zelk_hal_rtc.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>

#define TAG "SntpSvc"

namespace {

constexpr uint32_t kMessageQueueLength = 4;
constexpr uint32_t kTicksPerSecond = 1000;

// The largest interval the checks let through, 172800 seconds, makes 172,800,000 ticks at 1000 per
// second, well within 32 bits.
void plan_next(Sntp* sntp, int seconds) {
    zelk_event_loop_timer_start(sntp->timer, (uint32_t)seconds * sntp->ticks_per_second);
}

// Runs on the worker thread, so it only raises an event and leaves the record alone. State,
// settings and the ongoing flag are then changed by the service thread alone and need no mutex.
void on_time_update_done(Sntp* sntp, bool is_success) {
    zelk_event_loop_set_custom_event(sntp->event_loop,
                                     is_success ? SntpCustomEventUpdateSuccess : SntpCustomEventUpdateFailure);
}

// The timer's expiry, and what an enabling set of the settings runs at once.
void start_time_update(void* context) {
    auto* sntp = static_cast<Sntp*>(context);
    // A timer expiry or a settings change during a running synchronisation starts no second
    // worker. Nothing is lost from the schedule, because on_custom_event plans the next one when
    // the running worker ends.
    if(sntp->is_time_update_ongoing) return;
    sntp->is_time_update_ongoing = true;
    sntp_time_update_run(sntp, on_time_update_done);
}

void on_custom_event(uint32_t events, void* context) {
    auto* sntp = static_cast<Sntp*>(context);
    const bool success = events & SntpCustomEventUpdateSuccess;
    if(!success && !(events & SntpCustomEventUpdateFailure)) return;
    if(success) {
        ZELK_LOG_D(TAG, "SNTP time update successful");
        sntp->state = SntpStateInSync;
    } else {
        ZELK_LOG_E(TAG, "SNTP time update failed");
        sntp->state = SntpStateRetry;
    }
    // Cleared before the enabled test: if synchronisation was disabled while the worker ran, a
    // flag left set would block every start after it is enabled again.
    sntp->is_time_update_ongoing = false;
    if(!sntp->settings.is_enabled) return;
    // With the default settings the next attempt comes 10800 seconds after a success, but 600
    // after a failure.
    plan_next(sntp, success ? sntp->settings.background_sync_interval : sntp->settings.retry_sync_interval);
}

// Requests ------------------------------------------------------------------------

bool handle_get_settings(Sntp* sntp, SntpMessage* message) {
    *message->settings = sntp->settings;
    return true;
}

bool handle_set_settings(Sntp* sntp, SntpMessage* message) {
    // The file comes first, so a refused value or a failed write leaves the current settings and
    // the timer as they were. The pointer leads to the caller's own structure, which stays valid
    // while the caller waits in send.
    if(!sntp_settings_store(message->new_settings)) return false;
    sntp->settings = *message->new_settings;
    if(sntp->settings.is_enabled) {
        start_time_update(sntp);
    } else {
        // This cancels only the planned synchronisation. A worker already running finishes, and
        // on_custom_event then plans no further one.
        zelk_event_loop_timer_stop(sntp->timer);
    }
    return true;
}

// The offset is in minutes and the clock in seconds: 240 adds 14400. Signed 64-bit operands keep
// western offsets right, so -210 takes off 12600.
bool handle_get_local_timestamp(Sntp* sntp, SntpMessage* message) {
    *message->timestamp = (int64_t)zelk_hal_rtc_get_timestamp() + (int64_t)sntp->settings.timezone_offset * 60;
    return true;
}

// Here a minute counts 60000, so an offset of 240 adds 14,400,000 milliseconds.
bool handle_get_local_timestamp_ms(Sntp* sntp, SntpMessage* message) {
    *message->timestamp = (int64_t)zelk_hal_rtc_get_timestamp_ms() + (int64_t)sntp->settings.timezone_offset * 60000;
    return true;
}

// Indexed by SntpMessageType.
constexpr bool (*kHandlers[])(Sntp*, SntpMessage*) = {
    handle_get_settings,
    handle_set_settings,
    handle_get_local_timestamp,
    handle_get_local_timestamp_ms,
};

void on_message(void*, void* context) {
    auto* sntp = static_cast<Sntp*>(context);
    SntpMessage message;
    // A timeout of 0 keeps the event loop from blocking here if the queue turns out to be empty.
    if(zelk_message_queue_get(sntp->message_queue, &message, 0) != ZelkStatusOk) return;
    // The type indexes the handler table directly, so a new message type needs its handler at the
    // same position as its enum value.
    zelk_check((size_t)message.type < sizeof(kHandlers) / sizeof(kHandlers[0]));
    const bool result = kHandlers[message.type](sntp, &message);
    // The result must be written before the unlock: once released, the caller may leave send, and
    // the variable behind this pointer is gone.
    if(message.is_success) *message.is_success = result;
    zelk_api_lock_unlock(message.lock);
}

}  // namespace

Sntp* sntp_alloc(uint32_t ticks_per_second) {
    // Zeroed memory means that no synchronisation counts as ongoing at the start.
    auto* sntp = static_cast<Sntp*>(calloc(1, sizeof(Sntp)));
    sntp->ticks_per_second = ticks_per_second;
    sntp->state = SntpStateBoot;
    sntp->event_loop = zelk_event_loop_alloc();
    sntp->message_queue = zelk_message_queue_alloc(kMessageQueueLength, sizeof(SntpMessage));
    zelk_event_loop_subscribe_message_queue(sntp->event_loop, sntp->message_queue, ZelkEventLoopEventIn, on_message,
                                            sntp);
    sntp->timer = zelk_event_loop_timer_alloc(sntp->event_loop, start_time_update, ZelkEventLoopTimerTypeOnce, sntp);
    zelk_event_loop_set_custom_event_callback(sntp->event_loop, on_custom_event, sntp);
    sntp_settings_load(&sntp->settings);
    // Must follow the load, which supplies both values. The default delay of 300 seconds becomes
    // 300,000 ticks on the device.
    if(sntp->settings.is_enabled) plan_next(sntp, sntp->settings.boot_delay);
    return sntp;
}

void sntp_free(Sntp* sntp) {
    // A running worker still holds this pointer and will report to the event loop, so neither may
    // be freed under it.
    zelk_check(!sntp->is_time_update_ongoing);
    // The timer and the queue subscription belong to the event loop and go before it; the queue is
    // freed once nothing listens to it.
    zelk_event_loop_timer_free(sntp->timer);
    zelk_event_loop_unsubscribe(sntp->event_loop, sntp->message_queue);
    zelk_event_loop_free(sntp->event_loop);
    zelk_message_queue_free(sntp->message_queue);
    free(sntp);
}

int32_t sntp_srv(void* context) {
    (void)context;
    ZELK_LOG_I(TAG, "Service starting...");
    Sntp* sntp = sntp_alloc(kTicksPerSecond);
    // Published only after sntp_alloc has finished, so whoever opens the record finds the settings
    // loaded and the queue ready.
    zelk_record_create(RECORD_SNTP, sntp);
    for(;;) zelk_event_loop_run(sntp->event_loop);
    return 0;
}
