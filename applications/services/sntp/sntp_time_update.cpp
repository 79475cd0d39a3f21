// One synchronisation: the worker thread "SntpTimeUpdate" with its own
// network manager asks the server once and sets the clock from the answer.
#include "sntp_i.h"

#include <mongoose_glue.h>
#include <network.h>
#include <zelk_hal_rtc.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstdlib>

// Runs one clock synchronisation per call, on a thread that nobody joins. One heap record is the
// context of the thread body, the connection's event handler and the thread's state callback,
// which frees it at the end. The handler writes the outcome there, and the poll loop runs until
// the record says the connection is closed. The caller's callback then gets a plain success flag.
// Setting the clock needs none of this state and also works when called on its own.
#define TAG "SntpTimeUpdate"

namespace {

constexpr uint32_t kStackSize = 2048;
constexpr int kPollMs = 1000;
// Checked only between polls, so the limit can be overrun by about one poll: 30 to 31 s.
constexpr uint32_t kTimeoutMs = 30000;

struct TimeUpdate {
    Sntp* sntp;
    SntpTimeUpdateCallback callback;
    // The first outcome stays: each later writer checks for None before it stores its own.
    TimeUpdateStatus result;
    bool answered;  // a datagram came back, good or not
    bool closed;
};

void on_event(struct mg_connection* connection, int event, void* event_data) {
    auto* update = static_cast<TimeUpdate*>(connection->fn_data);
    switch(event) {
    case MG_EV_SNTP_TIME:
        // A second answer, or one arriving after the timeout, must not set the clock again.
        if(update->result != SntpTimeUpdateStatusNone) break;
        update->result = sntp_time_update_set_rtc(*static_cast<int64_t*>(event_data)) ? SntpTimeUpdateStatusOk
                                                                                      : SntpTimeUpdateStatusError;
        break;
    case MG_EV_READ: update->answered = true; break;
    case MG_EV_ERROR:
        ZELK_LOG_E(TAG, "SNTP error: %s", static_cast<const char*>(event_data));
        if(update->result == SntpTimeUpdateStatusNone) update->result = SntpTimeUpdateStatusError;
        break;
    case MG_EV_CLOSE: update->closed = true; break;
    default: break;
    }
}

// The library gives up on a server that stays silent by closing the
// connection after a few seconds, and drops an answer it cannot read; say
// which of the two ended the wait.
void explain_close_without_result(TimeUpdate* update) {
    // A result from the handler or the loop's own timeout has already been logged.
    if(update->result != SntpTimeUpdateStatusNone) return;
    if(update->answered) {
        ZELK_LOG_E(TAG, "SNTP error: %s", "invalid answer");
        update->result = SntpTimeUpdateStatusError;
    } else {
        ZELK_LOG_W(TAG, "SNTP time update timeout");
        update->result = SntpTimeUpdateStatusTimeout;
    }
}

void synchronise(TimeUpdate* update) {
    SntpSettings settings;
    sntp_get_settings(update->sntp, &settings);
    auto* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    auto* manager = static_cast<struct mg_mgr*>(malloc(sizeof(struct mg_mgr)));
    mg_mgr_init(manager);

    struct mg_connection* connection = mg_sntp_connect(manager, settings.server_address, on_event, update);
    if(!connection) {
        ZELK_LOG_E(TAG, "SNTP error: %s", "cannot open a connection");
        update->result = SntpTimeUpdateStatusError;
        // Without a connection no close event will come, so this keeps the loop from starting and
        // using the null pointer.
        update->closed = true;
    }
    const uint32_t start = zelk_get_tick();
    bool timed_out = false;
    while(!update->closed) {
        mg_mgr_poll(manager, kPollMs);
        // Once closed, the connection may be freed, so it must not be touched. The unsigned
        // difference survives a tick wrap: from 0xFFFFFFF0 to 0x10 is 32 ticks.
        if(!timed_out && !update->closed && zelk_get_tick() - start >= zelk_ms_to_ticks(kTimeoutMs)) {
            ZELK_LOG_W(TAG, "SNTP time update timeout");
            // This only marks the connection; a later poll closes it and raises the event that
            // ends the loop.
            connection->is_closing = 1;
            if(update->result == SntpTimeUpdateStatusNone) update->result = SntpTimeUpdateStatusTimeout;
            timed_out = true;
        }
    }
    explain_close_without_result(update);

    // Teardown reverses the setup, so the manager goes while the thread still has its network
    // state.
    mg_mgr_free(manager);
    free(manager);
    network_deinit_current_thread(network);
    zelk_record_close(RECORD_NETWORK);
}

int32_t worker(void* context) {
    auto* update = static_cast<TimeUpdate*>(context);
    ZELK_LOG_D(TAG, "Thread started");
    synchronise(update);
    ZELK_LOG_D(TAG, "Stopping thread...");
    const bool is_success = update->result == SntpTimeUpdateStatusOk;
    // Runs on the worker itself, before the thread stops; an error and a timeout both arrive as
    // false.
    update->callback(update->sntp, is_success);
    return 0;
}

void on_state(ZelkThread* thread, ZelkThreadState state, void* context) {
    if(state != ZelkThreadStateStopped) return;
    // By the stopped state the worker has returned, so nothing reads the record any more.
    free(context);
    zelk_thread_free(thread);
    ZELK_LOG_D(TAG, "Thread stopped");
}

}  // namespace

// Returns without waiting for the result, so `sntp` must outlive the worker.
void sntp_time_update_run(Sntp* sntp, SntpTimeUpdateCallback callback) {
    zelk_check(sntp);
    zelk_check(callback);
    ZELK_LOG_D(TAG, "Starting thread...");
    auto* update = static_cast<TimeUpdate*>(calloc(1, sizeof(TimeUpdate)));
    update->sntp = sntp;
    update->callback = callback;
    ZelkThread* thread = zelk_thread_alloc_ex("SntpTimeUpdate", kStackSize, worker, update);
    // Set before the start, or a quick worker could stop with nothing to release it.
    zelk_thread_set_state_callback(thread, on_state);
    zelk_thread_set_state_context(thread, update);
    zelk_thread_start(thread);
}

bool sntp_time_update_set_rtc(int64_t utc_ms) {
    DateTime exact = {};
    if(utc_ms >= 0) datetime_timestamp_ms_to_datetime((time_t)utc_ms, &exact);
    if(utc_ms < 0 || !datetime_validate_datetime(&exact)) {
        // An answer the clock cannot hold would be stored as another date.
        ZELK_LOG_E(TAG, "SNTP error: %s", "time out of the clock's range");
        return false;
    }
    // Read before the clock is set, or the old time would be lost.
    const int64_t before = (int64_t)zelk_hal_rtc_get_timestamp_ms();
    zelk_hal_rtc_set_datetime(&exact);
    ZELK_LOG_I(TAG, "Exact UTC time: %04hu-%02hhu-%02hhu %02hhu:%02hhu:%02hhu.%03hu", exact.year, exact.month,
               exact.day, exact.hour, exact.minute, exact.second, exact.millis);
    const int64_t moved = utc_ms - before;
    // The sign is printed apart because division drops it below a second: -500 ms gives 0 and 500,
    // logged as "-0.500".
    const unsigned long long magnitude = moved < 0 ? (unsigned long long)(-moved) : (unsigned long long)moved;
    ZELK_LOG_I(TAG, "RTC time adjusted by %c%llu.%03llu seconds", moved < 0 ? '-' : '+', magnitude / 1000,
               magnitude % 1000);
    return true;
}
