/*
 * Drives a battery charger over I2C: identifies it, configures it, sets limits and switches, and
 * decodes status, flags and measurements. Transfers go through the four register calls, which add
 * the chip's address and timeout, and changes to part of a register go through modify. Nothing
 * here takes the bus, so the caller's hold is what keeps a read and its write back together.
 * Status is fetched once as a snapshot, and the bq25798_status_ functions then decode it without
 * further traffic.
 */
#include "bq25798.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

namespace {

constexpr const char* kTag = "bq25798";
constexpr uint8_t kAddress = 0xD6;  // 0x6B shifted for the bus
constexpr uint32_t kTimeoutMs = 50;

constexpr uint8_t kRegChargeVoltage = 0x01;
constexpr uint8_t kRegChargeCurrent = 0x03;
constexpr uint8_t kRegInputCurrent = 0x06;
constexpr uint8_t kRegTermination = 0x09;
constexpr uint8_t kRegChargerControl0 = 0x0F;
constexpr uint8_t kRegChargerControl1 = 0x10;
constexpr uint8_t kRegChargerControl2 = 0x11;
constexpr uint8_t kRegChargerControl3 = 0x12;
constexpr uint8_t kRegChargerControl5 = 0x14;
constexpr uint8_t kRegNtcControl0 = 0x17;
constexpr uint8_t kRegNtcControl1 = 0x18;
constexpr uint8_t kRegStatus0 = 0x1B;
constexpr uint8_t kRegFault0 = 0x20;
constexpr uint8_t kRegFlag0 = 0x22;
constexpr uint8_t kRegMask0 = 0x28;
constexpr uint8_t kRegAdcControl = 0x2E;
constexpr uint8_t kRegIbusAdc = 0x31;
constexpr uint8_t kRegVbatAdc = 0x3B;
constexpr uint8_t kRegPartInfo = 0x48;

constexpr uint8_t kTerminationRegisterReset = 0x40;
constexpr uint8_t kChargeEnable = 1u << 5;
constexpr uint8_t kWatchdogReset = 1u << 3;
constexpr uint8_t kWatchdogMask = 0x07;
constexpr uint8_t kSwitchNoDelay = 1u << 0;
constexpr uint8_t kSwitchModeMask = 0x06;
constexpr uint8_t kPfmForwardDisable = 1u << 4;
constexpr uint8_t kExternalIlimEnable = 1u << 1;
constexpr uint8_t kBatteryDischargeSense = 1u << 5;
constexpr uint8_t kShipFetPresent = 1u << 7;
constexpr uint8_t kAdcOn = 0x80;

// The registers arrive high byte first: 0x0E, 0x80 gives 3712.
uint16_t be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// One read-modify-write of an 8-bit register.
bool modify(ZelkHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value = 0;
    // A failed read ends here, so a register is never rewritten from the placeholder zero.
    if(!bq25798_read_reg_8(handle, reg, &value)) return false;
    // Clearing comes before setting, so a bit named in both masks ends up set. A multi-bit field
    // needs its whole mask in clear, or bits of the old value would mix with the new one.
    value = (uint8_t)((value & ~clear) | set);
    return bq25798_write_reg_8(handle, reg, value);
}

// Hands the result back unchanged, so callers can log and return in one expression.
bool logged(bool ok, const char* what) {
    if(!ok) ZELK_LOG_E(kTag, "%s failed", what);
    return ok;
}

}  // namespace

bool bq25798_status_vbus_present(const Bq25798ChargerStatus* status) {
    zelk_check(status);
    return status->reg[0] & 0x01;
}

bool bq25798_status_battery_present(const Bq25798ChargerStatus* status) {
    zelk_check(status);
    return status->reg[2] & 0x01;
}

Bq25798ChargeStatus bq25798_status_charge(const Bq25798ChargerStatus* status) {
    zelk_check(status);
    // The charge state is the top three bits: 0x6A >> 5 is 3, fast charging. A raw 5 has no
    // enumerator and is passed on as it is, so a switch over the result needs a default.
    return (Bq25798ChargeStatus)(status->reg[1] >> 5);
}

Bq25798VbusStatus bq25798_status_vbus(const Bq25798ChargerStatus* status) {
    zelk_check(status);
    // Bits 1 to 4 of the same byte: 0x6A gives 5, Bq25798VbusStatusUnknown. Raw values without an
    // enumerator pass through here too.
    return (Bq25798VbusStatus)((status->reg[1] >> 1) & 0x0F);
}

Bq25798IcoStatus bq25798_status_ico(const Bq25798ChargerStatus* status) {
    zelk_check(status);
    // The top two bits can also hold 3, which has no enumerator.
    return (Bq25798IcoStatus)(status->reg[2] >> 6);
}

bool bq25798_read_mem(ZelkHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    zelk_check(handle && data);
    return zelk_hal_i2c_read_mem(handle, kAddress, reg, data, size, kTimeoutMs);
}

bool bq25798_read_reg_8(ZelkHalI2cBusHandle* handle, uint8_t reg, uint8_t* data) {
    zelk_check(handle && data);
    return zelk_hal_i2c_read_reg_8(handle, kAddress, reg, data, kTimeoutMs);
}

bool bq25798_write_reg_8(ZelkHalI2cBusHandle* handle, uint8_t reg, uint8_t data) {
    zelk_check(handle);
    return zelk_hal_i2c_write_reg_8(handle, kAddress, reg, data, kTimeoutMs);
}

bool bq25798_write_reg_16(ZelkHalI2cBusHandle* handle, uint8_t reg, uint16_t data) {
    zelk_check(handle);
    return zelk_hal_i2c_write_reg_16(handle, kAddress, reg, data, kTimeoutMs);
}

bool bq25798_init(ZelkHalI2cBusHandle* handle) {
    zelk_check(handle);
    // Starts at zero so that the log line below has a defined value even when the read fails.
    uint8_t info = 0;
    bool ret = bq25798_read_reg_8(handle, kRegPartInfo, &info);
    // With 0x19 the part number is 3 and the revision 1.
    unsigned part_number = (info >> 3) & 0x07;
    unsigned revision = info & 0x07;
    ZELK_LOG_I(kTag, "ret: %u pn: %u rev: %u", (unsigned)ret, part_number, revision);
    return ret && part_number == 3;
}

bool bq25798_reset(ZelkHalI2cBusHandle* handle) {
    zelk_check(handle);
    return logged(modify(handle, kRegTermination, 0, kTerminationRegisterReset), "Register reset");
}

bool bq25798_set_cfg(ZelkHalI2cBusHandle* handle) {
    zelk_check(handle);
    // In each step below the call stands left of && ok, so a failure is remembered but does not
    // skip the remaining writes. Swapping the operands would stop the configuration at the first
    // error.
    bool ok = modify(handle, kRegChargerControl1, kWatchdogMask, kWatchdogReset);
    // Only VBUS presence raises the interrupt line.
    ok = bq25798_write_reg_8(handle, kRegMask0, 0xFE) && ok;
    ok = bq25798_write_reg_8(handle, kRegMask0 + 1, 0xFF) && ok;
    ok = bq25798_write_reg_8(handle, kRegMask0 + 2, 0xFF) && ok;
    ok = bq25798_write_reg_8(handle, kRegMask0 + 3, 0xFF) && ok;
    ok = bq25798_write_reg_8(handle, kRegAdcControl, kAdcOn) && ok;
    // Writes the whole register, which leaves the power switch field at Bq25798PowerIdle.
    ok = bq25798_write_reg_8(handle, kRegChargerControl2, 0x00) && ok;
    ok = modify(handle, kRegChargerControl3, 0, kPfmForwardDisable) && ok;
    // Clears the external limit enable bit and sets the other two in one write, leaving the rest
    // of the register alone.
    ok = modify(handle, kRegChargerControl5, kExternalIlimEnable, kBatteryDischargeSense | kShipFetPresent) && ok;
    ok = bq25798_write_reg_8(handle, kRegNtcControl0, 0x72) && ok;
    ok = bq25798_write_reg_8(handle, kRegNtcControl1, 0x34) && ok;
    // Logs its own failure, so an error here produces two log lines.
    ok = bq25798_set_input_current_limit(handle, 500) && ok;
    return logged(ok, "Configuration");
}

bool bq25798_set_input_current_limit(ZelkHalI2cBusHandle* handle, uint16_t milliamps) {
    zelk_check(handle);
    zelk_check(milliamps <= 3300);
    // The register counts in 10 mA steps and the division drops the remainder: 500 gives 50, and
    // 505 gives 50 as well.
    return logged(bq25798_write_reg_16(handle, kRegInputCurrent, (uint16_t)(milliamps / 10)), "Input current limit");
}

bool bq25798_set_charge_current_limit(ZelkHalI2cBusHandle* handle, uint16_t milliamps) {
    zelk_check(handle);
    zelk_check(milliamps <= 5000);
    // Steps of 10 mA, rounded down: 1505 gives 150. The largest allowed value, 500, fits the
    // nine-bit mask, so the mask never alters a permitted limit.
    return bq25798_write_reg_16(handle, kRegChargeCurrent, (uint16_t)((milliamps / 10) & 0x1FF));
}

bool bq25798_set_charge_voltage_limit(ZelkHalI2cBusHandle* handle, uint16_t millivolts) {
    zelk_check(handle);
    zelk_check(millivolts <= 4200);
    // Steps of 10 mV: 4200 gives 420, well within the eleven-bit mask.
    return bq25798_write_reg_16(handle, kRegChargeVoltage, (uint16_t)((millivolts / 10) & 0x7FF));
}

bool bq25798_charge_enable(ZelkHalI2cBusHandle* handle, bool enable) {
    zelk_check(handle);
    return logged(modify(handle, kRegChargerControl0, kChargeEnable, enable ? kChargeEnable : 0), "Charge enable");
}

bool bq25798_adc_enable(ZelkHalI2cBusHandle* handle, bool enable) {
    zelk_check(handle);
    // Replaces the whole ADC control register, so any other setting in it goes to zero.
    return logged(bq25798_write_reg_8(handle, kRegAdcControl, enable ? kAdcOn : 0x00), "ADC enable");
}

bool bq25798_power_switch(ZelkHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    zelk_check(handle);
    zelk_check((uint32_t)mode <= Bq25798PowerReset);
    // The mode sits in bits 1 and 2 above the no-delay bit: Bq25798PowerOff (2) gives 0x05. A
    // register holding 0xC0 is then written as 0xC5.
    uint8_t set = (uint8_t)(kSwitchNoDelay | ((uint8_t)mode << 1));
    return logged(modify(handle, kRegChargerControl2, kSwitchModeMask | kSwitchNoDelay, set), "Power switch");
}

bool bq25798_get_charger_status(ZelkHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    zelk_check(handle && status);
    return bq25798_read_mem(handle, kRegStatus0, status->reg, sizeof(status->reg));
}

bool bq25798_get_charger_fault(ZelkHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    zelk_check(handle && fault);
    return bq25798_read_mem(handle, kRegFault0, fault->reg, sizeof(fault->reg));
}

bool bq25798_get_charger_irq_flags(ZelkHalI2cBusHandle* handle, uint32_t* flags) {
    zelk_check(handle && flags);
    uint8_t bytes[4];
    // The read clears the flags in the chip, so the caller must act on or keep the word it gets; a
    // second call will not report the same events.
    if(!bq25798_read_mem(handle, kRegFlag0, bytes, sizeof(bytes))) return false;
    *flags = (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    return true;
}

// One step is 100/1024 percent, so a raw 512 is 50 %.
float bq25798_ts_percent(uint16_t raw) { return (float)raw * 0.0976563f; }

// The die reading is two's complement: below 0 C it is negative.
float bq25798_die_celsius(uint16_t raw) { return (float)(int16_t)raw * 0.5f; }

bool bq25798_get_adc_values(ZelkHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    zelk_check(handle && values);
    uint8_t currents[6], voltages[8];
    // Two block reads skip the registers between the groups. Both must succeed before any field is
    // stored, so a failure leaves *values untouched.
    if(!bq25798_read_mem(handle, kRegIbusAdc, currents, sizeof(currents))) return false;
    if(!bq25798_read_mem(handle, kRegVbatAdc, voltages, sizeof(voltages))) return false;
    values->usb_i = be16(currents);
    // The cast restores the sign: 0xFE5C becomes -420 mA, a discharging battery.
    values->bat_i = (int16_t)be16(currents + 2);
    values->usb_v = be16(currents + 4);
    values->bat_v = be16(voltages);
    values->sys_v = be16(voltages + 2);
    values->temp_bat_pct = bq25798_ts_percent(be16(voltages + 4));
    values->temp_charger = bq25798_die_celsius(be16(voltages + 6));
    return true;
}
