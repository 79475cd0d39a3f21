/*
 * Counts work and rest intervals on one event loop. Requests arrive through a one-slot message
 * queue and are dispatched through a handler table; a periodic poll turns clock differences into
 * whole seconds and moves the state machine on. Handlers and timer callbacks run on that loop, so
 * they share the instance without a lock, and results go out as pubsub events. User actions also
 * store a snapshot that is published after a debounce delay, and a snapshot handed in is applied
 * only when it is newer than the last such action.
 */
#include "kivo_timer_i.h"
#include "kivo_timer_settings.h"
#include "kivo_timer_snapshot.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <array>
#include <atomic>
#include <cstring>

#define TAG "KivoTimer"

namespace {

constexpr const char* kRecordName = RECORD_KIVO_TIMER;
constexpr const char* kAppRecordName = "kivo_app";
constexpr const char* kDesktopRecordName = "desktop";
constexpr const char* kNilCardId = "00000000-0000-0000-0000-000000000000";

// Added time: the remaining time stays within 5 minutes and 24 hours.
constexpr int64_t kAddTimeMinRemainS = 300;
constexpr int64_t kAddTimeMaxRemainS = 86400;
// Infinite turned Simple by added time: a 5-minute timer.
constexpr uint32_t kInfiniteToSimpleS = 300;

constexpr std::array<const char*, KivoTimerStateMax> kStateNames = {"Idle", "Work", "Rest"};
constexpr std::array<const char*, KivoTimerModeMax> kModeNames = {"Off", "Simple", "Interval"};

KivoTimerClock s_clock = nullptr;
void* s_clock_context = nullptr;
// Installed once at start-up on another thread than the service's.
std::atomic<const KivoTimerAppLink*> s_app_link{nullptr};

// Events --------------------------------------------------------------------

void publish(KivoTimer* instance, KivoTimerEvent& event) { zelk_pubsub_publish(instance->event_pubsub, &event); }

KivoTimerEvent make_event(KivoTimerEventType type) {
    KivoTimerEvent event;
    // Clears the fields that this event type does not use, so subscribers do not read stack
    // leftovers.
    memset(&event, 0, sizeof(event));
    event.type = type;
    return event;
}

void publish_tick(KivoTimer* instance) {
    KivoTimerEvent event = make_event(KivoTimerEventTypeTick);
    event.time = instance->time;
    publish(instance, event);
}

void publish_mode_changed(KivoTimer* instance) {
    ZELK_LOG_D(TAG, "Mode changed: %s", kivo_timer_get_mode_name(instance->mode));
    KivoTimerEvent event = make_event(KivoTimerEventTypeModeChanged);
    event.mode = instance->mode;
    publish(instance, event);
}

void publish_state_changed(KivoTimer* instance) {
    ZELK_LOG_D(TAG, "State changed: %s", kivo_timer_get_state_name(instance->state));
    KivoTimerEvent event = make_event(KivoTimerEventTypeStateChanged);
    event.state = instance->state;
    publish(instance, event);
}

void publish_interval_ended(KivoTimer* instance, bool force) {
    ZELK_LOG_D(TAG, "Interval ended: %s", kivo_timer_get_state_name(instance->state));
    KivoTimerEvent event = make_event(KivoTimerEventTypeIntervalEnded);
    event.is_force_ended = force;
    publish(instance, event);
}

void publish_timer_paused(KivoTimer* instance) {
    ZELK_LOG_D(TAG, "Paused: %s", kivo_timer_get_state_name(instance->state));
    KivoTimerEvent event = make_event(KivoTimerEventTypeTimerPaused);
    // Derived from timer_running, so callers change the clock first and publish after.
    event.timer_paused.is_paused = !instance->timer_running;
    publish(instance, event);
}

// Clock start and stop --------------------------------------------------------

void kivo_timer_start_timer(KivoTimer* instance) {
    // Infinite mode never ticks, so it costs no wake-ups.
    if(instance->mode != KivoTimerModeInfinite) {
        zelk_event_loop_timer_start(instance->poll_timer, KIVO_TIMER_POLL_PERIOD_MS);
    }
    // Counting restarts from this moment, which keeps the time spent paused out of the next
    // update. The fraction of a second under way is given up when the clock was already running.
    instance->prev_tick_timestamp_ms = kivo_timer_clock_now_ms();
    instance->timer_running = true;
}

void kivo_timer_stop_timer(KivoTimer* instance) {
    zelk_event_loop_timer_stop(instance->poll_timer);
    instance->timer_running = false;
}

// Interval arithmetic -------------------------------------------------------

uint32_t kivo_timer_calc_increment(const KivoTimer* instance) {
    // Demo mode shortens a run by taking bigger bites per counted second: from 300 it goes to 240,
    // 180, 120, 60, 30, 15, 10, 5 and then one by one to 0, which is 13 steps. A bite above 1 is
    // smaller than what remains, so it cannot jump past 0.
    if(!instance->config.enable_demo_mode) return 1;
    uint32_t remain = instance->time.remain_s;
    if(remain > 60) return 60;
    if(remain > 30) return 30;
    if(remain > 15) return 15;
    if(remain > 5) return 5;
    return 1;
}

// Gives the index of the interval that would come next, not the current one. A start from Idle and
// the modes without cycles get 0.
uint32_t kivo_timer_calc_interval_index(const KivoTimer* instance) {
    if(instance->state != KivoTimerStateIdle && instance->mode == KivoTimerModeInterval) {
        return instance->current_interval_index + 1;
    }
    return 0;
}

KivoTimerState kivo_timer_calc_state(const KivoTimer* instance, uint32_t new_index) {
    switch(instance->state) {
    case KivoTimerStateIdle:
    case KivoTimerStateRest: return KivoTimerStateWork;
    case KivoTimerStateWork: {
        // An Interval run is cycle_count work intervals with one rest fewer:
        // indices 0 .. 2 x cycle_count - 2. Compared as index + 1 below
        // 2 x cycle_count in 64 bits, so that a cycle count of 0 ends the run
        // instead of wrapping into a run that never ends.
        uint64_t limit = 2ull * instance->config.cycle_count;
        // With cycle_count 4 the limit is 8: work runs at indices 0, 2, 4 and 6, and when the work
        // at 6 ends the new index 7 fails 8 < 8, so the run ends after three rests.
        if(instance->mode == KivoTimerModeInterval && uint64_t(new_index) + 1 < limit) return KivoTimerStateRest;
        return KivoTimerStateIdle;
    }
    default: zelk_crash("Invalid KivoTimerState value");
    }
}

// Reads the state and mode as already switched, so kivo_timer_next_state() calls it after storing
// the new state. Infinite mode gets time_mn as well, but its clock does not count it down.
uint32_t kivo_timer_calc_remaining_time(const KivoTimer* instance) {
    const KivoTimerConfig& config = instance->config;
    if(instance->state == KivoTimerStateRest) return 60 * config.rest_time_mn;
    if(instance->mode == KivoTimerModeInterval) return 60 * config.work_time_mn;
    return 60 * config.time_mn;
}

// Ends the current interval and enters the following one, or Idle. `force` is true for Start, Skip
// and the inner steps of a catch-up; it starts the next interval even when autostart is off, and
// goes out as is_force_ended.
void kivo_timer_next_state(KivoTimer* instance, bool force) {
    ZELK_LOG_I(TAG, "Current state: %s", kivo_timer_get_state_name(instance->state));
    // Both values are computed from the old state before either is stored; the index would come
    // out differently once the state has changed.
    uint32_t new_index = kivo_timer_calc_interval_index(instance);
    KivoTimerState new_state = kivo_timer_calc_state(instance, new_index);
    instance->current_interval_index = new_index;
    instance->state = new_state;

    if(new_state == KivoTimerStateIdle) {
        kivo_timer_stop_timer(instance);
        publish_state_changed(instance);
        publish_interval_ended(instance, force);
        return;
    }

    instance->time.elapsed_s = 0;
    instance->time.remain_s = kivo_timer_calc_remaining_time(instance);
    if(instance->config.enable_autostart || force) {
        kivo_timer_start_timer(instance);
        publish_state_changed(instance);
        publish_tick(instance);
    } else {
        // The next interval waits, paused, for Start or Toggle.
        kivo_timer_stop_timer(instance);
        // Only the ended event goes out here; instance->state already names the interval that
        // waits.
        publish_interval_ended(instance, force);
    }
}

// Snapshots -------------------------------------------------------------------

void kivo_timer_fill_snapshot_common(const KivoTimer* instance, KivoTimerSnapshotCommon* common) {
    memcpy(common->card_id, kNilCardId, sizeof(common->card_id));
    common->is_paused = !instance->timer_running;
}

// Expresses the seconds kept by the service in the snapshot's milliseconds. In Idle only the
// timestamp and the type are written, so a reader has to look at the type before the rest.
void kivo_timer_make_snapshot(const KivoTimer* instance, KivoTimerSnapshot* snapshot) {
    snapshot->timestamp_ms = kivo_timer_clock_now_ms();
    if(instance->state == KivoTimerStateIdle) {
        snapshot->type = KivoTimerSnapshotTypeNotStarted;
        return;
    }
    const KivoTimerTime& time = instance->time;
    switch(instance->mode) {
    case KivoTimerModeInfinite:
        snapshot->type = KivoTimerSnapshotTypeInfinite;
        kivo_timer_fill_snapshot_common(instance, &snapshot->infinite.common);
        break;
    case KivoTimerModeSimple:
        snapshot->type = KivoTimerSnapshotTypeSimple;
        kivo_timer_fill_snapshot_common(instance, &snapshot->simple.common);
        snapshot->simple.time_left_ms = 1000 * time.remain_s;
        break;
    case KivoTimerModeInterval: {
        snapshot->type = KivoTimerSnapshotTypeInterval;
        KivoTimerSnapshotInterval& interval = snapshot->interval;
        kivo_timer_fill_snapshot_common(instance, &interval.common);
        interval.state.index = instance->current_interval_index;
        interval.state.time_left_ms = 1000 * time.remain_s;
        // The total follows from the running time rather than the configured length, so added time
        // is included: 900 s elapsed and 600 s left give 1500000 ms.
        interval.state.time_total_ms = 1000 * (time.elapsed_s + time.remain_s);
        interval.settings.work_time_ms = 60000 * instance->config.work_time_mn;
        interval.settings.rest_time_ms = 60000 * instance->config.rest_time_mn;
        interval.settings.cycles_count = instance->config.cycle_count;
        interval.settings.is_autostart_enabled = instance->config.enable_autostart;
        break;
    }
    default: zelk_crash("Invalid KivoTimerMode value");
    }
}

// Showing and closing the application; never waits for it. A switch the
// desktop cannot queue yet (its queue is full while it starts or stops an
// application) is asked again from the service's loop every
// kShowRetryMs, for at most kShowRetryLimitMs; meanwhile the service goes
// on counting and answering.
constexpr uint32_t kShowRetryMs = 20;
constexpr uint32_t kShowRetryLimitMs = 3000;

// Tries once to bring the timer on screen: directly when the application's record exists, else by
// asking the desktop to switch to it. The retry timer calls this again, so an application that has
// come up in the meantime is reached the direct way.
void kivo_timer_start_app(KivoTimer* instance) {
    zelk_event_loop_timer_stop(instance->show_retry_timer);
    const KivoTimerAppLink* link = s_app_link.load();
    if(link == nullptr) {
        ZELK_LOG_W(TAG, "No application link: timer not shown");
        return;
    }
    if(zelk_record_exists(kAppRecordName)) {
        void* app = zelk_record_open(kAppRecordName);
        link->show_timer(app);
        zelk_record_close(kAppRecordName);
        return;
    }
    void* desktop = zelk_record_open(kDesktopRecordName);
    bool queued = link->desktop_replace_current_app(desktop, "kivo", "timer");
    zelk_record_close(kDesktopRecordName);
    if(queued) return;
    // Retries are counted rather than timed: at 20 ms apiece the limit of 3000 is reached after
    // 150, so the request is given up when try 151 fails.
    if(instance->show_retries * kShowRetryMs >= kShowRetryLimitMs) {
        ZELK_LOG_W(TAG, "Desktop busy for %lu ms: timer not shown", (unsigned long)kShowRetryLimitMs);
        return;
    }
    instance->show_retries++;
    zelk_event_loop_timer_start(instance->show_retry_timer, kShowRetryMs);
}

// A new request to show, after the previous one's retries.
void kivo_timer_show_app(KivoTimer* instance) {
    instance->show_retries = 0;
    kivo_timer_start_app(instance);
}

void kivo_timer_exit_app(KivoTimer* instance) {
    // A show still waiting for the desktop is dropped with the timer.
    zelk_event_loop_timer_stop(instance->show_retry_timer);
    const KivoTimerAppLink* link = s_app_link.load();
    if(link == nullptr) {
        ZELK_LOG_W(TAG, "No application link: exit not requested");
        return;
    }
    if(!zelk_record_exists(kAppRecordName)) return;
    void* app = zelk_record_open(kAppRecordName);
    link->request_exit(app);
    zelk_record_close(kAppRecordName);
}

// Replaces the mode, state and time by those of a snapshot. The checks come before the clock is
// stopped, so a rejected snapshot leaves a running interval untouched.
void kivo_timer_apply_snapshot(KivoTimer* instance, const KivoTimerSnapshot* snapshot) {
    // Only the device's own last user action counts as the mark; applying a
    // snapshot does not move it.
    if(!(snapshot->timestamp_ms > instance->user_snapshot.timestamp_ms)) {
        ZELK_LOG_D(TAG, "Ignoring stale/own snapshot with timestamp %llu", (unsigned long long)snapshot->timestamp_ms);
        return;
    }
    if(!kivo_timer_snapshot_is_valid(snapshot)) {
        ZELK_LOG_W(TAG, "Ignoring invalid snapshot with timestamp %llu", (unsigned long long)snapshot->timestamp_ms);
        return;
    }

    kivo_timer_stop_timer(instance);
    bool is_paused = false;
    switch(snapshot->type) {
    case KivoTimerSnapshotTypeNotStarted:
        instance->state = KivoTimerStateIdle;
        kivo_timer_exit_app(instance);
        return;
    case KivoTimerSnapshotTypeInfinite:
        instance->mode = KivoTimerModeInfinite;
        instance->state = KivoTimerStateWork;
        is_paused = snapshot->infinite.common.is_paused;
        break;
    case KivoTimerSnapshotTypeSimple:
        instance->mode = KivoTimerModeSimple;
        instance->state = KivoTimerStateWork;
        instance->time.elapsed_s = 0;
        instance->time.remain_s = snapshot->simple.time_left_ms / 1000;
        is_paused = snapshot->simple.common.is_paused;
        break;
    case KivoTimerSnapshotTypeInterval: {
        const KivoTimerSnapshotInterval& interval = snapshot->interval;
        instance->mode = KivoTimerModeInterval;
        instance->current_interval_index = interval.state.index;
        // Indices alternate from work at 0, so odd ones are rests.
        instance->state = (interval.state.index % 2) ? KivoTimerStateRest : KivoTimerStateWork;
        // The inverse of kivo_timer_make_snapshot(): a total of 1500000 ms with 600000 ms left
        // gives 900 s elapsed and 600 s remaining. The division cuts off fractions.
        instance->time.elapsed_s = (interval.state.time_total_ms - interval.state.time_left_ms) / 1000;
        instance->time.remain_s = interval.state.time_left_ms / 1000;
        KivoTimerConfig& config = instance->config;
        // These replace the configuration in memory only; the settings file is written by the
        // set-config handler and after a failed load.
        config.cycle_count = interval.settings.cycles_count;
        config.work_time_mn = interval.settings.work_time_ms / 60000;
        config.rest_time_mn = interval.settings.rest_time_ms / 60000;
        config.enable_autostart = interval.settings.is_autostart_enabled;
        config.enable_intervals = true;
        is_paused = interval.common.is_paused;
        break;
    }
    default: zelk_crash("Invalid KivoTimerSnapshotType value");
    }

    // Kept in step because a later Start takes its mode from the configuration and would otherwise
    // switch away from the one just applied.
    instance->config.mode = instance->mode;
    // The start sets the reference to now, so it has to come before the assignment below. Outside
    // demo mode, a snapshot with 300 s left that was taken 90 s ago is then polled down to 210 s;
    // a timestamp ahead of the clock is pulled back to now by the first update.
    if(!is_paused) kivo_timer_start_timer(instance);
    // The next poll catches up the whole seconds since the snapshot was
    // taken; a paused one counts from its resume, which sets the reference.
    instance->prev_tick_timestamp_ms = snapshot->timestamp_ms;
    kivo_timer_show_app(instance);
    publish_mode_changed(instance);
    publish_state_changed(instance);
    publish_tick(instance);
    publish_timer_paused(instance);
}

// User interaction --------------------------------------------------------------

void kivo_timer_schedule_notify_user_interacted(KivoTimer* instance) {
    // The snapshot is taken at the action itself, not when the debounce timer fires, so it carries
    // the time of the action and at once becomes the mark for kivo_timer_apply_snapshot(). Further
    // actions within the delay overwrite it, and subscribers get the last one.
    kivo_timer_make_snapshot(instance, &instance->user_snapshot);
    zelk_event_loop_timer_start(instance->debounce_timer, KIVO_TIMER_DEBOUNCE_MS);
}

void kivo_timer_notify_user_interacted(KivoTimer* instance) {
    ZELK_LOG_D(TAG, "User interacted: %s", kivo_timer_get_state_name(instance->state));
    KivoTimerEvent event = make_event(KivoTimerEventTypeUserInteracted);
    event.user_interacted.snapshot = instance->user_snapshot;
    publish(instance, event);
}

void kivo_timer_infinite_to_simple(KivoTimer* instance) {
    instance->mode = KivoTimerModeSimple;
    instance->time.remain_s = kInfiniteToSimpleS;
    instance->time.elapsed_s = 0;
    // Needs the new mode in place: under Infinite the start would leave the poll timer off.
    kivo_timer_start_timer(instance);
    publish_mode_changed(instance);
    publish_state_changed(instance);
    publish_tick(instance);
}

void kivo_timer_load_settings(KivoTimer* instance) {
    // A file holds no enable_intervals: it keeps the profile's default, as
    // does everything when the load fails (which leaves `settings` as is).
    KivoTimerSettings settings;
    kivo_timer_settings_set_default(&settings, instance->profile_id);
    if(!kivo_timer_settings_load(&settings, instance->profile_id)) {
        ZELK_LOG_W(TAG, "Loading default settings");
        // A failed write is not reported; the defaults are in force anyway.
        kivo_timer_settings_save(&settings, instance->profile_id);
    }
    instance->config = settings.timer_config;
}

// Request handlers ------------------------------------------------------------

void kivo_timer_start_message_handler(KivoTimer* instance, KivoTimerMessageData) {
    ZELK_LOG_I(TAG, "Starting");
    // Start goes by the configured mode, so a mode changed by added time lasts only until the next
    // Start.
    instance->mode = instance->config.mode;
    publish_mode_changed(instance);
    // From Idle a new run begins at full length; otherwise the current interval goes on with the
    // time it has left.
    if(instance->state == KivoTimerStateIdle) {
        kivo_timer_next_state(instance, true);
        ZELK_LOG_I(TAG, "Started");
    } else {
        kivo_timer_start_timer(instance);
        publish_state_changed(instance);
        publish_tick(instance);
        ZELK_LOG_I(TAG, "Resumed");
    }
    kivo_timer_schedule_notify_user_interacted(instance);
}

void kivo_timer_stop_message_handler(KivoTimer* instance, KivoTimerMessageData) {
    kivo_timer_stop_timer(instance);
    // The index and the time keep their last values; they are set again when the next run leaves
    // Idle.
    instance->state = KivoTimerStateIdle;
    ZELK_LOG_I(TAG, "Stopped");
    kivo_timer_schedule_notify_user_interacted(instance);
}

void kivo_timer_get_config_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    *data.config = instance->config;
}

void kivo_timer_set_config_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    // The new values take effect in memory whether or not the save works. An interval under way
    // keeps its time; the new lengths are read when the next interval begins.
    instance->config = *data.config_c;
    KivoTimerSettings settings = {instance->config};
    kivo_timer_settings_save(&settings, instance->profile_id);
}

void kivo_timer_get_state_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    *data.state = instance->state;
}

void kivo_timer_get_time_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    *data.time = instance->time;
}

void kivo_timer_get_cycles_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    data.cycles->current_idx = instance->current_interval_index;
    data.cycles->total_count = instance->config.cycle_count;
}

void kivo_timer_add_time_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    // Turns away paused and idle timers alike, since both have their clock stopped.
    if(!instance->timer_running) return;
    if(instance->mode == KivoTimerModeInfinite) {
        // The number of minutes does not matter here: whatever positive amount is asked for, the
        // timer becomes Simple with 300 s.
        if(data.add_time_mn > 0) kivo_timer_infinite_to_simple(instance);
        return;
    }
    int64_t inc = 60 * int64_t(data.add_time_mn);
    int64_t remain = instance->time.remain_s;
    // Zero minutes would make a grid of size 0; there is nothing to add.
    if(inc == 0) return;
    // Below 300 s the lower clamp would turn a request for less time into more, so it is ignored.
    if(inc < 0 && remain < kAddTimeMinRemainS) return;

    // Snap to the grid of the step's size: up to the next multiple, or down
    // to the one below, so 7:23 becomes 10:00 or 5:00.
    int64_t size = inc < 0 ? -inc : inc;
    int64_t r = remain % size;
    // With 443 s left and 5-minute steps r is 143: adding gives 443 + 300 - 143 = 600, taking away
    // gives 443 - 143 = 300. On the grid a full step is made, such as 600 to 900.
    int64_t result = (r == 0) ? remain + inc : (inc > 0 ? remain + inc - r : remain - r);
    // The floor also applies when adding: 100 s plus one minute snaps to 120 and is raised to 300.
    if(result < kAddTimeMinRemainS) result = kAddTimeMinRemainS;
    if(result > kAddTimeMaxRemainS) result = kAddTimeMaxRemainS;
    instance->time.remain_s = static_cast<uint32_t>(result);

    // The clock is already running; this puts the reference at now, so the new time counts from
    // the moment of the change. elapsed_s is not touched.
    kivo_timer_start_timer(instance);
    publish_tick(instance);
    kivo_timer_schedule_notify_user_interacted(instance);
    ZELK_LOG_I(TAG, "Interval override");
}

void kivo_timer_toggle_message_handler(KivoTimer* instance, KivoTimerMessageData) {
    // Idle has no interval to count: a Toggle there would start the clock on
    // stale time and let the next interval change start a run by itself.
    if(instance->state == KivoTimerStateIdle) return;
    if(instance->timer_running) {
        kivo_timer_stop_timer(instance);
        ZELK_LOG_I(TAG, "Paused");
    } else {
        kivo_timer_start_timer(instance);
        ZELK_LOG_I(TAG, "Resumed");
    }
    publish_timer_paused(instance);
    kivo_timer_schedule_notify_user_interacted(instance);
}

void kivo_timer_skip_message_handler(KivoTimer* instance, KivoTimerMessageData) {
    if(!instance->timer_running) return;
    kivo_timer_next_state(instance, true);
    kivo_timer_schedule_notify_user_interacted(instance);
}

void kivo_timer_get_snapshot_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    kivo_timer_make_snapshot(instance, data.snapshot);
}

void kivo_timer_set_snapshot_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    kivo_timer_apply_snapshot(instance, data.snapshot_c);
}

void kivo_timer_set_profile_message_handler(KivoTimer* instance, KivoTimerMessageData data) {
    zelk_check(data.profile_id < KivoTimerProfileIdMax);
    if(data.profile_id == instance->profile_id) return;
    instance->profile_id = data.profile_id;
    // Only the configuration is replaced; a run under way keeps its mode, state and remaining
    // time.
    kivo_timer_load_settings(instance);
}

// clang-format off
constexpr std::array<KivoTimerMessageHandler, KivoTimerMessageTypeMax> kivo_timer_message_handlers = {
    kivo_timer_start_message_handler,
    kivo_timer_stop_message_handler,
    kivo_timer_get_config_message_handler,
    kivo_timer_set_config_message_handler,
    kivo_timer_get_state_message_handler,
    kivo_timer_get_time_message_handler,
    kivo_timer_get_cycles_message_handler,
    kivo_timer_add_time_message_handler,
    kivo_timer_toggle_message_handler,
    kivo_timer_skip_message_handler,
    kivo_timer_get_snapshot_message_handler,
    kivo_timer_set_snapshot_message_handler,
    kivo_timer_set_profile_message_handler,
};
// clang-format on

}  // namespace

// Counting ------------------------------------------------------------------------

void kivo_timer_update(KivoTimer* instance, int64_t now_ms) {
    zelk_check(instance);
    if(now_ms < instance->prev_tick_timestamp_ms) {
        // The clock was set back: count from the new time on.
        instance->prev_tick_timestamp_ms = now_ms;
        publish_tick(instance);
        return;
    }
    // Whole seconds only; the reference stays, so fractions add up.
    uint64_t dt = uint64_t(now_ms - instance->prev_tick_timestamp_ms) / 1000;
    if(dt == 0) return;

    uint64_t step = 0;
    // Example in Interval mode without demo mode, with 2 s of work left, a rest of 300 s to follow
    // and dt 5: the first pass takes 2 s, the second spends one on the change to rest, the third
    // takes the last 2 s and leaves 298.
    while(step < dt) {
        bool last = step == dt - 1;
        uint32_t inc = kivo_timer_calc_increment(instance);
        // inc exceeds the remaining time only at 0, so the change comes one counted second after 0
        // is reached. Without demo mode a 60 s interval takes 61 steps, the last being the change
        // itself.
        if(instance->time.remain_s < inc) {
            // A catch-up runs on into the following intervals; only the
            // change on the last step honours autostart.
            kivo_timer_next_state(instance, !last);
            // The run is over; seconds of the catch-up that are still open are dropped.
            if(instance->state == KivoTimerStateIdle) break;
            ++step;
            continue;
        }
        if(inc == 1) {
            // Seconds of 1 publish nothing but the last one: take as many
            // at once as the interval and the catch-up allow.
            uint64_t count = instance->time.remain_s;
            if(count > dt - step) count = dt - step;
            instance->time.remain_s -= uint32_t(count);
            instance->time.elapsed_s += uint32_t(count);
            step += count;
        } else {
            instance->time.remain_s -= inc;
            instance->time.elapsed_s += inc;
            ++step;
        }
        // The counting itself sends a single tick event, on the last step; intervals started on
        // the way send their own through kivo_timer_next_state().
        if(step == dt) publish_tick(instance);
    }
    // The fraction beyond the whole seconds is dropped, not carried: each
    // counted second lasts from 1000 ms to one poll period more.
    instance->prev_tick_timestamp_ms = now_ms;
}

// Loop callbacks ------------------------------------------------------------------

void kivo_timer_message_queue_callback(void* object, void* context) {
    zelk_check(context);
    auto* instance = static_cast<KivoTimer*>(context);
    zelk_check(object == instance->message_queue);
    instance->wakeups.queue_callbacks++;
    KivoTimerMessage message;
    while(zelk_message_queue_get(instance->message_queue, &message, 0) == ZelkStatusOk) {
        zelk_check(message.type < KivoTimerMessageTypeMax);
        // Indexed by the message type, so the table's order has to match the enum's.
        kivo_timer_message_handlers[message.type](instance, message.data);
        // Released only after the handler: results such as *data.config are written through the
        // sender's pointer and have to be there before it goes on.
        zelk_api_lock_unlock(message.lock);
    }
}

void kivo_timer_poll_timer_callback(void* context) {
    zelk_check(context);
    auto* instance = static_cast<KivoTimer*>(context);
    instance->wakeups.poll_callbacks++;
    kivo_timer_update(instance, kivo_timer_clock_now_ms());
}

void kivo_timer_show_retry_timer_callback(void* context) {
    zelk_check(context);
    kivo_timer_start_app(static_cast<KivoTimer*>(context));
}

void kivo_timer_debounce_timer_callback(void* context) {
    zelk_check(context);
    auto* instance = static_cast<KivoTimer*>(context);
    instance->wakeups.debounce_callbacks++;
    kivo_timer_notify_user_interacted(instance);
}

// Life cycle ------------------------------------------------------------------------

KivoTimer* kivo_timer_alloc() {
    auto* instance = new KivoTimer();
    instance->event_loop = zelk_event_loop_alloc();
    instance->poll_timer = zelk_event_loop_timer_alloc(instance->event_loop, kivo_timer_poll_timer_callback,
                                                       ZelkEventLoopTimerTypePeriodic, instance);
    instance->debounce_timer = zelk_event_loop_timer_alloc(instance->event_loop, kivo_timer_debounce_timer_callback,
                                                           ZelkEventLoopTimerTypeOnce, instance);
    instance->show_retry_timer = zelk_event_loop_timer_alloc(instance->event_loop, kivo_timer_show_retry_timer_callback,
                                                             ZelkEventLoopTimerTypeOnce, instance);
    instance->message_queue = zelk_message_queue_alloc(1, sizeof(KivoTimerMessage));
    instance->event_pubsub = zelk_pubsub_alloc();
    zelk_event_loop_subscribe_message_queue(instance->event_loop, instance->message_queue, ZelkEventLoopEventIn,
                                            kivo_timer_message_queue_callback, instance);
    instance->profile_id = KivoTimerProfileIdKivo;
    kivo_timer_load_settings(instance);
    // Created last: from here on other threads can find the instance, so the queue, the pubsub and
    // the configuration have to be ready.
    zelk_record_create(kRecordName, instance);
    return instance;
}

void kivo_timer_free(KivoTimer* instance) {
    zelk_check(instance);
    // The record goes first, so that no new user finds the instance, and a refusal stops here
    // before anything is freed.
    zelk_check(zelk_record_destroy(kRecordName));
    // The loop lets go of the queue before the queue is freed, and the timers are freed before the
    // loop they belong to.
    zelk_event_loop_unsubscribe(instance->event_loop, instance->message_queue);
    zelk_event_loop_timer_free(instance->poll_timer);
    zelk_event_loop_timer_free(instance->debounce_timer);
    zelk_event_loop_timer_free(instance->show_retry_timer);
    zelk_event_loop_free(instance->event_loop);
    zelk_message_queue_free(instance->message_queue);
    zelk_pubsub_free(instance->event_pubsub);
    delete instance;
}

int32_t kivo_timer_srv(void* context) {
    (void)context;
    KivoTimer* instance = kivo_timer_alloc();
    for(;;) zelk_event_loop_run(instance->event_loop);
    return 0;
}

ZelkPubSub* kivo_timer_get_pubsub(KivoTimer* instance) {
    zelk_check(instance);
    return instance->event_pubsub;
}

const char* kivo_timer_get_state_name(KivoTimerState state) {
    zelk_check(state < KivoTimerStateMax);
    return kStateNames[state];
}

const char* kivo_timer_get_mode_name(KivoTimerMode mode) {
    zelk_check(mode < KivoTimerModeMax);
    return kModeNames[mode];
}

// Hands out the whole table; it holds KivoTimerModeMax entries and no terminating null, so the
// reader has to bound its loop by that.
const char* const* kivo_timer_get_mode_names() { return kModeNames.data(); }

// Seams -------------------------------------------------------------------------------

void kivo_timer_set_clock(KivoTimerClock clock, void* context) {
    // Two plain variables written one after the other, so this belongs before the service starts
    // reading the clock. A null clock brings back the RTC.
    s_clock = clock;
    s_clock_context = context;
}

int64_t kivo_timer_rtc_now_ms();  // kivo_timer_rtc.cpp

int64_t kivo_timer_clock_now_ms() { return s_clock ? s_clock(s_clock_context) : kivo_timer_rtc_now_ms(); }

// Keeps the pointer, not a copy: the link has to outlive the service's use of it. With null,
// requests to show or close the application only log a warning.
void kivo_timer_set_app_link(const KivoTimerAppLink* link) { s_app_link.store(link); }
