// The USB network's settings: host name and the device's own address, read
// once at start from "/ext/data/settings/usb_network_settings.json" (never
// written by the firmware; any key may be missing). Problems with the file
// keep the defaults: "kivobox", 10.0.4.20, 255.255.255.0, no gateway.
#pragma once

#include <cstddef>
#include <cstdint>

#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"

typedef struct {
    uint8_t a, b, c, d;
} UsbNetworkIp;

typedef struct {
    UsbNetworkIp ip;
    UsbNetworkIp netmask;
    UsbNetworkIp gateway;
} UsbNetworkAddress;

// Resets to the defaults, then reads the file through the storage client.
void usb_network_settings_load(void);
// Resets to the defaults, then applies the JSON text of a settings file;
// false (and a log line) when it is not JSON.
bool usb_network_settings_apply(const char* text, size_t length);

const char* usb_network_settings_get_hostname(void);
const UsbNetworkAddress* usb_network_settings_get_address(void);
// The hardware identity's USB MAC address: the computer's side of the link.
const uint8_t* usb_network_settings_get_mac_address(void);
