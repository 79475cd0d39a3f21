// "WiFi PER Test": the Wi-Fi packet-error-rate test application.
#include "per_test_app.h"
#include "wifi_per_cli.h"

#include <var_item_list.h>

#include <zelk/core/log.h>

#include <cstdio>

// Supplies the Wi-Fi side of the shared test flow: the settings list, the start, stop and leave
// steps and the status text. The list's callbacks write each choice into one WifiPerCliSettings,
// owned by wifi_per_test_app and reached through PerTestApp; wifi_per_cli_start reads it when a
// test begins. Statistics come back through wifi_per_test_update, which formats them for the
// status label.
#define TAG "WifiPerTest"

namespace {

const char* const kModeWork[] = {"burst", "continuous", "cw", "cw_low", "cw_high"};
// The position is the stored value, so the order must follow WifiPerCliSettingsMode: Tx 0, Rx 1.
const char* const kMode[] = {"Tx", "Rx"};
// The key is the text shown, the value is what is stored and sent: choosing "2437" sends channel
// 6.
const VarItemKeyValue kChannel[] = {{"2412", 1},  {"2417", 2},  {"2422", 3},  {"2427", 4}, {"2432", 5},
                                    {"2437", 6},  {"2442", 7},  {"2447", 8},  {"2452", 9}, {"2457", 10},
                                    {"2462", 11}, {"2467", 12}, {"2472", 13}, {"2484", 14}};
// The texts are sent as they stand. kRateDefault is a position in this table, so a row added
// before "6" moves the default.
const char* const kRate[] = {"1",    "2",    "5.5",     "11",        "6",           "9",       "12",     "18",   "24",
                             "36",   "48",   "54",      "MCS0",      "MCS1",        "MCS2",    "MCS3",   "MCS4", "MCS5",
                             "MCS6", "MCS7", "MCS7_SG", "802.11b_1", "802.11b_5.5", "802.11g", "802.11n"};
constexpr uint32_t kRateDefault = 4;  // "6"
// Values are narrowed to uint8_t when chosen, so they must stay within 0 to 255.
const VarItemKeyValue kPower[] = {{"2dBm", 2},   {"3dBm", 3},   {"4dBm", 4},       {"5dBm", 5},   {"6dBm", 6},
                                  {"7dBm", 7},   {"8dBm", 8},   {"9dBm", 9},       {"10dBm", 10}, {"11dBm", 11},
                                  {"12dBm", 12}, {"13dBm", 13}, {"14dBm", 14},     {"15dBm", 15}, {"16dBm", 16},
                                  {"17dBm", 17}, {"18dBm", 18}, {"Max Power", 127}};

WifiPerCliSettings& settings_of(void* context) {
    return *static_cast<WifiPerCliSettings*>(static_cast<PerTestApp*>(context)->settings);
}

// Stores a pointer into kModeWork, not a copy; index_of depends on that. The choice reaches the
// co-processor with the next start, when the configuration block is built.
void mode_work_changed(VarItem* item, void* context) {
    settings_of(context).mode_work = kModeWork[var_item_get_value(item)];
    ZELK_LOG_I(TAG, "Mode work set: %s", settings_of(context).mode_work);
}
void mode_changed(VarItem* item, void* context) {
    settings_of(context).mode = (uint8_t)var_item_get_value(item);
    ZELK_LOG_I(TAG, "Mode set: %s", kMode[var_item_get_value(item)]);
}
void channel_changed(VarItem* item, void* context) {
    const VarItemKeyValue& chosen = kChannel[var_item_get_value(item)];
    settings_of(context).channel = (uint8_t)chosen.value;
    ZELK_LOG_I(TAG, "Channel set: %s", chosen.key);
    ZELK_LOG_I(TAG, "Channel value: %ld", (long)chosen.value);
}
void power_changed(VarItem* item, void* context) {
    const VarItemKeyValue& chosen = kPower[var_item_get_value(item)];
    settings_of(context).tx_power = (uint8_t)chosen.value;
    ZELK_LOG_I(TAG, "Power set: %s", chosen.key);
    ZELK_LOG_I(TAG, "Power value: %ld", (long)chosen.value);
}
void rate_changed(VarItem* item, void* context) {
    settings_of(context).rate = kRate[var_item_get_value(item)];
    ZELK_LOG_I(TAG, "Rate set: %s", settings_of(context).rate);
}

// Compares addresses, not characters, which works because the settings point into the same tables.
// An equal text from elsewhere would not be found, and what is not found selects the first row, 0.
template <size_t N>
uint32_t index_of(const char* const (&texts)[N], const char* text) {
    for(uint32_t i = 0; i < N; i++) {
        if(texts[i] == text) return i;
    }
    return 0;
}

void build_list(PerTestApp* app) {
    const WifiPerCliSettings& s = *static_cast<WifiPerCliSettings*>(app->settings);
    VarItemList* list = app->var_list;
    VarItem* item = var_item_list_add_selector(list, "Mode Work", "", const_cast<const char**>(kModeWork),
                                               std::size(kModeWork), mode_work_changed, app);
    // The rows start from the settings, so the list shows what would be sent even if it is never
    // touched. Channel and Power are looked up by value, as value and position differ: channel 1
    // is row 0.
    var_item_set_value(item, (int32_t)index_of(kModeWork, s.mode_work));
    item = var_item_list_add_selector(list, "Mode", "", const_cast<const char**>(kMode), 2, mode_changed, app);
    var_item_set_value(item, s.mode);
    item =
        var_item_list_add_selector_key_value(list, "Channel", "", kChannel, std::size(kChannel), channel_changed, app);
    var_item_set_value_key_value(item, kChannel, s.channel);
    item = var_item_list_add_selector_key_value(list, "Power", "", kPower, std::size(kPower), power_changed, app);
    var_item_set_value_key_value(item, kPower, s.tx_power);
    item = var_item_list_add_selector(list, "Rate", "", const_cast<const char**>(kRate), std::size(kRate), rate_changed,
                                      app);
    var_item_set_value(item, (int32_t)index_of(kRate, s.rate));
}

bool start(PerTestApp* app) {
    if(wifi_per_cli_start(app, static_cast<const WifiPerCliSettings*>(app->settings))) {
        ZELK_LOG_I(TAG, "Start test");
        return true;
    }
    ZELK_LOG_E(TAG, "Start test failed");
    // A start without an answer leaves its connection open. It must be closed here, or
    // wifi_per_cli_start would refuse each later attempt.
    wifi_per_cli_stop();
    return false;
}

void stop(PerTestApp*) { wifi_per_cli_stop(); }

void leave(PerTestApp* app) {
    // A short Back during Loading posts the exit while start is still busy; if the test then runs,
    // it is ended here, before the widgets are freed.
    if(app->test_state != PerTestStateStop) {
        ZELK_LOG_I(TAG, "Stop test");
        wifi_per_cli_stop();
        app->test_state = PerTestStateStop;
    }
}

const PerTestKind kWifiKind = {TAG, "WifiPerTest", build_list, start, stop, leave};

}  // namespace

// Called by the connection's worker and, around the start, by the application thread, so the text
// is built on the caller's own stack.
void wifi_per_test_update(WifiPerTest* app, int32_t tx_dones, int32_t crc_fail, int32_t crc_pass, int32_t rssi) {
    (void)tx_dones;  // counted, not shown
    // Large enough for the extremes: 29 characters of labels and line breaks, three numbers of at
    // most 11 characters and the final zero make 63.
    char text[80];
    snprintf(text, sizeof(text), "Rssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", (long)rssi, (long)crc_fail,
             (long)crc_pass);
    per_test_app_set_status(app, text);
}

int32_t wifi_per_test_app(void*) {
    WifiPerCliSettings settings = {};
    settings.mode_work = kModeWork[0];
    settings.mode = WifiPerCliSettingsModeTx;
    settings.channel = 1;
    settings.rate = kRate[kRateDefault];
    settings.tx_power = 127;
    per_test_app_run(&kWifiKind, &settings);
    return 0;
}
