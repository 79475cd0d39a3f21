// The Wi-Fi test's connection (see wifi_per_cli.h).
#include "wifi_per_cli.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <cstdio>
#include <cstring>

// Drives one Wi-Fi test over the shared connection module. A start opens the connection, waits for
// the program to answer, then sends the settings and the run command as one block; a stop sends
// the closing commands with pauses and frees the connection. The table and the connection pointer
// are module-wide, so there is one test at a time.
#define TAG "WifiPerCli"

namespace {

PerCliStats wifi_per_cli_stats = PER_CLI_STATS_INIT;

void update(void* app, int32_t tx_dones, int32_t crc_fail, int32_t crc_pass, int32_t rssi) {
    wifi_per_test_update(static_cast<WifiPerTest*>(app), tx_dones, crc_fail, crc_pass, rssi);
}

const PerCliKind wifi_kind = {TAG,   "WiFi_CLI_Worker", "WiFi_CLI_event_loop", "wifi_rf_test", &wifi_per_cli_stats,
                              update};

// Non-null from the opening until wifi_per_cli_stop, also after a start that got no answer; until
// then a new start is refused.
CliCommandSlCli* wifi_per_cli = nullptr;

constexpr uint32_t kAfterTxStopMs = 1000;
constexpr uint32_t kAfterExitMs = 500;

}  // namespace

void wifi_per_cli_config_block(const WifiPerCliSettings* s, char* out, size_t size) {
    zelk_check(s && out && s->mode_work && s->rate);
    int n = snprintf(out, size, "%s %d\r\n%s %s\r\n%s %d\r\n%s %s\r\n", "set_power", s->tx_power, "set_rate", s->rate,
                     "set_channel", s->channel, "set_mode", s->mode_work);
    // snprintf returns the length the text needs, so n >= size means it was cut. Checking before
    // the next write keeps size - n from wrapping round.
    zelk_check(n > 0 && (size_t)n < size);
    switch(s->mode) {
    case WifiPerCliSettingsModeRx: n += snprintf(out + n, size - (size_t)n, "%s 1000\r\n", "rx"); break;
    case WifiPerCliSettingsModeTx: n += snprintf(out + n, size - (size_t)n, "%s\r\n", "tx_start"); break;
    default: zelk_crash("Invalid mode");
    }
    zelk_check((size_t)n < size);
}

bool wifi_per_cli_start(WifiPerTest* app, const WifiPerCliSettings* settings) {
    if(wifi_per_cli) return false;
    wifi_per_cli = per_cli_open(&wifi_kind, app);
    per_cli_show_stats(wifi_per_cli);
    if(!per_cli_start_program(wifi_per_cli)) return false;
    char block[256];
    wifi_per_cli_config_block(settings, block, sizeof(block));
    wifi_per_cli_data_tx(block, strlen(block));
    per_cli_show_stats(wifi_per_cli);
    return true;
}

void wifi_per_cli_stop(void) {
    if(!wifi_per_cli) return;
    wifi_per_cli_data_tx("tx_stop\r\n", 9);
    // The connection stays open during the pause, so lines printed after "tx_stop" can still be
    // counted.
    zelk_delay_ms(kAfterTxStopMs);
    wifi_per_cli_data_tx("exit\r\n", 6);
    zelk_delay_ms(kAfterExitMs);
    ZELK_LOG_D(TAG, "End APP");
    per_cli_close(wifi_per_cli);
    wifi_per_cli = nullptr;
}

void wifi_per_cli_data_tx(const char* text, size_t length) {
    zelk_check(wifi_per_cli);
    per_cli_data_tx(wifi_per_cli, text, length);
}

bool wifi_per_cli_parse_msg(const char* line, char delimiter) {
    return per_cli_stats_parse_line(&wifi_per_cli_stats, line, delimiter);
}
