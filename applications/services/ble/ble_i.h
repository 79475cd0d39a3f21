// Inside the BLE service: the record, its command engine and handlers, the
// settings and the service's steps.
#pragma once

#include "ble.h"
#include "ble_command_engine.h"
#include "ble_frame.h"
#include "ble_service.h"

#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/zelk_string.h>

typedef enum : uint32_t {
    BleEventTypeInitOnStart = 1,
    BleEventTypeEnableOnStart = 2,
    BleEventTypeIncomingMessage = 4,
    BleEventTypeFrameReceived = 8,
    BleEventTypeDeviceNameChanged = 16,
    BleEventTypeStatusReport = 32,
} BleEventType;

// Flag bit of current_command_api_lock: the command in current_command is
// finished.
#define BLE_COMMAND_DONE 0x1u

typedef void (*BleServicePostProcessCallback)(Ble* ble, BleServiceObject* service, bool result);

struct Ble {
    BleServiceState state;  // the firmware's own view
    ZelkMutex* ble_lock;
    ZelkSemaphore* mailbox_lock;      // taken while `mailbox` waits for the service thread
    BleIntercomFrameGeneric mailbox;  // an answer to a command
    // The co-processor's latest SetStatus, which replaces one not yet
    // handled (but not one that reports an error): reports never wait for
    // the mailbox, so none can push an answer out of it.
    ZelkMutex* status_report_lock;
    BleIntercomFrameGeneric status_report;
    bool status_report_pending;
    BleIntercomFrameGeneric status_report_work;  // the service thread's copy
    BleCommandEngine* engine;
    ZelkMessageQueue* message_queue;  // BleServiceObject* with work
    ZelkEventLoop* event_loop;
    IntercomChannel* intercom_ch;
    ZelkString* error;
    BleServiceObject* services[BleServiceIndexCount];
    char remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE];
    ZelkPubSub* on_status_change;
    ZelkEventFlag* current_command_api_lock;
    ZelkMutex* current_command_lock;  // one command in flight
    uint8_t* current_command;         // a header and its data
    size_t current_command_size;
    BleServicePostProcessCallback service_post_process_callback;
    // An Enable asked for before the GATT services were up: sent once they
    // are.
    bool command_deferred;
};

extern const BleCommandItem ble_commands[BleCommandCount];

inline BleIntercomFrameGeneric* ble_current_command(Ble* ble) {
    return reinterpret_cast<BleIntercomFrameGeneric*>(ble->current_command);
}

// Built on the calling thread, which then runs `event_loop`; the record is
// not created here.
Ble* ble_alloc();

// Sends a System frame of `type` with the frame's header and data_size
// bytes; a short send is a crash.
void ble_command_common_process(BleIntercomFrameGeneric* frame, Ble* ble, BleIntercomFrameType type);
void ble_command_request_process(BleIntercomFrameGeneric* frame, Ble* ble);
// The command in current_command is finished with `result`; an internal
// command's lock, which the service thread holds, is released.
void ble_command_complete(Ble* ble, bool result);
// Releases current_command_lock when the service thread itself holds it.
void ble_command_release_internal_lock(Ble* ble);

void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback);
// Queues the Init step of the five services and waits, through the
// post-process callback, for all of them to be accepted.
void ble_services_init_start(Ble* ble);

// "enabled" in the service's settings file (read and written on the service
// thread only).
bool ble_settings_load_enabled();
void ble_settings_save_enabled(bool enabled);
