// "Ble PER Test": the BLE packet-error-rate test application.
#include "ble_per_cli.h"
#include "per_test_app.h"

#include <power.h>
#include <var_item_list.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdio>

// Describes the BLE test to the shared test application: its settings list and what starting,
// stopping and leaving do, all handed over in kBleKind. Each list row has a callback that writes
// the choice into the one BlePerCliSettings, and start sends those settings to the co-processor.
// Results return through ble_per_test_update, which formats the counts as status text. The
// application function sets the defaults, runs the test and reboots the device afterwards.
#define TAG "BlePerTest"

namespace {

const VarItemKeyValue kModeWork[] = {{"Burst", 0}, {"Continuous", 1}, {"Carrier", 2}};
// The order must match BLEPerCliSettingsMode, because mode_changed stores the index itself as the
// mode: 0 is Tx and 1 is Rx.
const char* const kMode[] = {"Tx", "Rx"};
const VarItemKeyValue kRate[] = {{"1Mbps", 0}, {"2Mbps", 1}, {"125Kbps", 2}, {"500Kbps", 3}};
const VarItemKeyValue kPayloadType[] = {{"PRBS9", 0},    {"11110000", 1}, {"10101010", 2}, {"PRBS15", 3},
                                        {"11111111", 4}, {"00000000", 5}, {"00001111", 6}, {"01010101", 7}};
const VarItemKeyValue kHopping[] = {{"No hopping", 0}, {"Fixed hopping", 1}, {"Random hopping", 2}};
// Position and value differ here: "1dBm" is entry 0 with value 1, and "Max Power" is entry 10 with
// value 127.
const VarItemKeyValue kPower[] = {{"1dBm", 1}, {"2dBm", 2}, {"3dBm", 3}, {"4dBm", 4},   {"5dBm", 5},       {"6dBm", 6},
                                  {"7dBm", 7}, {"8dBm", 8}, {"9dBm", 9}, {"10dBm", 10}, {"Max Power", 127}};
// 2402 to 2480 MHz in steps of 2, valued 0 to 39.
struct Channels {
    // Four digits and the terminator fill the five bytes exactly.
    char text[40][5];
    VarItemKeyValue table[40];
    Channels() {
        for(int i = 0; i < 40; i++) {
            // The last entry, i = 39, gives 2402 + 78 = 2480.
            snprintf(text[i], sizeof(text[i]), "%d", 2402 + 2 * i);
            // The keys point into this object's own text array, so the object must stay in place
            // as long as the table is used.
            table[i] = {text[i], i};
        }
    }
};
const Channels kChannels;

BlePerCliSettings& settings_of(void* context) {
    return *static_cast<BlePerCliSettings*>(static_cast<PerTestApp*>(context)->settings);
}

// A choice of a key-value table: stored as its value, logged by text and value.
template <size_t N>
uint8_t choose(VarItem* item, const VarItemKeyValue (&table)[N], const char* set, const char* value) {
    // The item's value is a position in the table, not the setting: position 10 of kPower logs
    // "Max Power" and returns 127.
    const VarItemKeyValue& chosen = table[var_item_get_value(item)];
    // The formats are passed in by the caller: set must take one string and value one long.
    zelk_log_print_format(ZelkLogLevelInfo, TAG, set, chosen.key);
    zelk_log_print_format(ZelkLogLevelInfo, TAG, value, (long)chosen.value);
    return (uint8_t)chosen.value;
}

void mode_work_changed(VarItem* item, void* context) {
    settings_of(context).mode_work = choose(item, kModeWork, "Mode work set: %s", "Mode work value: %ld");
}
void mode_changed(VarItem* item, void* context) {
    const int32_t index = var_item_get_value(item);
    // No table lookup is needed, since the position already equals the enum value.
    settings_of(context).mode = (uint8_t)index;
    ZELK_LOG_I(TAG, "Mode set: %s", kMode[index]);
}
void hopping_changed(VarItem* item, void* context) {
    settings_of(context).hopping = choose(item, kHopping, "Hopping set: %s", "Hopping value: %ld");
}
void channel_changed(VarItem* item, void* context) {
    settings_of(context).channel = choose(item, kChannels.table, "Channel set: %s", "Channel value: %ld");
}
void power_changed(VarItem* item, void* context) {
    settings_of(context).tx_power = choose(item, kPower, "Power set: %s", "Power value: %ld");
}
void payload_length_changed(VarItem* item, void* context) {
    // The spin box runs from 1 to 255, so the value fits the one-byte field.
    settings_of(context).payload_len = (uint8_t)var_item_get_value(item);
    ZELK_LOG_I(TAG, "Payload length set: %ld", (long)var_item_get_value(item));
}
void payload_type_changed(VarItem* item, void* context) {
    settings_of(context).payload_type = choose(item, kPayloadType, "Payload type set: %s", "Payload type value: %ld");
}
void rate_changed(VarItem* item, void* context) {
    settings_of(context).rate = choose(item, kRate, "Rate set: %s", "Rate value: %ld");
}

// Taking the table by reference lets N come from the array itself, so the number of choices can't
// drift from the table.
template <size_t N>
void add_choice(PerTestApp* app, const char* label, const VarItemKeyValue (&table)[N], int32_t value,
                VarItemChangeCallback callback) {
    VarItem* item = var_item_list_add_selector_key_value(app->var_list, label, "", table, N, callback, app);
    // Selects by value and not by position, so a stored power of 127 is looked up as "Max Power".
    var_item_set_value_key_value(item, table, value);
}

void build_list(PerTestApp* app) {
    const BlePerCliSettings& s = *static_cast<BlePerCliSettings*>(app->settings);
    add_choice(app, "Mode Work", kModeWork, s.mode_work, mode_work_changed);
    VarItem* mode =
        var_item_list_add_selector(app->var_list, "Mode", "", const_cast<const char**>(kMode), 2, mode_changed, app);
    // Here the stored mode is also the position in kMode.
    var_item_set_value(mode, s.mode);
    add_choice(app, "Hopping", kHopping, s.hopping, hopping_changed);
    add_choice(app, "Channel", kChannels.table, s.channel, channel_changed);
    add_choice(app, "Power", kPower, s.tx_power, power_changed);
    VarItem* length =
        var_item_list_add_spinbox(app->var_list, "Payload Length", "", 1, 255, 1, payload_length_changed, app);
    var_item_set_value(length, s.payload_len);
    add_choice(app, "Payload Type", kPayloadType, s.payload_type, payload_type_changed);
    add_choice(app, "Rate", kRate, s.rate, rate_changed);
}

bool start(PerTestApp* app) {
    const auto* settings = static_cast<const BlePerCliSettings*>(app->settings);
    // A connection left from an earlier run is used again, so the program is started just once.
    if(ble_per_cli_is_running()) {
        ZELK_LOG_I(TAG, "Start test");
    } else if(ble_per_cli_init(app)) {
        ZELK_LOG_I(TAG, "Init test");
    } else {
        ZELK_LOG_E(TAG, "Init test failed");
        // After a start without an answer the connection still exists, so the stop goes out on it.
        // The next start then finds it running and sends the settings straight away.
        ble_per_cli_stop();
        return false;
    }
    ble_per_cli_start(settings);
    return true;
}

void stop(PerTestApp*) { ble_per_cli_stop(); }

void leave(PerTestApp*) {
    ZELK_LOG_I(TAG, "Exit test");
    if(ble_per_cli_is_running()) {
        // The run is ended first and the program after it; without a connection there is nothing
        // to end.
        ble_per_cli_stop();
        ble_per_cli_deinit();
    }
}

const PerTestKind kBleKind = {TAG, "BlePerTest", build_list, start, stop, leave};

}  // namespace

void ble_per_test_update(BlePerTest* app, int32_t tx_dones, int32_t crc_fail, int32_t crc_pass, int32_t rssi) {
    // The fixed text takes 38 characters and four numbers at most 11 each, so 83 bytes with the
    // terminator fit.
    char text[96];
    snprintf(text, sizeof(text), "TxDones %ld\nRssi %ld\nCrcFallCnt %ld\nCrcPassCnt %ld", (long)tx_dones, (long)rssi,
             (long)crc_fail, (long)crc_pass);
    per_test_app_set_status(app, text);
}

int32_t ble_per_test_app(void*) {
    // Lives on this stack frame; the callbacks and start reach it through app->settings while
    // per_test_app_run is running.
    BlePerCliSettings settings = {};
    settings.mode_work = 0;
    settings.mode = BLEPerCliSettingsModeTx;
    settings.channel = 0;
    // Value 1 is 2Mbps in kRate; likewise channel 0 means 2402 MHz and power 127 means "Max
    // Power".
    settings.rate = 1;
    settings.payload_len = 32;
    settings.payload_type = 0;
    settings.hopping = 0;
    settings.tx_power = 127;
    per_test_app_run(&kBleKind, &settings);
    auto* power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    power_reboot(power, PowerRebootNormal);
    zelk_record_close(RECORD_POWER);
    return 0;
}
