/*
 * Builds the header of outgoing messages and decides which incoming ones are taken. The check goes
 * from the size to the header and then to the combination of source, type and command, and returns
 * a fixed text for the first rule broken.
 */
#include "ble_frame.h"

#include "ble_service.h"

#include <cstring>

const char* ble_frame_check_received(const uint8_t* data, size_t size) {
    if(size < sizeof(BleIntercomFrameHeader)) return "shorter than its header";
    if(size >= BLE_INTERCOM_MESSAGE_LIMIT) return "500 bytes or more";
    BleIntercomFrameHeader header;
    // Copied out because the received bytes need not be aligned for the header's wider fields.
    memcpy(&header, data, sizeof(header));
    // The size check above keeps this subtraction from wrapping: a 32-byte message must state 20
    // data bytes.
    if(header.data_size != size - sizeof(header)) return "data size does not match the message";
    const bool request = header.frame_type == BleIntercomFrameTypeRequest;
    const bool response = header.frame_type == BleIntercomFrameTypeResponse;
    if(!request && !response) return "unknown frame type";
    if(header.source == BleIntercomFrameSourceSystem) {
        if(header.command == BleCommandUnknown || header.command >= BleCommandCount) return "unknown command";
        // The co-processor asks for nothing but SetStatus, which is never
        // answered; any other request would run the firmware's own handler.
        if(request != (header.command == BleCommandSetStatus)) return "no handler for this frame";
        return nullptr;
    }
    if(header.source == BleIntercomFrameSourceService) {
        // The index must be below the count before anyone uses it to pick a service.
        if(header.service_index >= BleServiceIndexCount) return "no such service";
        if(header.command == BleServiceCommandInit && response) return nullptr;
        if(header.command == BleServiceCommandUpdate) return nullptr;
        return "unknown command";
    }
    return "unknown source";
}

BleIntercomFrameHeader ble_frame_header(BleIntercomFrameSource source, BleIntercomFrameType type, uint8_t command,
                                        uint16_t service_index, uint32_t data_size) {
    BleIntercomFrameHeader header;
    // Clears the reserved bytes too, so no stack contents go out on the link.
    memset(&header, 0, sizeof(header));
    header.source = source;
    header.frame_type = type;
    header.command = command;
    header.service_index = service_index;
    // Requests also start out as success; a sender reporting failure has to set 0 itself.
    header.result = 1;
    header.data_size = data_size;
    return header;
}
