// The calls of other threads: one command at a time through current_command.
#include "ble_i.h"
#include "ble_services_u5.h"

#include <zelk/core/check.h>
#include <zelk/core/event_loop.h>

#include <cstdlib>
#include <cstring>

namespace {

// Sends a System command with `data` (`data_size` bytes) and waits for its
// end; the command's data, as the service left it, is copied back.
bool ble_send_message(Ble* ble, BleSystemCommand command, void* data, size_t data_size) {
    zelk_check(ble);
    // Held until the result has been read, so a second caller cannot overwrite the shared command
    // buffer while the service works on it.
    zelk_check(zelk_mutex_acquire(ble->current_command_lock, ZelkWaitForever) == ZelkStatusOk);
    // A done flag left by an earlier command would end the wait below at once, so it is cleared
    // before the service is woken.
    zelk_event_flag_clear(ble->current_command_api_lock, BLE_COMMAND_DONE);
    // The buffer grows to the largest command so far and is not shrunk here: Enable needs 12 + 0 +
    // 1 = 13 bytes, GetStatus 12 + 20 + 1 = 33.
    const size_t needed = sizeof(BleIntercomFrameHeader) + data_size + 1;
    if(ble->current_command_size < needed) {
        ble->current_command = static_cast<uint8_t*>(realloc(ble->current_command, needed));
        ble->current_command_size = needed;
    }
    memset(ble->current_command, 0, ble->current_command_size);
    BleIntercomFrameGeneric* frame = ble_current_command(ble);
    frame->header =
        ble_frame_header(BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, command, 0, (uint32_t)data_size);
    if(data_size) memcpy(frame->data, data, data_size);
    // The frame must be complete by now: from here until the done flag it is the service thread's
    // to read and to write the result into.
    zelk_event_loop_set_custom_event(ble->event_loop, BleEventTypeIncomingMessage);
    zelk_event_flag_wait(ble->current_command_api_lock, BLE_COMMAND_DONE, ZelkFlagWaitAny, ZelkWaitForever);
    const bool result = frame->header.result != 0;
    // Copied on failure too, so the caller gets the data even when the result is false.
    if(data_size) memcpy(data, frame->data, data_size);
    memset(ble->current_command, 0, ble->current_command_size);
    zelk_mutex_release(ble->current_command_lock);
    return result;
}

BleServiceObject* uart_service(Ble* ble, BleUartChannel channel) {
    zelk_check(ble);
    zelk_check(channel <= BleUartChannelHM10);
    return ble->services[channel == BleUartChannelNordic ? BleServiceIndexNordicUart : BleServiceIndexHm10Uart];
}

}  // namespace

bool ble_start(Ble* ble) { return ble_send_message(ble, BleCommandEnable, nullptr, 0); }

bool ble_stop(Ble* ble) { return ble_send_message(ble, BleCommandDisable, nullptr, 0); }

bool ble_get_status(Ble* ble, BleStatus* status) {
    zelk_check(status);
    // These zeros also travel as the request's data, so whatever a short answer does not fill
    // stays zero.
    memset(status, 0, sizeof(*status));
    return ble_send_message(ble, BleCommandGetStatus, status, sizeof(*status));
}

bool ble_forget(Ble* ble) {
    BleStatus status;
    if(!ble_get_status(ble, &status)) return false;
    if(status.state == BleServiceStateReset || status.state == BleServiceStateError) return false;
    return ble_send_message(ble, BleCommandForgetPairing, nullptr, 0);
}

// UART data bypasses current_command, so there is no result to hand back.
void ble_uart_tx_data(Ble* ble, BleUartChannel channel, const uint8_t* data, size_t size) {
    ble_service_write_data(uart_service(ble, channel), BLE_UART_TX_INDEX, data, size);
}

void ble_uart_set_rx_callback(Ble* ble, BleUartChannel channel, BleUartRxCallback callback, void* context) {
    ble_service_register_update_callback(uart_service(ble, channel), BLE_UART_RX_INDEX, callback, context);
}

void ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleUartTxDoneCallback callback, void* context) {
    ble_service_register_transmission_done_callback(uart_service(ble, channel), BLE_UART_TX_INDEX, callback, context);
}
