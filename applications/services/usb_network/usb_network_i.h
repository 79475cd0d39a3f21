// Inside the USB network service, shared with its tests.
#pragma once

#include "usb_network_settings.h"

#include <cstdint>

inline constexpr int kUsbNetworkPoolSize = 3;

// The last address bytes of the DHCP pool for the device's address: the
// values after its own, skipping its own and 0, counting modulo 256.
void usb_network_pool(const UsbNetworkIp& device, uint8_t last[kUsbNetworkPoolSize]);
