// The BLE service's system commands: what each does when it is to be sent
// (request handlers, by the firmware's state) and when the co-processor
// answers (response handlers). All run on the service thread.
#include "ble_i.h"
#include "ble_http_repeater.h"

#include "intercom.h"

#include <device_name.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstring>

#define TAG "BLE_U5"

namespace {

// Puts the co-processor's result where ble_send_message reads it. This has to happen before the
// done flag is set, because the woken caller reads the result and then zeroes the buffer.
void copy_result(Ble* ble, const BleIntercomFrameGeneric* frame) {
    ble_current_command(ble)->header.result = frame->header.result;
}

// Reads the current name and sends it as a SetDeviceName request. The given frame only lends its
// header, so an Init answer serves as well as a real request: command and size are replaced here,
// source and type in ble_command_common_process.
void send_device_name(BleIntercomFrameGeneric* frame, Ble* ble) {
    auto* device_name = static_cast<DeviceName*>(zelk_record_open(RECORD_DEVICE_NAME));
    ZelkString* name = zelk_string_alloc();
    device_name_get(device_name, name);
    zelk_record_close(RECORD_DEVICE_NAME);
    BleIntercomFrameGeneric message;
    message.header = frame->header;
    message.header.command = BleCommandSetDeviceName;
    const size_t length = zelk_string_size(name);
    // Guards the copy into the 488 data bytes. The send itself is stricter: 12 + 488 = 500 is not
    // below the message limit, so the longest name that goes out is 487 bytes.
    zelk_check(length <= sizeof(message.data));
    message.header.data_size = (uint32_t)length;
    memcpy(message.data, zelk_string_get_cstr(name), length);
    zelk_string_free(name);
    ble_command_request_process(&message, ble);
}

// The status check of a GetStatus answer and a SetStatus request.
bool status_check(Ble* ble, const BleIntercomFrameGeneric* frame) {
    if(frame->header.result == 0) {
        ble->state = BleServiceStateError;
        ZELK_LOG_W(TAG, "Failed to get state from remote");
        return false;
    }
    // The error state is sticky here: once it is set, even a good status from the co-processor is
    // refused and does not clear it.
    if(ble->state == BleServiceStateError) {
        ZELK_LOG_W(TAG, "Local service error");
        return false;
    }
    if(frame->header.data_size != sizeof(BleStatus)) {
        ZELK_LOG_W(TAG, "Status of %lu bytes dropped", (unsigned long)frame->header.data_size);
        return false;
    }
    BleStatus status;
    memcpy(&status, frame->data, sizeof(status));
    // An error reported by the co-processor becomes the local state as well. Any other reported
    // state leaves ble->state alone; the Enable and Disable answers move it between Ready and
    // Advertising.
    if(status.state == BleServiceStateError) {
        ble->state = BleServiceStateError;
        ZELK_LOG_W(TAG, "Remote service error");
        return false;
    }
    return true;
}

// Requests ---------------------------------------------------------------------

bool ble_command_init_request(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    // Only Reset sends the command. The three states past initialization count as success without
    // asking the co-processor, while during initialization nothing is sent and the command is not
    // completed here.
    switch(ble->state) {
    case BleServiceStateReset: ble_command_request_process(frame, ble); return true;
    case BleServiceStateReady:
    case BleServiceStateAdvertising:
    case BleServiceStateConnected: ble_command_complete(ble, true); return true;
    case BleServiceStateError:
        ZELK_LOG_W(TAG, "No init, error occured");
        ble_command_complete(ble, false);
        return false;
    default: return true;
    }
}

bool ble_command_enable_request(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    switch(ble->state) {
    case BleServiceStateReady: ble_command_request_process(frame, ble); return true;
    case BleServiceStateAdvertising:
    case BleServiceStateConnected: ble_command_complete(ble, true); return true;
    case BleServiceStateError:
        ZELK_LOG_W(TAG, "No enable, error occured");
        ble_command_complete(ble, false);
        return false;
    // Reset and Initialization end up here. The command is neither sent nor completed, so the
    // caller of ble_start goes on waiting while the frame stays in current_command.
    default:
        // Sent once the GATT services are up.
        ble->command_deferred = true;
        return true;
    }
}

bool ble_command_disable_request(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    // Error is the only state that stops a disable; in every other one, Advertising or not, the
    // co-processor is asked.
    if(ble->state == BleServiceStateError) {
        ZELK_LOG_W(TAG, "No disable, error occured");
        ble_command_complete(ble, false);
        return false;
    }
    ble_command_request_process(frame, ble);
    return true;
}

// Passes the frame on whatever the state, for GetStatus and ForgetPairing. ble_forget does its own
// state check beforehand.
bool ble_command_send_request(BleIntercomFrameGeneric* frame, void* context) {
    ble_command_request_process(frame, static_cast<Ble*>(context));
    return true;
}

bool ble_command_set_device_name_request(BleIntercomFrameGeneric* frame, void* context) {
    send_device_name(frame, static_cast<Ble*>(context));
    return true;
}

// SetStatus comes from the co-processor, unasked, and is not answered.
bool ble_command_set_status_request(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    const bool result = status_check(ble, frame);
    // Looks at the size alone and not at the check's result, so a status that reports an error
    // still updates the address and reaches the subscribers.
    if(frame->header.data_size == sizeof(BleStatus)) {
        BleStatus status;
        memcpy(&status, frame->data, sizeof(status));
        memcpy(ble->remote_device_address, status.remote_device_address, sizeof(ble->remote_device_address));
        // A text that fills the whole field would have no end, so the last byte is always made
        // NUL.
        ble->remote_device_address[sizeof(ble->remote_device_address) - 1] = '\0';
        // The message carries no data; the new address is already in the Ble object when
        // subscribers are called.
        zelk_pubsub_publish(ble->on_status_change, nullptr);
    }
    return result;
}

// Responses ------------------------------------------------------------------------

bool ble_command_init_response(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    ble_services_init_start(ble);
    send_device_name(frame, ble);
    return true;
}

bool ble_command_enable_response(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    copy_result(ble, frame);
    ble->state = frame->header.result ? BleServiceStateAdvertising : BleServiceStateError;
    // Saved whatever the co-processor answered, so a failed enable is still remembered as enabled.
    ble_settings_save_enabled(true);
    ble_command_release_internal_lock(ble);
    zelk_event_flag_set(ble->current_command_api_lock, BLE_COMMAND_DONE);
    // Started after the done flag, so ble_start may return before the bridge is running.
    ble_http_repeater_start(ble);
    return frame->header.result != 0;
}

bool ble_command_disable_response(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    copy_result(ble, frame);
    ble->state = frame->header.result ? BleServiceStateReady : BleServiceStateError;
    ble_settings_save_enabled(false);
    zelk_event_flag_set(ble->current_command_api_lock, BLE_COMMAND_DONE);
    // Stopping joins the bridge thread and can take a while. The done flag is already set, so the
    // caller of ble_stop does not wait for it.
    ble_http_repeater_stop();
    return frame->header.result != 0;
}

bool ble_command_get_status_response(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    const bool result = status_check(ble, frame);
    BleIntercomFrameGeneric* command = ble_current_command(ble);
    // An answer of the wrong size fails status_check, yet its bytes are still copied, at most 20
    // of them.
    const size_t size = frame->header.data_size < sizeof(BleStatus) ? frame->header.data_size : sizeof(BleStatus);
    // The buffer may be too small for a status: 32 bytes are needed, and one that has held only
    // commands without data has 13.
    if(ble->current_command_size >= sizeof(BleIntercomFrameHeader) + sizeof(BleStatus)) {
        memcpy(command->data, frame->data, size);
    }
    // This is the outcome of status_check and not the co-processor's own result, so a successful
    // answer that reports the Error state makes ble_get_status return false.
    command->header.result = result ? 1 : 0;
    zelk_event_flag_set(ble->current_command_api_lock, BLE_COMMAND_DONE);
    return result;
}

bool ble_command_forget_pairing_response(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    copy_result(ble, frame);
    zelk_event_flag_set(ble->current_command_api_lock, BLE_COMMAND_DONE);
    return frame->header.result != 0;
}

bool ble_command_set_device_name_response(BleIntercomFrameGeneric* frame, void* context) {
    auto* ble = static_cast<Ble*>(context);
    copy_result(ble, frame);
    // No done flag is set here: none of the API calls sends this command, so no caller waits for
    // it.
    ble_command_release_internal_lock(ble);
    return frame->header.result != 0;
}

}  // namespace

// Indexed by BleSystemCommand, so the rows must keep the order of that enum. Row 0 is empty
// because the engine halts on code 0, and SetStatus has no response handler because the firmware
// never sends it.
const BleCommandItem ble_commands[BleCommandCount] = {
    {nullptr, nullptr},
    {ble_command_init_request, ble_command_init_response},
    {ble_command_enable_request, ble_command_enable_response},
    {ble_command_disable_request, ble_command_disable_response},
    {ble_command_send_request, ble_command_get_status_response},
    {ble_command_set_status_request, nullptr},
    {ble_command_send_request, ble_command_forget_pairing_response},
    {ble_command_set_device_name_request, ble_command_set_device_name_response},
};

// Rewrites source and type in the caller's frame before sending, which lets a received frame or a
// copied header be reused for a new message.
void ble_command_common_process(BleIntercomFrameGeneric* frame, Ble* ble, BleIntercomFrameType type) {
    frame->header.source = BleIntercomFrameSourceSystem;
    frame->header.frame_type = type;
    const size_t size = sizeof(BleIntercomFrameHeader) + frame->header.data_size;
    zelk_check(size < BLE_INTERCOM_MESSAGE_LIMIT);
    // Waits without limit for the link to take the message; a partly sent one halts the device.
    zelk_check(intercom_tx(ble->intercom_ch, frame, size, ZelkWaitForever) == size);
}

void ble_command_request_process(BleIntercomFrameGeneric* frame, Ble* ble) {
    ble_command_common_process(frame, ble, BleIntercomFrameTypeRequest);
}

void ble_command_release_internal_lock(Ble* ble) {
    // A command from the API is locked by the calling thread, which releases the lock itself in
    // ble_send_message. Only a lock held by the current thread, the service's own, is released
    // here.
    if(zelk_mutex_get_owner(ble->current_command_lock) == zelk_thread_get_current_id()) {
        zelk_mutex_release(ble->current_command_lock);
    }
}

// Ends the current command without an answer from the co-processor. The done flag comes last,
// because the waiting thread may read and clear the buffer as soon as it is set.
void ble_command_complete(Ble* ble, bool result) {
    ble_current_command(ble)->header.result = result ? 1 : 0;
    ble->command_deferred = false;
    ble_command_release_internal_lock(ble);
    zelk_event_flag_set(ble->current_command_api_lock, BLE_COMMAND_DONE);
}
