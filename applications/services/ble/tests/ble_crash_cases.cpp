// Misuse of the command engine and the GATT mirror by firmware code, which
// halts the device, run one per child process (see ble_crash_test.cpp).
// Each case runs in the task "crasher".
#include "crash_cases.h"

#include "ble_command_engine.h"
#include "ble_service.h"

#include <zelk/core/message_queue.h>

#include <cstring>

namespace {

// Provides the misuse cases that ble_crash_test.cpp runs by name, each expected to halt the
// device. The engine cases go through run(), which sends one otherwise valid frame to a table of
// two commands. The service cases go through service(), which builds a service with a single
// characteristic of four bytes.
bool handled(BleIntercomFrameGeneric*, void*) { return true; }

// Command 1 has a request handler only.
const BleCommandItem kCommands[] = {{nullptr, nullptr}, {handled, nullptr}};

// The frame is zeroed and declares no data, so the command number and the type are all that can be
// at fault.
void run(uint8_t command, uint8_t type) {
    BleCommandEngine* engine = ble_command_engine_alloc(kCommands, 2, nullptr, nullptr);
    BleIntercomFrameGeneric frame;
    memset(&frame, 0, sizeof(frame));
    frame.header = ble_frame_header(BleIntercomFrameSourceSystem, (BleIntercomFrameType)type, command, 0, 0);
    ble_command_engine_run(engine, &frame, nullptr);
}

const BleCharacteristicDescriptor kChars[] = {{0, 4, 0, "Four"}};
const BleServiceDescriptor kService = {
    BleServiceIndexDeviceInfo, 1, BleServiceInitMethodLocal, kChars, "Test", nullptr, nullptr};
// Lends its address as a non-null channel pointer. It is no real channel, so a case has to halt
// before the channel is used.
int s_channel_stand_in;

BleServiceObject* service() {
    return ble_service_alloc(&kService, zelk_message_queue_alloc(2, sizeof(BleServiceObject*)),
                             reinterpret_cast<IntercomChannel*>(&s_channel_stand_in));
}

}  // namespace

CRASH_CASE(ble_engine_command_zero, InTask) { run(0, BleIntercomFrameTypeRequest); }
CRASH_CASE(ble_engine_command_beyond_its_table, InTask) { run(2, BleIntercomFrameTypeRequest); }
CRASH_CASE(ble_engine_command_without_its_handler, InTask) { run(1, BleIntercomFrameTypeResponse); }
CRASH_CASE(ble_engine_frame_of_unknown_type, InTask) { run(1, BleIntercomFrameTypeUnknown); }
CRASH_CASE(ble_characteristic_value_above_its_capacity, InTask) {
    // One byte more than the capacity of 4.
    const uint8_t value[5] = {};
    ble_characteristic_set_data(service()->chars[0], value, sizeof(value));
}
CRASH_CASE(ble_service_write_beyond_its_characteristics, InTask) {
    const uint8_t value[1] = {};
    // The service has characteristic 0 only, so index 1 is the first one beyond it.
    ble_service_write_data(service(), 1, value, sizeof(value));
}
CRASH_CASE(ble_service_empty_write, InTask) {
    // The pointer and the index are valid, which leaves the size of 0 as the only fault.
    const uint8_t value[1] = {};
    ble_service_write_data(service(), 0, value, 0);
}
CRASH_CASE(ble_service_message_of_500_bytes, InTask) {
    // With its header the message comes to exactly the limit, one byte more than may be sent.
    // Being static, the buffer takes no room on the task's stack.
    static uint8_t data[BLE_INTERCOM_MESSAGE_LIMIT - sizeof(BleIntercomFrameHeader)];
    ble_service_send(service(), BleIntercomFrameTypeRequest, BleServiceCommandUpdate, data, sizeof(data));
}
