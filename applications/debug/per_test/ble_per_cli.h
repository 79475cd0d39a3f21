// The BLE packet-error-rate test's connection to the co-processor's
// "ble_per_test" program (per_cli.h has the threading rules). One
// connection at a time; it lives from the first start of a test until the
// application leaves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "per_cli.h"

typedef PerCliStatsCmdType BlePerCliStatsCmdType;

typedef enum : uint8_t {
    BLEPerCliSettingsModeTx = 0,
    BLEPerCliSettingsModeRx = 1,
} BLEPerCliSettingsMode;

// The test's settings, in the order the settings list shows them.
typedef struct {
    uint8_t mode_work;     // Burst 0, Continuous 1, Carrier 2
    uint8_t mode;          // BLEPerCliSettingsMode
    uint8_t channel;       // 0..39 for 2402..2480 MHz
    uint8_t rate;          // 1Mbps 0, 2Mbps 1, 125Kbps 2, 500Kbps 3
    uint8_t payload_len;   // 1..255
    uint8_t payload_type;  // 0..7
    uint8_t hopping;       // none 0, fixed 1, random 2
    uint8_t tx_power;      // 1..10 dBm, 127 the most
} BlePerCliSettings;

typedef struct PerTestApp BlePerTest;

// False when a connection exists already, or when the program did not
// answer within 5 s (the connection then stays, and a later start finds it).
bool ble_per_cli_init(BlePerTest* app);
// Clears the statistics and sends the settings and the run (nothing without
// a connection). A mode other than Tx or Rx halts with "Invalid mode".
void ble_per_cli_start(const BlePerCliSettings* settings);
// Ends the run; the program and the connection stay.
void ble_per_cli_stop(void);
// Ends the program and the connection.
void ble_per_cli_deinit(void);
bool ble_per_cli_is_running(void);
void ble_per_cli_data_tx(const char* text, size_t length);
bool ble_per_cli_parse_msg(const char* line, char delimiter);

// The block of lines a start sends for these settings.
void ble_per_cli_config_block(const BlePerCliSettings* settings, char* out, size_t size);

// The status label's text (BlePerTest's update, from the worker).
void ble_per_test_update(BlePerTest* app, int32_t tx_dones, int32_t crc_fail, int32_t crc_pass, int32_t rssi);
