// The command "power": usage, power-off, reboots, the DFU boot loaders,
// charging, and the charger's and USB-PD's information.
#include "power_i.h"

#include "cli/cli_command.h"

#include <toolbox/property.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/zelk_string.h>

#include <cstdio>

namespace {

// Parses one command line and turns it into calls to the power service. The entry point opens the
// service's record and copies the arguments; the dispatcher takes the first word off that copy and
// leaves the rest to the chosen branch. Numbers are range-checked here, so that a typing mistake
// prints usage instead of reaching the service. The information commands take one snapshot and
// print it as key and value lines through a shared output callback.
constexpr uint32_t kOffRetryMs = 1000;

void print_usage() {
    printf("Usage:\r\n");
    printf("power <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tinfo\t - power information\r\n");
    printf("\toff\t - shutdown power\r\n");
    printf("\treboot\t - reboot\r\n");
    printf("\tboot\t - reboot to DFU bootloader\r\n");
    printf("\tch\t - charge on/off\r\n");
    printf("\tch_current\t - charge current limit\r\n");
    printf("\tpd_info\t - USB PD info\r\n");
    printf("\tpd_set\t - Request USB PD profile\r\n");
}

// Callback for the property printer: pads the key to 30 columns so that the values line up. The
// last two parameters are not needed here.
void out(const char* key, const char* value, bool, void*) { printf("%-30s: %s\r\n", key, value); }

// Polls for Ctrl+C and a closed connection between the tries: with USB
// power present the tries never succeed.
void power_cli_off(Power* power, PipeSide* pipe) {
    printf("Disconnect USB for shutdown\r\n");
    // Flushed, then given 100 ms, because a successful power-off stops the device and text still
    // buffered would be lost.
    fflush(stdout);
    zelk_delay_ms(100);
    while(!power_off(power)) {
        // Spreads the one-second pause over ten 100 ms steps, so Ctrl+C or a closed connection is
        // noticed within about 100 ms instead of after the full pause.
        for(uint32_t waited = 0; waited < kOffRetryMs; waited += 100) {
            if(cli_is_pipe_broken_or_is_etx_next_char(pipe)) return;
            zelk_delay_ms(100);
        }
    }
}

void power_cli_reboot(Power* power, ZelkString* args) {
    ZelkString* word = zelk_string_alloc();
    bool given = args_read_string_and_trim(args, word);
    // Points into word, so word may be freed only after the usage message has been printed.
    const char* mode = zelk_string_get_cstr(word);
    // No word at all means the same as "sw"; an unknown word gets the usage text and no reboot. Of
    // the modes offered here, only "917" is expected to come back to this function, since the
    // others restart this processor.
    if(!given || zelk_string_equal_str(word, "sw")) {
        power_reboot(power, PowerRebootNormal);
    } else if(zelk_string_equal_str(word, "hw")) {
        power_reboot(power, PowerRebootHardware);
    } else if(zelk_string_equal_str(word, "u5")) {
        power_reboot(power, PowerRebootNormalU5);
    } else if(zelk_string_equal_str(word, "917")) {
        power_reboot(power, PowerRebootNormal917);
    } else {
        cli_print_usage("power reboot", "<sw|hw|u5|917>", mode);
    }
    zelk_string_free(word);
}

// Unlike reboot there is no default: a missing word falls through to the usage text, so a boot
// loader is entered only when its target is named.
void power_cli_boot(Power* power, ZelkString* args) {
    ZelkString* word = zelk_string_alloc();
    args_read_string_and_trim(args, word);
    if(zelk_string_equal_str(word, "u5")) {
        power_reboot(power, PowerRebootDfuU5);
    } else if(zelk_string_equal_str(word, "917")) {
        power_reboot(power, PowerRebootDfu917);
    } else {
        cli_print_usage("power boot", "<u5|917>", zelk_string_get_cstr(word));
    }
    zelk_string_free(word);
}

// A whole number in [min, max] as the only word; false otherwise.
bool read_number(ZelkString* args, int32_t min, int32_t max, int32_t* value) {
    // Works on a copy because reading a number consumes it; the callers still need the untouched
    // arguments for their usage message.
    ZelkString* copy = zelk_string_alloc_set_str(zelk_string_get_cstr(args));
    // The size test rejects anything after the number, so "500 x" fails although 500 was read. The
    // value may have been written even when the result is false, so use it only after true.
    bool ok = args_read_int_and_trim(copy, value) && zelk_string_size(copy) == 0 && *value >= min && *value <= max;
    zelk_string_free(copy);
    return ok;
}

void power_cli_info(Power* power) {
    PowerInfo info;
    power_get_info(power, &info);
    // The two strings are the printer's key and value buffers; they are owned here and freed after
    // the last line is printed.
    PropertyValueContext ctx = {zelk_string_alloc(), zelk_string_alloc(), out, '.', false, nullptr};
    // A full battery has stopped charging (termination is not a charging
    // state): it reads "charged", not "discharging".
    const char* state = !power_info_battery_known(info) ? "unknown"
                        : info.is_full_charged          ? "charged"
                        : info.is_charging              ? "charging"
                                                        : "discharging";
    property_value_out(&ctx, "%s", 1, "state", state);
    // The number after the format is the count of key parts that follow, here "BAT" and "level";
    // the values for the format come after them. Change both together, or key parts and values get
    // mixed up.
    property_value_out(&ctx, "%u%%", 2, "BAT", "level", (unsigned)info.charge);
    // The voltage is a float, and passing it to %u without the cast would be undefined; the cast
    // drops the fraction.
    property_value_out(&ctx, "%u mV", 2, "BAT", "voltage", (unsigned)info.voltage_battery);
    property_value_out(&ctx, "%d mA", 2, "BAT", "current", (int)info.current_battery);
    // This is the raw thermistor share in percent, not a temperature;
    // power_get_temperature_battery_celsius does that conversion.
    property_value_out(&ctx, "%.1f%%", 2, "BAT", "NTC", (double)info.temperature_battery);
    property_value_out(&ctx, "%u mV", 2, "USB", "voltage", (unsigned)info.voltage_usb);
    property_value_out(&ctx, "%u mA", 2, "USB", "current", (unsigned)info.current_usb);
    property_value_out(&ctx, "%u mA", 2, "USB", "current_limit", (unsigned)info.charge_ilim_usb);
    property_value_out(&ctx, "%u", 2, "charger", "enabled", (unsigned)info.charge_enabled);
    property_value_out(&ctx, "%u mA", 2, "charger", "current_limit", (unsigned)info.charge_ilim_battery);
    property_value_out(&ctx, "%.1fC", 2, "charger", "temperature", (double)info.temperature_charger);
    const uint8_t* s = info.debug.status.reg;
    property_value_out(&ctx, "%02X, %02X, %02X, %02X, %02X", 2, "charger", "status_raw", s[0], s[1], s[2], s[3], s[4]);
    const uint8_t* f = info.debug.fault.reg;
    property_value_out(&ctx, "%02X, %02X", 2, "charger", "fault_raw", f[0], f[1]);
    struct Fault {
        const char* name;
        uint8_t byte, bit;
    };
    // clang-format off
    static constexpr Fault kFaults[] = {
        {"IBAT_REG", 0, 7}, {"VBUS_OVP", 0, 6},   {"VBAT_OVP", 0, 5}, {"IBUS_OCP", 0, 4}, {"IBAT_OCP", 0, 3},
        {"CONV_OCP", 0, 2}, {"VAC2_OVP", 0, 1},   {"VAC1_OVP", 0, 0}, {"VSYS_SHORT", 1, 7}, {"VSYS_OVP", 1, 6},
        {"OTG_OVP", 1, 5},  {"OTG_UVP", 1, 4},    {"THERM_SHUT", 1, 2},
    };
    // clang-format on
    for(const Fault& fault : kFaults) {
        // Each listed fault is printed, also when it is 0, so the set of keys stays the same. A
        // second fault byte of 04, for instance, shows THERM_SHUT as 1; bits without a row appear
        // only in fault_raw.
        property_value_out(&ctx, "%u", 3, "charger", "fault", fault.name,
                           (unsigned)((f[fault.byte] >> fault.bit) & 1u));
    }
    zelk_string_free(ctx.key);
    zelk_string_free(ctx.value);
}

void power_cli_pd_info(Power* power) {
    PowerPdInfo pd;
    power_get_pd_info(power, &pd);
    PropertyValueContext ctx = {zelk_string_alloc(), zelk_string_alloc(), out, '.', false, nullptr};
    property_value_out(&ctx, "%u", 2, "PD", "cc_line", (unsigned)pd.cc_line);
    property_value_out(&ctx, "%u mA", 2, "PD", "passive_current_limit", (unsigned)pd.passive_mode_current);
    property_value_out(&ctx, "%u mV", 2, "PD", "voltage", (unsigned)pd.voltage_set);
    property_value_out(&ctx, "%u mA", 2, "PD", "current", (unsigned)pd.current_max);
    property_value_out(&ctx, "%u", 2, "PD", "mode_id", (unsigned)pd.cap_id);
    property_value_out(&ctx, "%u", 2, "PD", "capabilities_number", (unsigned)pd.cap_number);
    // The count comes from the service, so the second test keeps the index inside the seven-entry
    // array.
    for(uint32_t i = 0; i < pd.cap_number && i < 7; ++i) {
        const PowerPdCapabilityEntry& e = pd.cap[i];
        char name[16];
        // Named by the position in the source's list, not by the loop index. At most three digits
        // follow "cap_", so 16 bytes are enough.
        snprintf(name, sizeof(name), "cap_%u", (unsigned)e.pdo_id);
        // A fixed entry is printed with a single voltage, taken from voltage_max; the others show
        // their range.
        if(e.is_fixed) {
            property_value_out(&ctx, "FIX %u mV %u mA", 2, "PD", name, (unsigned)e.voltage_max,
                               (unsigned)e.current_max);
        } else {
            property_value_out(&ctx, "PPS %u-%u mV %u mA", 2, "PD", name, (unsigned)e.voltage_min,
                               (unsigned)e.voltage_max, (unsigned)e.current_max);
        }
    }
    zelk_string_free(ctx.key);
    zelk_string_free(ctx.value);
}

void run(Power* power, PipeSide* pipe, ZelkString* args) {
    ZelkString* command = zelk_string_alloc();
    int32_t value = 0;
    // Removes the command word from args, so the branches below see only what follows it.
    if(!args_read_string_and_trim(args, command)) {
        print_usage();
    } else if(zelk_string_equal_str(command, "off")) {
        power_cli_off(power, pipe);
    } else if(zelk_string_equal_str(command, "reboot")) {
        power_cli_reboot(power, args);
    } else if(zelk_string_equal_str(command, "boot")) {
        power_cli_boot(power, args);
    } else if(zelk_string_equal_str(command, "info")) {
        power_cli_info(power);
    } else if(zelk_string_equal_str(command, "ch")) {
        if(read_number(args, 0, 1, &value)) {
            power_charge_enable(power, value == 1);
        } else {
            cli_print_usage("power ch", "<1|0>", zelk_string_get_cstr(args));
        }
    } else if(zelk_string_equal_str(command, "ch_current")) {
        // The upper bound must not exceed the limit in power_set_charge_current, which halts the
        // device above it: 1501 has to end in the usage text here. The lower bound of 1 also keeps
        // the cast to unsigned harmless.
        if(read_number(args, 1, 1500, &value)) {
            power_set_charge_current(power, (uint32_t)value);
        } else {
            cli_print_usage("power ch_current", "<ma>", zelk_string_get_cstr(args));
        }
    } else if(zelk_string_equal_str(command, "pd_info")) {
        power_cli_pd_info(power);
    } else if(zelk_string_equal_str(command, "pd_list")) {
        // accepted; nothing to print
    } else if(zelk_string_equal_str(command, "pd_set")) {
        // The bounds only keep the number positive and at most 20 V; they are not compared with
        // the capabilities the source offers.
        if(read_number(args, 1, 20000, &value)) {
            power_set_pd_mode(power, (uint32_t)value);
        } else {
            cli_print_usage("power pd_set", "<mv>", zelk_string_get_cstr(args));
        }
    } else {
        print_usage();
    }
    zelk_string_free(command);
}

}  // namespace

void power_cli_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    auto* power = static_cast<Power*>(zelk_record_open(RECORD_POWER));
    // Parsing shortens the string, so it runs on a private copy and the caller's arguments stay as
    // they were. NULL arguments become an empty string, which leads to the usage text.
    ZelkString* rest = zelk_string_alloc_set_str(args ? zelk_string_get_cstr(args) : "");
    run(power, pipe, rest);
    zelk_string_free(rest);
    // Balances the open above, and comes after run because the instance is in use until then.
    zelk_record_close(RECORD_POWER);
}
