// The co-processor's firmware version as its own "device_info" prints it
// after "sl_nwp_firmware: ", made from the version bytes of an RPS image.
#pragma once

#include <cstdint>

typedef struct ZelkString ZelkString;

typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build;
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;

// "%x%x.%u.%u.%u.%u.%u.%u": chip id and ROM id in lower-case hexadecimal
// without padding, then major, minor, security, patch, customer id, build.
void sl_rps_format_nwp_version(ZelkString* text, const SlRpsNwpVersion* version);
