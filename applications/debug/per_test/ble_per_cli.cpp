// The BLE test's connection (see ble_per_cli.h).
#include "ble_per_cli.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <cstdio>
#include <cstring>

// Adapts the shared test connection to the BLE test, with one connection pointer and one
// statistics table for the whole module. Opening starts the co-processor's program, a start sends
// the settings as text lines, and stopping or leaving sends a short command and waits. Counts come
// back through update, which passes them on to the application's status text.
#define TAG "BlePerCli"

namespace {

PerCliStats ble_per_cli_stats = PER_CLI_STATS_INIT;

void update(void* app, int32_t tx_dones, int32_t crc_fail, int32_t crc_pass, int32_t rssi) {
    ble_per_test_update(static_cast<BlePerTest*>(app), tx_dones, crc_fail, crc_pass, rssi);
}

const PerCliKind ble_kind = {TAG, "BLE_CLI_Worker", "BLE_CLI_event_loop", "ble_per_test", &ble_per_cli_stats, update};

// The test connection, when one exists (the application's thread only).
CliCommandSlCli* ble_per_cli = nullptr;

constexpr uint32_t kAfterCommandMs = 500;

}  // namespace

void ble_per_cli_config_block(const BlePerCliSettings* s, char* out, size_t size) {
    zelk_check(s && out);
    const char* run = nullptr;
    switch(s->mode) {
    case BLEPerCliSettingsModeRx: run = "rx"; break;
    case BLEPerCliSettingsModeTx: run = "tx"; break;
    default: zelk_crash("Invalid mode");
    }
    // Each setting is a name and a number on its own line, and the run command comes last: channel
    // 0 in Tx mode begins with "channel 0" and ends with "tx".
    const int n = snprintf(out, size, "%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s %d\r\n%s\r\n",
                           "channel", s->channel, "phy_rate", s->rate, "payload_len", s->payload_len, "payload_type",
                           s->payload_type, "mode", s->mode_work, "hopping", s->hopping, "tx_power", s->tx_power, run);
    // snprintf returns the length the whole text needs, so a result of size or more means it was
    // cut; a partial block is never sent.
    zelk_check(n > 0 && (size_t)n < size);
}

bool ble_per_cli_init(BlePerTest* app) {
    if(ble_per_cli) return false;
    ble_per_cli = per_cli_open(&ble_kind, app);
    return per_cli_start_program(ble_per_cli);
}

void ble_per_cli_start(const BlePerCliSettings* settings) {
    if(!ble_per_cli) return;
    // Cleared before the block goes out, so that counts from the new run are not wiped.
    per_cli_stats_clear(&ble_per_cli_stats);
    char block[256];
    ble_per_cli_config_block(settings, block, sizeof(block));
    ble_per_cli_data_tx(block, strlen(block));
    // Puts the cleared counts on the display without waiting for the first report.
    per_cli_show_stats(ble_per_cli);
}

void ble_per_cli_stop(void) {
    if(!ble_per_cli) return;
    ble_per_cli_data_tx("stop\r\n", 6);
    zelk_delay_ms(kAfterCommandMs);
}

void ble_per_cli_deinit(void) {
    if(!ble_per_cli) return;
    ble_per_cli_data_tx("exit\r\n", 6);
    // Leaves the program half a second to act on the command before the connection is closed.
    zelk_delay_ms(kAfterCommandMs);
    ZELK_LOG_D(TAG, "End APP");
    per_cli_close(ble_per_cli);
    ble_per_cli = nullptr;
}

bool ble_per_cli_is_running(void) { return ble_per_cli != nullptr; }

void ble_per_cli_data_tx(const char* text, size_t length) {
    zelk_check(ble_per_cli);
    per_cli_data_tx(ble_per_cli, text, length);
}

bool ble_per_cli_parse_msg(const char* line, char delimiter) {
    return per_cli_stats_parse_line(&ble_per_cli_stats, line, delimiter);
}
