// The USB device's descriptors: one configuration with a CDC-NCM function,
// the BOS with WebUSB and Microsoft OS 2.0 capabilities, the strings, and
// the vendor requests that answer the WebUSB landing page and the Microsoft
// OS 2.0 descriptor set. The USB stack calls these on the "USBSrv" thread.
#include "usb_network_options.h"
#include "usb_network_settings.h"

#include "tusb.h"

#include <zelk_hal_version.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t lo(uint16_t v) { return (uint8_t)(v & 0xFF); }
constexpr uint8_t hi(uint16_t v) { return (uint8_t)(v >> 8); }

enum : uint8_t {
    StringLanguage = 0,
    StringManufacturer = 1,
    StringProduct = 2,
    StringSerial = 3,
    StringInterface = 4,
    StringMac = 5,
};

constexpr uint8_t kVendorRequestWebUsb = 1;
constexpr uint8_t kVendorRequestMicrosoft = 2;
constexpr uint16_t kMicrosoftDescriptorIndex = 7;  // MS_OS_20_DESCRIPTOR_INDEX

// clang-format off
constexpr uint8_t kDeviceDescriptor[18] = {
    18, TUSB_DESC_DEVICE, lo(0x0210), hi(0x0210),
    0xEF, 0x02, 0x01,  // miscellaneous device: interface association
    64, lo(USB_NETWORK_VENDOR_ID), hi(USB_NETWORK_VENDOR_ID), lo(USB_NETWORK_PRODUCT_ID), hi(USB_NETWORK_PRODUCT_ID),
    lo(0x0101), hi(0x0101), StringManufacturer, StringProduct, StringSerial, 1,
};
// clang-format on

constexpr uint8_t kDeviceQualifier[10] = {
    10, TUSB_DESC_DEVICE_QUALIFIER, lo(0x0210), hi(0x0210), 0xEF, 0x02, 0x01, 64, 1, 0};

constexpr uint16_t kConfigurationLength = 94;
constexpr uint16_t kSegmentSize = 1514;

// The configuration for one bus speed: only the bulk packet size differs.
constexpr std::array<uint8_t, kConfigurationLength> configuration(uint16_t bulk_size, uint8_t type) {
    // clang-format off
    return {
        // configuration: 94 bytes, 2 interfaces, value 1, bus powered, 500 mA
        9, type, lo(kConfigurationLength), hi(kConfigurationLength), 2, 1, 0, 0x80, 250,
        // interface association: interfaces 0 and 1, communications / NCM
        8, TUSB_DESC_INTERFACE_ASSOCIATION, 0, 2, TUSB_CLASS_CDC, 0x0D, 0, 0,
        // interface 0: communications / NCM, one endpoint
        9, TUSB_DESC_INTERFACE, 0, 0, 1, TUSB_CLASS_CDC, 0x0D, 0, StringInterface,
        // CDC header, 1.10
        5, TUSB_DESC_CS_INTERFACE, 0x00, lo(0x0110), hi(0x0110),
        // CDC union: control 0, data 1
        5, TUSB_DESC_CS_INTERFACE, 0x06, 0, 1,
        // Ethernet networking: MAC in string 5, no statistics, 1514-byte segments, no filters
        13, TUSB_DESC_CS_INTERFACE, 0x0F, StringMac, 0, 0, 0, 0, lo(kSegmentSize), hi(kSegmentSize), 0, 0, 0,
        // NCM 1.00, no capabilities
        6, TUSB_DESC_CS_INTERFACE, 0x1A, lo(0x0100), hi(0x0100), 0,
        // notifications: interrupt IN 1, 64 bytes, interval 10
        7, TUSB_DESC_ENDPOINT, 0x81, TUSB_XFER_INTERRUPT, 64, 0, 10,
        // interface 1 alternate 0: data, no endpoints, NTB protocol
        9, TUSB_DESC_INTERFACE, 1, 0, 0, TUSB_CLASS_CDC_DATA, 0, 1, 0,
        // interface 1 alternate 1: data, two endpoints
        9, TUSB_DESC_INTERFACE, 1, 1, 2, TUSB_CLASS_CDC_DATA, 0, 1, 0,
        // bulk IN 2 and OUT 2
        7, TUSB_DESC_ENDPOINT, 0x82, TUSB_XFER_BULK, lo(bulk_size), hi(bulk_size), 0,
        7, TUSB_DESC_ENDPOINT, 0x02, TUSB_XFER_BULK, lo(bulk_size), hi(bulk_size), 0,
    };
    // clang-format on
}

constexpr auto kConfigurationFull = configuration(64, TUSB_DESC_CONFIGURATION);
constexpr auto kConfigurationHigh = configuration(512, TUSB_DESC_CONFIGURATION);
constexpr auto kOtherSpeedFull = configuration(64, TUSB_DESC_OTHER_SPEED_CONFIG);
constexpr auto kOtherSpeedHigh = configuration(512, TUSB_DESC_OTHER_SPEED_CONFIG);

constexpr uint16_t kMicrosoftSetLength = 178;

// clang-format off
constexpr uint8_t kBos[64] = {
    5, TUSB_DESC_BOS, 64, 0, 3,
    // WebUSB platform capability: version 1.00, vendor code 1, landing page 1
    24, TUSB_DESC_DEVICE_CAPABILITY, DEVICE_CAPABILITY_PLATFORM, 0,
    0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65,
    lo(0x0100), hi(0x0100), kVendorRequestWebUsb, 1,
    // Microsoft OS 2.0 platform capability: Windows 8.1, the set's length, vendor code 2
    28, TUSB_DESC_DEVICE_CAPABILITY, DEVICE_CAPABILITY_PLATFORM, 0,
    0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F,
    0x00, 0x00, 0x03, 0x06, lo(kMicrosoftSetLength), hi(kMicrosoftSetLength), kVendorRequestMicrosoft, 0,
    // USB 2.0 extension: no link power management
    7, TUSB_DESC_DEVICE_CAPABILITY, DEVICE_CAPABILITY_USB20_EXTENSION, 0, 0, 0, 0,
};
// clang-format on

// The registry property's name and value, as UTF-16 with their terminators.
constexpr char kGuidsName[] = "DeviceInterfaceGUIDs";
constexpr char kGuidsValue[] = "{12345678-0D08-43FD-8B3E-127CA8AFFF9D}";

constexpr std::array<uint8_t, kMicrosoftSetLength> microsoft_set() {
    std::array<uint8_t, kMicrosoftSetLength> d{};
    size_t at = 0;
    auto u16 = [&](uint16_t v) {
        d[at++] = lo(v);
        d[at++] = hi(v);
    };
    auto u32 = [&](uint32_t v) {
        u16((uint16_t)(v & 0xFFFF));
        u16((uint16_t)(v >> 16));
    };
    auto utf16 = [&](const char* text, size_t terminators) {
        for(size_t i = 0; text[i]; ++i) u16((uint8_t)text[i]);
        for(size_t i = 0; i < terminators; ++i) u16(0);
    };
    // set header: Windows 8.1, 178 bytes
    u16(10), u16(0x00), u32(0x06030000), u16(kMicrosoftSetLength);
    // configuration subset header: configuration 0, 168 bytes
    u16(8), u16(0x01), d[at++] = 0, d[at++] = 0, u16(168);
    // function subset header: first interface 0, 160 bytes
    u16(8), u16(0x02), d[at++] = 0, d[at++] = 0, u16(160);
    // compatible id "WINNCM", no sub-compatible id
    u16(20), u16(0x03);
    for(char c : {'W', 'I', 'N', 'N', 'C', 'M', '\0', '\0'}) d[at++] = (uint8_t)c;
    at += 8;
    // registry property: REG_MULTI_SZ DeviceInterfaceGUIDs
    u16(132), u16(0x04), u16(7);
    u16((uint16_t)(2 * sizeof(kGuidsName)));
    utf16(kGuidsName, 1);
    u16((uint16_t)(2 * (sizeof(kGuidsValue) + 1)));
    utf16(kGuidsValue, 2);
    return d;
}

constexpr auto kMicrosoftSet = microsoft_set();
static_assert(kMicrosoftSet[kMicrosoftSetLength - 1] == 0 && kMicrosoftSet[kMicrosoftSetLength - 4] == 0,
              "the set ends with the value's two terminators");

// String descriptors: at most 32 UTF-16 characters after the header.
constexpr size_t kStringMax = 32;
uint16_t s_string[1 + kStringMax];

const uint16_t* string_descriptor(const char* text) {
    size_t n = 0;
    while(text[n] && n < kStringMax) {
        s_string[1 + n] = (uint8_t)text[n];
        ++n;
    }
    s_string[0] = (uint16_t)((TUSB_DESC_STRING << 8) | (2 * n + 2));
    return s_string;
}

// The WebUSB URL descriptor: "http://" (scheme 0) and "<host name>.local".
uint8_t s_url[3 + 63 + 6];

}  // namespace

extern "C" {

const uint8_t* tud_descriptor_device_cb(void) { return kDeviceDescriptor; }

const uint8_t* tud_descriptor_device_qualifier_cb(void) { return kDeviceQualifier; }

const uint8_t* tud_descriptor_configuration_cb(uint8_t index) {
    if(index != 0) return nullptr;
    return tud_speed_get() == TUSB_SPEED_HIGH ? kConfigurationHigh.data() : kConfigurationFull.data();
}

const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index) {
    if(index != 0) return nullptr;
    return tud_speed_get() == TUSB_SPEED_HIGH ? kOtherSpeedFull.data() : kOtherSpeedHigh.data();
}

const uint8_t* tud_descriptor_bos_cb(void) { return kBos; }

const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t) {
    char text[2 * kStringMax + 1];
    switch(index) {
    case StringLanguage:
        s_string[0] = (uint16_t)((TUSB_DESC_STRING << 8) | 4);
        s_string[1] = 0x0409;
        return s_string;
    case StringManufacturer: return string_descriptor(USB_NETWORK_MANUFACTURER);
    case StringProduct: return string_descriptor("KIVO Box USB Ethernet");
    case StringSerial: {
        const uint8_t* uid = zelk_hal_version_uid();
        size_t n = 0;
        for(size_t i = 0; i < zelk_hal_version_uid_size() && n + 2 < sizeof(text); ++i) {
            n += (size_t)snprintf(text + n, sizeof(text) - n, "%02x", uid[i]);
        }
        return string_descriptor(text);
    }
    case StringInterface: return string_descriptor("Network Interface");
    case StringMac: {
        const uint8_t* mac = usb_network_settings_get_mac_address();
        snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        return string_descriptor(text);
    }
    default: return nullptr;
    }
}

bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request) {
    if(stage != CONTROL_STAGE_SETUP) return true;
    if(request->bmRequestType_bit.type != TUSB_REQ_TYPE_VENDOR) return false;
    if(request->bRequest == kVendorRequestWebUsb) {
        const char* host = usb_network_settings_get_hostname();
        const size_t n = strlen(host);
        s_url[0] = (uint8_t)(n + 9);
        s_url[1] = 3;  // WEBUSB_URL
        s_url[2] = 0;  // "http://"
        memcpy(s_url + 3, host, n);
        memcpy(s_url + 3 + n, ".local", 6);
        return tud_control_xfer(rhport, request, s_url, s_url[0]);
    }
    if(request->bRequest == kVendorRequestMicrosoft && request->wIndex == kMicrosoftDescriptorIndex) {
        return tud_control_xfer(rhport, request, const_cast<uint8_t*>(kMicrosoftSet.data()), kMicrosoftSetLength);
    }
    return false;
}

}  // extern "C"
