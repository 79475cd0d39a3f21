// The five GATT services the device serves, in index order: Device
// Information (serial number and revisions from the device information
// keys), Battery (level and status from the power service), the Nordic and
// HM10 UART services, and Device Events (a mask of events a phone has not
// yet seen, sent again when its transmission is not confirmed).
#pragma once

#include "ble_service.h"

#include <cstdint>

extern const BleServiceDescriptor ble_service_descriptors[BleServiceIndexCount];

// UART characteristics, the same in both UART services.
#define BLE_UART_RX_INDEX 0
#define BLE_UART_TX_INDEX 1
#define BLE_NORDIC_UART_CAPACITY 237
#define BLE_HM10_UART_CAPACITY 100

// Battery Level Status layout of the Bluetooth Battery Service: a flags
// byte of 0, then the 16-bit little-endian power state.
#define BLE_BATTERY_STATUS_SIZE 3
void ble_battery_status_value(bool battery_present, bool charging, uint8_t out[BLE_BATTERY_STATUS_SIZE]);

typedef enum : uint8_t {
    BleServiceDeviceEventFlagBitNameChange = 0,
    BleServiceDeviceEventFlagBitCount = 1,
} BleServiceDeviceEventFlagBit;

// Any thread: marks the event for the phone; a bit beyond the known ones is
// a crash.
void ble_service_device_events_set_bit(BleServiceObject* service, uint8_t bit);
// How long a sent Event Flags value waits for its transmit-done before the
// events are put back.
#define BLE_DEVICE_EVENTS_TX_TIMEOUT_MS 500
