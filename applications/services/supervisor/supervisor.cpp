// The supervisor's start, its events and the formatting actions.
#include "supervisor_i.h"

#include <zelk_hal_nvm.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <new>

namespace {

constexpr char kTag[] = "Supervisor";
constexpr char kIntercomRecord[] = "intercom";
constexpr uint32_t kQueueSize = 8;
constexpr uint32_t kBatteryLowMs = 5000;
constexpr uint32_t kBatteryCriticalTickMs = 1000;
// Counted in ticks of the critical timer, so 30 ticks of 1000 ms make the 30 seconds named in the
// warning's text.
constexpr size_t kBatteryCriticalSeconds = 30;
constexpr uint32_t kRebootDelayMs = 100;
// Set beside the presence level once the hub has said anything about the battery's presence:
// from then on the hub's word is newer than what was read at start.
constexpr uint8_t kPresenceReported = 0x80;

// Declared early because the timer and power handlers below feed their events straight into it,
// without going through the queue.
void process_event(Supervisor* supervisor, const SupervisorEvent& event);

SupervisorWarningType shown(const Supervisor* supervisor) {
    return supervisor_shown_warning(supervisor->gui.current_warnings);
}

// Each call also rewrites both labels from the warning table, so a text of one's own has to be set
// after it.
void raise(Supervisor* supervisor, SupervisorWarningType type, bool active) {
    supervisor_update_warning(&supervisor->gui, type, active);
}

// Runs on the hub's side, so it just changes bits atomically and wakes the loop. Changes that
// arrive before the loop looks are merged: a low start followed by a low stop leaves the bit as it
// was and produces no event.
void power_callback(const void* message, void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    std::atomic<uint8_t>& levels = supervisor->power_levels;
    switch(static_cast<const PowerEvent*>(message)->type) {
    case PowerEventBatteryLowStart: levels.fetch_or(SupervisorPowerLevelLow); break;
    case PowerEventBatteryLowStop: levels.fetch_and(uint8_t(~SupervisorPowerLevelLow)); break;
    case PowerEventBatteryCriticalStart: levels.fetch_or(SupervisorPowerLevelCritical); break;
    case PowerEventBatteryCriticalStop: levels.fetch_and(uint8_t(~SupervisorPowerLevelCritical)); break;
    case PowerEventBatteryNotPresent: levels.fetch_or(SupervisorPowerLevelNotPresent | kPresenceReported); break;
    case PowerEventBatteryPresent:
        levels.fetch_and(uint8_t(~SupervisorPowerLevelNotPresent));
        levels.fetch_or(kPresenceReported);
        break;
    // Other power events change no level, so they do not wake the supervisor.
    default: return;
    }
    zelk_event_loop_set_custom_event(supervisor->event_loop, SupervisorCustomEventPower);
}

void intercom_callback(const void* message, void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    const auto* event = static_cast<const IntercomEvent*>(message);
    if(event->type != IntercomEventTypeError) return;
    // The text is copied because the event is handled later, on another thread. Once the put
    // succeeds the string belongs to the queued event, and intercom_error frees it; if the put
    // fails it still belongs to this function.
    SupervisorEvent error{SupervisorEventTypeIntercomError, zelk_string_alloc_set_str(event->message)};
    if(zelk_message_queue_put(supervisor->message_queue, &error, 0) != ZelkStatusOk) {
        // The link repeats its error every few seconds; meanwhile the warning is raised without
        // waiting on the queue.
        zelk_string_free(error.message);
        zelk_event_loop_set_custom_event(supervisor->event_loop, SupervisorCustomEventIntercomError);
    }
}

void apply_power_levels(Supervisor* supervisor) {
    // The reported mark is bookkeeping for the start-up read and not a battery condition, so it is
    // removed before levels are compared.
    const uint8_t reported = supervisor->power_levels.load() & uint8_t(~kPresenceReported);
    SupervisorEventType events[3];
    // With low applied (4) and no battery plus critical reported (3), all three bits differ,
    // giving not present, critical start and low stop.
    const size_t count = supervisor_power_level_events(supervisor->applied_power_levels, reported, events);
    supervisor->applied_power_levels = reported;
    for(size_t i = 0; i < count; i++) process_event(supervisor, SupervisorEvent{events[i], nullptr});
}

void custom_event_callback(uint32_t events, void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    // Several bits can arrive in one call, so each is tested by itself.
    if(events & SupervisorCustomEventPower) apply_power_levels(supervisor);
    if(events & SupervisorCustomEventIntercomError) {
        // A null message tells intercom_error that the text was lost, and the table's general
        // wording stays on the displays.
        process_event(supervisor, SupervisorEvent{SupervisorEventTypeIntercomError, nullptr});
    }
}

void queue_callback(void* object, void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    SupervisorEvent event;
    if(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), &event, 0) == ZelkStatusOk) {
        process_event(supervisor, event);
    }
}

// Takes the low warning down after 5 seconds as if the hub had ended it. The applied level keeps
// its low bit, so the warning returns only after the hub has reported a stop and then a new start.
void battery_low_timer_callback(void* context) {
    process_event(static_cast<Supervisor*>(context), SupervisorEvent{SupervisorEventTypeBatteryLowStop, nullptr});
}

void battery_critical_timer_callback(void* context) {
    process_event(static_cast<Supervisor*>(context), SupervisorEvent{SupervisorEventTypeTickToDie, nullptr});
}

void tick_to_die(Supervisor* supervisor) {
    // The countdown stands still while another warning is on the displays. With the battery
    // reported missing, for example, that warning has priority and the counter keeps its value
    // until the critical one is shown again.
    if(shown(supervisor) != SupervisorWarningTypeBatteryCritical) return;
    supervisor->battery_critical_counter++;
    // The counter is raised first, so the first tick shows 29 seconds and the thirtieth shows 0
    // and powers off in the same call.
    const size_t left = supervisor_seconds_left(supervisor->battery_critical_counter);
    ZelkString* front = zelk_string_alloc_printf("Connect charger\nPower off in %zu sec.", left);
    ZelkString* back =
        zelk_string_alloc_printf("Battery critical\nPlease connect charger\nPower off in %zu sec.", left);
    supervisor_gui_set_texts(&supervisor->gui, zelk_string_get_cstr(front), zelk_string_get_cstr(back));
    zelk_string_free(front);
    zelk_string_free(back);
    // The comparison is "at least" and the timer is periodic, so after a failed power off the next
    // tick tries again, with the text staying at 0.
    if(supervisor->battery_critical_counter >= kBatteryCriticalSeconds) {
        ZELK_LOG_I(kTag, "Battery critical timeout reached");
        if(!power_off(supervisor->power)) ZELK_LOG_E(kTag, "Power off failed");
    }
}

// Takes ownership of the text, which may be null when the error came through the custom event.
void intercom_error(Supervisor* supervisor, ZelkString* text) {
    const char* message = text ? zelk_string_get_cstr(text) : "";
    ZELK_LOG_E(kTag, "Intercom error received: %s", message);
    raise(supervisor, SupervisorWarningTypeIntercomError, true);
    // The labels belong to the most important active warning. Without this test a link error would
    // write its text over, say, a battery warning that is still being shown.
    if(text && shown(supervisor) == SupervisorWarningTypeIntercomError) {
        ZelkString* back = zelk_string_alloc_printf("Intercom error\nPlease update firmware\n\"%s\"", message);
        supervisor_gui_set_back_text(&supervisor->gui, zelk_string_get_cstr(back));
        zelk_string_free(back);
    }
    if(text) zelk_string_free(text);
}

// The queue, the timers and the custom events all end here on the supervisor's thread, so the
// counter and the applied levels need no lock.
void process_event(Supervisor* supervisor, const SupervisorEvent& event) {
    switch(event.type) {
    case SupervisorEventTypeBatteryCriticalStart:
        ZELK_LOG_I(kTag, "Battery critical warning received");
        raise(supervisor, SupervisorWarningTypeBatteryCritical, true);
        zelk_event_loop_timer_start(supervisor->battery_critical_timer, kBatteryCriticalTickMs);
        // Each new critical start gets the full 30 seconds. The tick is handled on this same
        // thread, so it cannot come between starting the timer and this reset.
        supervisor->battery_critical_counter = 0;
        break;
    case SupervisorEventTypeBatteryCriticalStop:
        ZELK_LOG_I(kTag, "Clearing battery critical warning");
        zelk_event_loop_timer_stop(supervisor->battery_critical_timer);
        raise(supervisor, SupervisorWarningTypeBatteryCritical, false);
        break;
    case SupervisorEventTypeBatteryLowStart:
        ZELK_LOG_I(kTag, "Battery low warning received");
        raise(supervisor, SupervisorWarningTypeBatteryLow, true);
        zelk_event_loop_timer_start(supervisor->battery_low_timer, kBatteryLowMs);
        break;
    case SupervisorEventTypeBatteryLowStop:
        ZELK_LOG_I(kTag, "Clearing battery low warning");
        zelk_event_loop_timer_stop(supervisor->battery_low_timer);
        raise(supervisor, SupervisorWarningTypeBatteryLow, false);
        break;
    case SupervisorEventTypeBatteryNotPresent:
        ZELK_LOG_I(kTag, "Battery not present warning received");
        raise(supervisor, SupervisorWarningTypeBatteryNotReady, true);
        break;
    case SupervisorEventTypeBatteryPresent:
        ZELK_LOG_I(kTag, "Battery present event received");
        raise(supervisor, SupervisorWarningTypeBatteryNotReady, false);
        break;
    case SupervisorEventTypeTickToDie: tick_to_die(supervisor); break;
    case SupervisorEventTypeIntercomError: intercom_error(supervisor, event.message); break;
    case SupervisorEventTypeOKPressed:
        ZELK_LOG_I(kTag, "OK pressed event received");
        // The press waited in the queue, and the warning may have been cleared since; the callback
        // is then null and the press does nothing. It is also null for warnings that offer no
        // action.
        if(supervisor->gui.ok_callback) supervisor->gui.ok_callback(supervisor);
        break;
    default: break;
    }
}

// Raises at most one storage warning, and the choice decides what Ok will do: a single bad
// partition is formatted alone, while two bad ones lead to a new file system for the whole card.
// No event clears these warnings; the reboot after formatting leads to a fresh check.
void check_partitions(Supervisor* supervisor) {
    const bool backup_ok = storage_sd_status(supervisor->storage, "/bkp") == FSE_OK;
    const bool external_ok = storage_sd_status(supervisor->storage, "/ext") == FSE_OK;
    if(backup_ok && external_ok) {
        ZELK_LOG_I(kTag, "All partitions are OK");
    } else if(backup_ok) {
        ZELK_LOG_E(kTag, "External partition not found");
        raise(supervisor, SupervisorWarningTypeStorageNoExternal, true);
    } else if(external_ok) {
        ZELK_LOG_E(kTag, "Backup partition not found");
        raise(supervisor, SupervisorWarningTypeStorageNoBackup, true);
    } else {
        ZELK_LOG_E(kTag, "No partitions found");
        raise(supervisor, SupervisorWarningTypeStorageNoPartitions, true);
    }
}

// The backup partition is read-only in normal use, which refuses its formatting and a new
// partition table alike; it is opened for this one write, and the reboot that follows every
// action closes it again.
void with_backup_writable(Supervisor* supervisor, bool writable) {
    // The storage call has the opposite sense: writable true becomes read-only false.
    storage_backup_set_readonly(supervisor->storage, !writable);
}

}  // namespace

size_t supervisor_seconds_left(size_t count) {
    // The type is unsigned, so the limit is tested before subtracting; a count of 31 would
    // otherwise wrap to a huge number instead of giving 0.
    return count >= kBatteryCriticalSeconds ? 0 : kBatteryCriticalSeconds - count;
}

size_t supervisor_power_level_events(uint8_t applied, uint8_t reported, SupervisorEventType out[3]) {
    size_t count = 0;
    // Exclusive or leaves just the bits that differ, and each writes at most one event. From 0 to
    // 5 the result is not present and low start, count 2; equal levels give 0.
    const uint8_t changed = applied ^ reported;
    if(changed & SupervisorPowerLevelNotPresent) {
        out[count++] = (reported & SupervisorPowerLevelNotPresent) ? SupervisorEventTypeBatteryNotPresent
                                                                   : SupervisorEventTypeBatteryPresent;
    }
    if(changed & SupervisorPowerLevelCritical) {
        out[count++] = (reported & SupervisorPowerLevelCritical) ? SupervisorEventTypeBatteryCriticalStart
                                                                 : SupervisorEventTypeBatteryCriticalStop;
    }
    if(changed & SupervisorPowerLevelLow) {
        out[count++] = (reported & SupervisorPowerLevelLow) ? SupervisorEventTypeBatteryLowStart
                                                            : SupervisorEventTypeBatteryLowStop;
    }
    return count;
}

void supervisor_make_filesystem(Supervisor* supervisor) {
    // The notice goes up before the storage call because this thread handles no other event until
    // that call returns.
    supervisor_gui_set_texts(&supervisor->gui, "Creating filesystem...\nPlease wait",
                             "Creating filesystem...\nPlease wait");
    ZELK_LOG_I(kTag, "Creating filesystem...");
    with_backup_writable(supervisor, true);
    const FS_Error error = storage_sd_make_filesystem(supervisor->storage, "/");
    if(error == FSE_OK) {
        ZELK_LOG_I(kTag, "Filesystem was successfully created");
    } else {
        ZELK_LOG_E(kTag, "Failed to make filesystem: %s", storage_error_get_desc(error));
    }
    // The reboot follows a failure too. The error is only logged here, and the partition check at
    // the next start raises the warning again if the card is still unusable.
    supervisor_reset(supervisor);
}

void supervisor_format_backup(Supervisor* supervisor) {
    supervisor_gui_set_texts(&supervisor->gui, "Formatting backup...\nPlease wait",
                             "Formatting backup partition...\nPlease wait");
    ZELK_LOG_I(kTag, "Formatting backup partition...");
    // Must come before the format call, which a read-only backup partition would refuse.
    with_backup_writable(supervisor, true);
    const FS_Error error = storage_sd_format(supervisor->storage, "/bkp");
    if(error == FSE_OK) {
        ZELK_LOG_I(kTag, "Backup partition formatted successfully");
    } else {
        ZELK_LOG_E(kTag, "Failed to format backup partition: %s", storage_error_get_desc(error));
    }
    supervisor_reset(supervisor);
}

void supervisor_format_external(Supervisor* supervisor) {
    supervisor_gui_set_texts(&supervisor->gui, "Formatting external...\nPlease wait",
                             "Formatting external partition...\nPlease wait");
    ZELK_LOG_I(kTag, "Formatting external partition...");
    // The external partition is not behind the backup's read-only setting, so nothing has to be
    // opened first.
    const FS_Error error = storage_sd_format(supervisor->storage, "/ext");
    if(error == FSE_OK) {
        ZELK_LOG_I(kTag, "External partition formatted successfully");
    } else {
        ZELK_LOG_E(kTag, "Failed to format external partition: %s", storage_error_get_desc(error));
    }
    supervisor_reset(supervisor);
}

void supervisor_reset(Supervisor* supervisor) {
    // All three formatting actions end here whether they succeeded or not, so this reset goes with
    // each of those reboots.
    zelk_hal_nvm_reset();
    ZELK_LOG_I(kTag, "Rebooting...");
    zelk_delay_ms(kRebootDelayMs);
    power_reboot(supervisor->power, PowerRebootNormal);
}

int32_t supervisor_start(void* context) {
    (void)context;
    // The empty braces zero the whole object: no active warnings, null labels, no power levels
    // applied. The handlers rely on that state, and the object lives as long as the service, which
    // never leaves its loop.
    auto* supervisor = new(malloc(sizeof(Supervisor))) Supervisor{};
    supervisor->event_loop = zelk_event_loop_alloc();
    supervisor->message_queue = zelk_message_queue_alloc(kQueueSize, sizeof(SupervisorEvent));
    supervisor->battery_low_timer = zelk_event_loop_timer_alloc(supervisor->event_loop, battery_low_timer_callback,
                                                                ZelkEventLoopTimerTypeOnce, supervisor);
    supervisor->battery_critical_timer = zelk_event_loop_timer_alloc(
        supervisor->event_loop, battery_critical_timer_callback, ZelkEventLoopTimerTypePeriodic, supervisor);
    zelk_event_loop_subscribe_message_queue(supervisor->event_loop, supervisor->message_queue, ZelkEventLoopEventIn,
                                            queue_callback, supervisor);
    // The loop, queue, timers and this handler are in place before the first subscription, because
    // a hub callback may use the loop or the queue as soon as it is registered.
    zelk_event_loop_set_custom_event_callback(supervisor->event_loop, custom_event_callback, supervisor);

    // The power hub is followed from the moment the record exists: the GUI comes up much later,
    // and a battery that is low or critical at boot is announced by the power service's first
    // update, which must not pass unseen meanwhile.
    supervisor->power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    supervisor->power_subscription =
        zelk_pubsub_subscribe(power_get_pubsub(supervisor->power), power_callback, supervisor);
    // Power changes that arrive while these records are being opened gather in power_levels. They
    // cannot be acted on yet, as showing a warning needs the GUI.
    supervisor->gui.gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    supervisor->storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    supervisor->intercom = static_cast<Intercom*>(zelk_record_open(kIntercomRecord));
    // Link errors arriving before the loop runs wait in the queue; beyond its 8 places they fall
    // back to the custom event.
    supervisor->intercom_subscription =
        zelk_pubsub_subscribe(intercom_get_pubsub(supervisor->intercom), intercom_callback, supervisor);
    gui_lock(supervisor->gui.gui);
    gui_layer_add_input_callback(gui_get_layer(supervisor->gui.gui, GuiLayerIdSystem), supervisor_input, supervisor);
    gui_unlock(supervisor->gui.gui);

    // The presence published at the power service's start came before anyone could subscribe;
    // it is read instead, unless the hub has spoken of it since.
    const bool battery_ready = power_is_battery_ready(supervisor->power);
    uint8_t levels = supervisor->power_levels.load();
    // A failed exchange reloads levels, so the loop sees a report that came in meanwhile and stops
    // without overwriting it. Otherwise just the presence bit changes: with low already set (4)
    // and no battery ready, 5 is stored.
    while(!(levels & kPresenceReported)) {
        const uint8_t read = battery_ready ? uint8_t(levels & ~SupervisorPowerLevelNotPresent)
                                           : uint8_t(levels | SupervisorPowerLevelNotPresent);
        if(supervisor->power_levels.compare_exchange_weak(levels, read)) break;
    }
    // Called directly so that the gathered levels are shown before the loop starts. A power
    // wake-up still pending finds no difference later and causes no second event.
    apply_power_levels(supervisor);
    check_partitions(supervisor);
    // Runs the loop again should it ever return, so the service thread does not end.
    for(;;) zelk_event_loop_run(supervisor->event_loop);
    return 0;
}
