// The firmware version stored in a co-processor RPS image: the four bytes at
// offset 12 and the four at offset 44.
#pragma once

#include <storage.h>

#include <cstdint>

typedef struct __attribute__((packed)) {
    uint8_t build;
    uint8_t security;
    uint8_t minor;
    uint8_t major;
} UpdaterRpsFwVersion;

typedef struct __attribute__((packed)) {
    uint8_t patch;
    uint8_t customer_id;
    uint8_t rom_id;
    uint8_t chip_id;
} UpdaterRpsExtFwVersion;

inline constexpr uint32_t kUpdaterRpsFwVersionOffset = 12;
inline constexpr uint32_t kUpdaterRpsExtFwVersionOffset = 44;

// False on a failed seek or a short read. Leaves the file's position moved.
bool updater_rps_read_version(File* file, UpdaterRpsFwVersion* version, UpdaterRpsExtFwVersion* ext_version);
