// The BLE service (record "ble"): the co-processor's Bluetooth Low Energy
// side over the link's Ble channel. It brings up the co-processor's GATT
// server with the five services the firmware mirrors (ble_service.h),
// switches advertising on and off, reports connection and pairing, forgets
// pairings, keeps the advertised name equal to the device name and
// remembers across restarts whether BLE was enabled ("enabled" in
// /ext/apps_data/ble/settings.json). While BLE is enabled a bridge carries
// raw HTTP between a phone on the Nordic UART service and the local HTTP
// API (ble_http_repeater.h).
//
// Threading rules:
//   - ble_start, ble_stop, ble_get_status and ble_forget are for any thread
//     but the service thread "BleSrv"; one command is in flight at a time
//     (later callers wait for it) and each waits for the co-processor's
//     answer;
//   - the UART calls may come from any thread; their callbacks run on the
//     service thread and must not call the four commands above;
//   - a NULL record or argument, and a UART channel above 1, halt the
//     device.
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_BLE "ble"

typedef enum : uint8_t {
    BleServiceStateReset = 0,
    BleServiceStateInitialization = 1,
    BleServiceStateReady = 2,
    BleServiceStateAdvertising = 3,
    BleServiceStateConnected = 4,
    BleServiceStateError = 5,
} BleServiceState;

typedef enum : uint8_t {
    BlePairingStateUnkown = 0,
    BlePairingStateNotPaired = 1,
    BlePairingStatePaired = 2,
} BlePairingState;

#define BLE_REMOTE_DEVICE_ADDRESS_SIZE 18

// The co-processor's view, as it travels on the link (20 bytes).
typedef struct __attribute__((packed)) {
    BleServiceState state;
    BlePairingState pairing;
    char remote_device_address[BLE_REMOTE_DEVICE_ADDRESS_SIZE];  // text, NUL-padded
} BleStatus;
static_assert(sizeof(BleStatus) == 20, "a BLE status is 20 bytes on the link");

typedef enum : uint8_t {
    BleUartChannelNordic = 0,
    BleUartChannelHM10 = 1,
} BleUartChannel;

typedef struct Ble Ble;

// A value a phone wrote; `data` is valid only during the call.
typedef void (*BleUartRxCallback)(size_t size, const uint8_t* data, void* context);
// The co-processor has sent the TX characteristic's value.
typedef void (*BleUartTxDoneCallback)(void* context);

// Service entry (row "BleSrv", application id "ble"): builds the service,
// creates the record and runs it for ever.
int32_t ble_srv(void* context);

// Advertising on and the bridge started; "enabled" is saved true.
bool ble_start(Ble* ble);
// Advertising off and the bridge stopped; "enabled" is saved false.
bool ble_stop(Ble* ble);
// The co-processor's status.
bool ble_get_status(Ble* ble, BleStatus* status);
// Forgets the pairings; false without asking when the status cannot be
// read or reports Reset or Error.
bool ble_forget(Ble* ble);

// Writes the TX characteristic of a UART service (1..237 bytes for Nordic,
// 1..100 for HM10; more is a crash).
void ble_uart_tx_data(Ble* ble, BleUartChannel channel, const uint8_t* data, size_t size);
// A NULL callback removes the callback and its context.
void ble_uart_set_rx_callback(Ble* ble, BleUartChannel channel, BleUartRxCallback callback, void* context);
void ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleUartTxDoneCallback callback, void* context);
