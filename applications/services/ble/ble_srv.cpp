// The service thread: what arrives on the Ble channel, the commands of
// callers and of the service itself, and the GATT services' steps.
#include "ble_i.h"
#include "ble_http_repeater.h"
#include "ble_services_u5.h"

#include "intercom.h"

#include <device_name.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>

// Runs the thread on which BLE commands and GATT steps are carried out. The link's receive thread
// parks a frame in the mailbox or the status report slot, or hands it to its GATT service, and
// posts an event; on_events then runs the command engine on what was parked. GATT steps arrive
// separately, as service pointers in a message queue. ble_alloc builds everything and posts the
// Init command, and init_post_process moves the state to Ready once the services are accepted. One
// current-command buffer serves callers and the service's own commands, guarded by
// current_command_lock.
#define TAG "BLE"

namespace {

// One slot for each service, enough for ble_services_init_start to queue all of them before the
// loop takes the first.
constexpr uint32_t kQueueLength = BleServiceIndexCount;
constexpr uint32_t kLockTimeoutMs = 100;
// Header and a terminator: what every command needs before it grows.
constexpr size_t kCommandInitialSize = sizeof(BleIntercomFrameHeader) + 1;

// The link's receive thread ----------------------------------------------------------

bool reports_error(const BleIntercomFrameGeneric* frame) {
    // The size is compared first, so data[0] is read only when a whole status was sent.
    return frame->header.data_size == sizeof(BleStatus) && frame->data[0] == BleServiceStateError;
}

void store_status_report(Ble* ble, const uint8_t* data, size_t size) {
    if(zelk_mutex_acquire(ble->status_report_lock, zelk_ms_to_ticks(kLockTimeoutMs)) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Status report lost");
        return;
    }
    // An error report that the service thread has not taken yet is kept and the newer one dropped,
    // so the error is not overwritten. Any other waiting report is replaced by the newer one.
    if(ble->status_report_pending && reports_error(&ble->status_report)) {
        ZELK_LOG_W(TAG, "Status report after an error report dropped");
    } else {
        memcpy(&ble->status_report, data, size);
        ble->status_report_pending = true;
    }
    zelk_mutex_release(ble->status_report_lock);
    // Posted after a dropped report too, which does no harm: on_events looks at
    // status_report_pending before it uses the slot.
    zelk_event_loop_set_custom_event(ble->event_loop, BleEventTypeStatusReport);
}

// Sorts a checked frame into one of three ways: status reports to their own slot, service frames
// straight to the service's mailbox, and answers to system commands to the shared mailbox. A
// status report therefore does not wait for the mailbox to be free.
void intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    auto* ble = static_cast<Ble*>(context);
    if(const char* why = ble_frame_check_received(data, size)) {
        ZELK_LOG_W(TAG, "Message of %zu bytes dropped: %s", size, why);
        return;
    }
    BleIntercomFrameHeader header;
    memcpy(&header, data, sizeof(header));
    if(header.source == BleIntercomFrameSourceSystem && header.frame_type == BleIntercomFrameTypeRequest) {
        // SetStatus, the one request the co-processor makes.
        store_status_report(ble, data, size);
        return;
    }
    if(header.source == BleIntercomFrameSourceService) {
        // ble_frame_check_received has already refused a service index beyond the table, so the
        // lookup stays within the array. The entry can still be null while ble_alloc is creating
        // the services.
        BleServiceObject* service = ble->services[header.service_index];
        if(!service) {
            ZELK_LOG_W(TAG, "Service frame before the services exist dropped");
            return;
        }
        ble_service_process_mailbox(service, data, size);
        return;
    }
    // Taken here on the receive thread and released by on_events on the service thread once the
    // engine is done with the mailbox. A mutex, which belongs to the thread that took it, would
    // not suit that.
    if(zelk_semaphore_acquire(ble->mailbox_lock, zelk_ms_to_ticks(kLockTimeoutMs)) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Packet lost!");
        return;
    }
    memcpy(&ble->mailbox, data, size);
    zelk_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
}

// Internal commands -------------------------------------------------------------------

// Starts a command of the service's own. While a caller's command is in
// flight the same event comes again on the loop's next pass.
void ble_invoke_retry_command_on_internal_event(Ble* ble, BleSystemCommand command, BleEventType event) {
    // When the lock is obtained it is still held on return, because the command is only being
    // started here and its buffer stays in use.
    if(zelk_mutex_acquire(ble->current_command_lock, zelk_ms_to_ticks(kLockTimeoutMs)) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Invoke retry");
        zelk_event_loop_set_custom_event(ble->event_loop, event);
        return;
    }
    // Clears the completion of the previous command, which would otherwise be taken for the end of
    // this one.
    zelk_event_flag_clear(ble->current_command_api_lock, BLE_COMMAND_DONE);
    // Wipes the whole buffer, which may have grown for an earlier command, so that none of its
    // data is left behind the new header.
    memset(ble->current_command, 0, ble->current_command_size);
    ble_current_command(ble)->header =
        ble_frame_header(BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, command, 0, 0);
    zelk_event_loop_set_custom_event(ble->event_loop, BleEventTypeIncomingMessage);
}

void device_name_changed(const void*, void* context) {
    zelk_event_loop_set_custom_event(static_cast<Ble*>(context)->event_loop, BleEventTypeDeviceNameChanged);
}

// GATT service steps ----------------------------------------------------------------------

// After each step while the services come up: once all five are accepted
// the service is Ready.
void init_post_process(Ble* ble, BleServiceObject*, bool) {
    // Leaves at the first service that is not ready, so everything below runs after the step that
    // completes the set.
    for(size_t i = 0; i < BleServiceIndexCount; i++) {
        if(!ble_service_is_ready(ble->services[i])) return;
    }
    ble->state = BleServiceStateReady;
    auto* device_name = static_cast<DeviceName*>(zelk_record_open(RECORD_DEVICE_NAME));
    // Subscribed only now, so a name change cannot start a SetDeviceName command while the
    // services are still coming up.
    zelk_pubsub_subscribe(device_name_get_pubsub(device_name), device_name_changed, ble);
    zelk_record_close(RECORD_DEVICE_NAME);
    // Takes itself out, so later steps, such as a battery Run, do not repeat this work.
    ble_set_service_post_process_callback(ble, nullptr);
    if(ble_settings_load_enabled()) zelk_event_loop_set_custom_event(ble->event_loop, BleEventTypeEnableOnStart);
    BleIntercomFrameGeneric* command = ble_current_command(ble);
    if(ble->command_deferred) {
        // A caller's Enable waited for this: it goes out now.
        ble->command_deferred = false;
        zelk_event_loop_set_custom_event(ble->event_loop, BleEventTypeIncomingMessage);
    } else if(command->header.command == BleCommandInit) {
        // No deferred command is waiting, so it is Init that the services were holding up, and it
        // ends here with success.
        command->header.result = 1;
        zelk_event_flag_set(ble->current_command_api_lock, BLE_COMMAND_DONE);
    }
}

void service_failed(Ble* ble, BleServiceObject* service) {
    ZelkString* error = zelk_string_alloc();
    ble_service_get_error(service, error);
    zelk_string_printf(ble->error, "%s - %s", ble_service_get_name(service), zelk_string_get_cstr(error));
    zelk_string_free(error);
    ZELK_LOG_W(TAG, "Error: %s", zelk_string_get_cstr(ble->error));
    ble->state = BleServiceStateError;
    // Only the commands that wait for the services end here; one that the
    // co-processor still has to answer ends with its answer.
    const uint8_t command = ble_current_command(ble)->header.command;
    const bool waits_for_services = command == BleCommandInit || ble->command_deferred;
    // A command already marked done is left alone, so a second failing service does not complete
    // it again.
    if(waits_for_services && !(zelk_event_flag_get(ble->current_command_api_lock) & BLE_COMMAND_DONE)) {
        ble_command_complete(ble, false);
    }
}

void on_service_work(void*, void* context) {
    auto* ble = static_cast<Ble*>(context);
    BleServiceObject* service = nullptr;
    // Does not wait: the loop calls this because the queue has something to read.
    if(zelk_message_queue_get(ble->message_queue, &service, 0) != ZelkStatusOk) {
        ZELK_LOG_E(TAG, "Unable to get message from queue!");
        return;
    }
    const bool result = ble_service_process(service);
    if(ble->service_post_process_callback) ble->service_post_process_callback(ble, service, result);
    // A failed step counts as a service failure only while the service is not ready. Once it is
    // ready, a failed Run leaves the BLE state as it was.
    if(!result && !ble_service_is_ready(service)) service_failed(ble, service);
}

// Events ---------------------------------------------------------------------------------

void on_events(uint32_t events, void* context) {
    auto* ble = static_cast<Ble*>(context);
    if(zelk_mutex_acquire(ble->ble_lock, zelk_ms_to_ticks(kLockTimeoutMs)) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Unable to lock BLE");
        return;
    }
    if(events & BleEventTypeDeviceNameChanged) {
        ble_invoke_retry_command_on_internal_event(ble, BleCommandSetDeviceName, BleEventTypeDeviceNameChanged);
    }
    if(events & BleEventTypeInitOnStart) {
        ble_invoke_retry_command_on_internal_event(ble, BleCommandInit, BleEventTypeInitOnStart);
    }
    if(events & BleEventTypeEnableOnStart) {
        ble_invoke_retry_command_on_internal_event(ble, BleCommandEnable, BleEventTypeEnableOnStart);
    }
    if(events & BleEventTypeStatusReport) {
        // The report is copied out under the lock and the engine runs on the copy, so the receive
        // thread can store the next report while this one is being handled.
        zelk_mutex_acquire(ble->status_report_lock, ZelkWaitForever);
        const bool pending = ble->status_report_pending;
        if(pending) {
            memcpy(&ble->status_report_work, &ble->status_report,
                   sizeof(BleIntercomFrameHeader) + ble->status_report.header.data_size);
            ble->status_report_pending = false;
        }
        zelk_mutex_release(ble->status_report_lock);
        if(pending) ble_command_engine_run(ble->engine, &ble->status_report_work, ble);
    }
    // A frame and a command that fall into one pass are both handled, the
    // frame first: a command left for later would wait for ever.
    if(events & BleEventTypeFrameReceived) {
        ble_command_engine_run(ble->engine, &ble->mailbox, ble);
        // Released only after the engine has finished, since the receive thread may overwrite the
        // mailbox from then on.
        zelk_semaphore_release(ble->mailbox_lock);
    }
    if(events & BleEventTypeIncomingMessage) {
        ble_command_engine_run(ble->engine, ble_current_command(ble), ble);
    }
    zelk_mutex_release(ble->ble_lock);
}

}  // namespace

void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback) {
    zelk_check(ble);
    ble->service_post_process_callback = callback;
}

// The callback is set before the first init is queued, so that no step can finish without being
// counted.
void ble_services_init_start(Ble* ble) {
    ble_set_service_post_process_callback(ble, init_post_process);
    for(BleServiceObject* service : ble->services) ble_service_enqueue_init(service);
}

// calloc leaves the service pointers null and the pending and deferred flags false, which
// intercom_rx_callback and on_events rely on.
Ble* ble_alloc() {
    auto* ble = static_cast<Ble*>(calloc(1, sizeof(Ble)));
    ble->state = BleServiceStateReset;
    ble->event_loop = zelk_event_loop_alloc();
    ble->mailbox_lock = zelk_semaphore_alloc(1, 1);
    ble->ble_lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    ble->status_report_lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    ble->message_queue = zelk_message_queue_alloc(kQueueLength, sizeof(BleServiceObject*));
    ble->engine = ble_command_engine_alloc(ble_commands, BleCommandCount, nullptr, nullptr);
    zelk_event_loop_set_custom_event_callback(ble->event_loop, on_events, ble);
    zelk_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, ZelkEventLoopEventIn, on_service_work,
                                            ble);
    auto* intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    // The callback may run as soon as the channel is open, so the event loop, the mailbox
    // semaphore and the status report lock exist by now. What it parks waits until ble_srv starts
    // the loop.
    ble->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdBle, intercom_rx_callback, ble);
    for(size_t i = 0; i < BleServiceIndexCount; i++) {
        ble->services[i] = ble_service_alloc(&ble_service_descriptors[i], ble->message_queue, ble->intercom_ch);
    }
    ble->error = zelk_string_alloc();
    ble_http_repeater_init();
    ble->on_status_change = zelk_pubsub_alloc();
    ble->current_command_lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    ble->current_command_api_lock = zelk_event_flag_alloc();
    ble->current_command_size = kCommandInitialSize;
    ble->current_command = static_cast<uint8_t*>(calloc(1, ble->current_command_size));
    // Comes last; the first pass of the loop finds the event with the command buffer and its locks
    // in place.
    zelk_event_loop_set_custom_event(ble->event_loop, BleEventTypeInitOnStart);
    return ble;
}

int32_t ble_srv(void* context) {
    (void)context;
    Ble* ble = ble_alloc();
    // Published only after ble_alloc returns, so whoever opens the record finds a complete object.
    zelk_record_create(RECORD_BLE, ble);
    for(;;) zelk_event_loop_run(ble->event_loop);
    return 0;
}
