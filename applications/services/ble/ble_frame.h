// The Ble channel's message, both directions: a 12-byte little-endian
// header and `data_size` bytes. System frames carry the BLE service's
// commands, Service frames the GATT mirror's (ble_service.h). The one place
// that knows the layout and which messages the co-processor may send.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum : uint8_t {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

typedef enum : uint8_t {
    BleCommandUnknown = 0,
    BleCommandInit = 1,
    BleCommandEnable = 2,
    BleCommandDisable = 3,
    BleCommandGetStatus = 4,
    BleCommandSetStatus = 5,
    BleCommandForgetPairing = 6,
    BleCommandSetDeviceName = 7,
    BleCommandCount = 8,
} BleSystemCommand;

typedef enum : uint8_t {
    BleServiceCommandUnknown = 0,
    BleServiceCommandInit = 1,
    BleServiceCommandRun = 2,
    BleServiceCommandUpdate = 3,
} BleServiceCommandEnum;

typedef struct __attribute__((packed)) {
    BleIntercomFrameSource source;
    BleIntercomFrameType frame_type;
    uint8_t command;  // BleSystemCommand or BleServiceCommandEnum, by source
    uint8_t reserved0;
    uint16_t service_index;  // Service frames only
    uint8_t result;          // 1 success, 0 failure
    uint8_t reserved1;
    uint32_t data_size;
} BleIntercomFrameHeader;
static_assert(sizeof(BleIntercomFrameHeader) == 12, "the Ble frame header is 12 bytes");

// Every message, header included, stays below this many bytes.
#define BLE_INTERCOM_MESSAGE_LIMIT 500u
#define BLE_INTERCOM_FRAME_DATA_MAX (BLE_INTERCOM_MESSAGE_LIMIT - sizeof(BleIntercomFrameHeader))

typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_INTERCOM_FRAME_DATA_MAX];
} BleIntercomFrameGeneric;

// Why a message from the co-processor is refused, or NULL when it is one
// the firmware takes: a whole header and exactly data_size bytes below the
// limit; a System Response to one of the firmware's commands or a SetStatus
// Request; a Service frame for one of the five services that is an Init
// Response or an Update Request or Response.
const char* ble_frame_check_received(const uint8_t* data, size_t size);

// The header of an outgoing message.
BleIntercomFrameHeader ble_frame_header(BleIntercomFrameSource source, BleIntercomFrameType type, uint8_t command,
                                        uint16_t service_index, uint32_t data_size);
