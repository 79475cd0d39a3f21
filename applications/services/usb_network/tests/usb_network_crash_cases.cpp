// Misuse of the USB network's record that halts the device.
#include "crash_cases.h"

#include <usb_network.h>

CRASH_CASE(pool_check_of_null_record, InTask) {
    const uint8_t address[4] = {10, 0, 4, 21};
    usb_network_is_dhcp_addr(nullptr, address);
}
CRASH_CASE(pool_check_of_null_address, InTask) {
    static uint8_t record[512];
    usb_network_is_dhcp_addr(reinterpret_cast<UsbNetwork*>(record), nullptr);
}
