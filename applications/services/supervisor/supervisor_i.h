#pragma once

#include "supervisor.h"

#include <gui.h>
#include <intercom.h>
#include <label.h>
#include <power.h>
#include <storage.h>

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/zelk_string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct Supervisor Supervisor;

typedef enum : uint8_t {
    SupervisorEventTypeBatteryCriticalStart = 0,
    SupervisorEventTypeBatteryCriticalStop = 1,
    SupervisorEventTypeBatteryLowStart = 2,
    SupervisorEventTypeBatteryLowStop = 3,
    SupervisorEventTypeBatteryNotPresent = 4,
    SupervisorEventTypeBatteryPresent = 5,
    SupervisorEventTypeTickToDie = 6,
    SupervisorEventTypeIntercomError = 7,
    SupervisorEventTypeOKPressed = 8,
} SupervisorEventType;

// 8 bytes on the device. `message` is owned by the event (IntercomError only).
typedef struct {
    SupervisorEventType type;
    ZelkString* message;
} SupervisorEvent;

// Also the priority: the lowest active type is shown.
typedef enum : uint8_t {
    SupervisorWarningTypeBatteryNotReady = 0,
    SupervisorWarningTypeBatteryCritical = 1,
    SupervisorWarningTypeStorageNoPartitions = 2,
    SupervisorWarningTypeStorageNoBackup = 3,
    SupervisorWarningTypeStorageNoExternal = 4,
    SupervisorWarningTypeBatteryLow = 5,
    SupervisorWarningTypeIntercomError = 6,
    SupervisorWarningTypeCount = 7,
} SupervisorWarningType;

typedef void (*SupervisorGuiOkCb)(Supervisor* supervisor);

typedef struct {
    const char* front_text;
    const char* back_text;
    bool input_locked;
    SupervisorGuiOkCb ok_callback;
} SupervisorWarning;

extern const SupervisorWarning supervisor_warnings[SupervisorWarningTypeCount];

typedef struct {
    Gui* gui;
    Label* front_label;
    Label* back_label;
    bool input_locked;
    SupervisorGuiOkCb ok_callback;
    uint32_t current_warnings;
} SupervisorGui;

// The battery conditions the power hub reports, kept as levels: the hub's callback records the
// latest of each and wakes the supervisor, which acts on what changed. So a burst of power
// events never waits on the supervisor's queue, and the last word on each condition is kept.
typedef enum : uint8_t {
    SupervisorPowerLevelNotPresent = 1,
    SupervisorPowerLevelCritical = 2,
    SupervisorPowerLevelLow = 4,
} SupervisorPowerLevel;

// Custom event bits of the supervisor's loop.
typedef enum : uint32_t {
    SupervisorCustomEventPower = 1,
    // A link error that found the queue full: the warning is raised without its text.
    SupervisorCustomEventIntercomError = 2,
} SupervisorCustomEvent;

struct Supervisor {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* message_queue;
    ZelkEventLoopTimer* battery_low_timer;
    ZelkEventLoopTimer* battery_critical_timer;
    size_t battery_critical_counter;
    Power* power;
    Storage* storage;
    Intercom* intercom;
    SupervisorGui gui;
    std::atomic<uint8_t> power_levels;
    uint8_t applied_power_levels;
    ZelkPubSubSubscription* power_subscription;
    ZelkPubSubSubscription* intercom_subscription;
};

// The warning shown for a set of active warnings (bit n = type n): the lowest active type, or
// SupervisorWarningTypeCount when none is active.
SupervisorWarningType supervisor_shown_warning(uint32_t warnings);
// Seconds left on the critical-battery countdown after `count` seconds: 30 - count, not below 0.
size_t supervisor_seconds_left(size_t count);
// The events that bring the supervisor from the power levels it acted on to those reported, in
// the order they are handled (presence, then critical, then low); returns how many were written
// (at most 3).
size_t supervisor_power_level_events(uint8_t applied, uint8_t reported, SupervisorEventType out[3]);

// Shows the highest-priority active warning after setting or clearing `type` (above 6 halts the
// device). Takes the GUI lock.
void supervisor_update_warning(SupervisorGui* gui, SupervisorWarningType type, bool active);
// System-layer input callback (GUI thread, GUI lock held).
bool supervisor_input(const InputEvent* event, void* context);
// The texts of the shown labels, under the GUI lock.
void supervisor_gui_set_texts(SupervisorGui* gui, const char* front, const char* back);
void supervisor_gui_set_back_text(SupervisorGui* gui, const char* back);

void supervisor_make_filesystem(Supervisor* supervisor);
void supervisor_format_backup(Supervisor* supervisor);
void supervisor_format_external(Supervisor* supervisor);
void supervisor_reset(Supervisor* supervisor);
