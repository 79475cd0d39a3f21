// The Wi-Fi packet-error-rate test's connection to the co-processor's
// "wifi_rf_test" program (per_cli.h has the threading rules). One
// connection at a time; it lives for one test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "per_cli.h"

typedef PerCliStatsCmdType WifiPerCliStatsCmdType;

typedef enum : uint8_t {
    WifiPerCliSettingsModeTx = 0,
    WifiPerCliSettingsModeRx = 1,
} WifiPerCliSettingsMode;

typedef struct {
    const char* mode_work;  // "burst", "continuous", "cw", "cw_low", "cw_high"
    uint8_t mode;           // WifiPerCliSettingsMode
    uint8_t channel;        // 1..14
    const char* rate;       // "1" ... "802.11n"
    uint8_t tx_power;       // 2..18 dBm, 127 the most
} WifiPerCliSettings;

typedef struct PerTestApp WifiPerTest;

// Opens the connection, starts the program and sends the settings and the
// run; false when a connection exists or the program did not answer within
// 5 s (the caller then ends it with wifi_per_cli_stop).
bool wifi_per_cli_start(WifiPerTest* app, const WifiPerCliSettings* settings);
// Ends the run, the program and the connection (nothing without one).
void wifi_per_cli_stop(void);
void wifi_per_cli_data_tx(const char* text, size_t length);
bool wifi_per_cli_parse_msg(const char* line, char delimiter);

void wifi_per_cli_config_block(const WifiPerCliSettings* settings, char* out, size_t size);

void wifi_per_test_update(WifiPerTest* app, int32_t tx_dones, int32_t crc_fail, int32_t crc_pass, int32_t rssi);
