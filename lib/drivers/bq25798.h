// Battery charger driver (I2C1, 7-bit address 0x6B). Register numbers and
// bit meanings are those of the chip's map; 16-bit registers go high byte
// first; every transfer has a 50 ms timeout.
//
// Threading: the caller holds the I2C handle (zelk_hal_i2c_acquire) for the
// whole sequence. A failed transfer returns false (and leaves the bus
// usable); the calls that return nothing on the device log the failure at
// Error and return false here. Limits out of range, an unknown power-switch
// mode and NULL arguments are crashes.
#pragma once

#include <zelk_hal_bus.h>

#include <cstdint>

typedef struct {
    uint16_t bat_v;      // mV
    int16_t bat_i;       // mA, positive while charging
    uint16_t usb_v;      // mV
    uint16_t usb_i;      // mA
    uint16_t sys_v;      // mV
    float temp_bat_pct;  // thermistor input, percent of the reference
    float temp_charger;  // die temperature, degrees Celsius
} Bq25798AdcValues;

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,    // ship mode
    Bq25798PowerReset = 3,  // system power reset
} Bq25798PowerSwitch;

// REG1B-REG1F as read.
typedef struct {
    uint8_t reg[5];
} Bq25798ChargerStatus;

// REG20-REG21 as read.
typedef struct {
    uint8_t reg[2];
} Bq25798ChargerFault;

// REG22-REG25 as one little-endian word.
typedef enum : uint32_t {
    Bq25798ChargerFlagVbusPresent = 1u << 0,
    Bq25798ChargerFlagAC1Present = 1u << 1,
    Bq25798ChargerFlagAC2Present = 1u << 2,
    Bq25798ChargerFlagPowerGood = 1u << 3,
    Bq25798ChargerFlagPoorSrc = 1u << 4,
    Bq25798ChargerFlagWd = 1u << 5,
    Bq25798ChargerFlagVindpmVotg = 1u << 6,
    Bq25798ChargerFlagIindpmIotg = 1u << 7,
    Bq25798ChargerFlagBC12Done = 1u << 8,
    Bq25798ChargerFlagVbatPresent = 1u << 9,
    Bq25798ChargerFlagThermReg = 1u << 10,
    Bq25798ChargerFlagVbusStatus = 1u << 12,
    Bq25798ChargerFlagICOStatus = 1u << 14,
    Bq25798ChargerFlagChargeStatus = 1u << 15,
    Bq25798ChargerFlagTopOffTmr = 1u << 16,
    Bq25798ChargerFlagPreChgTmr = 1u << 17,
    Bq25798ChargerFlagTrickleChgTmr = 1u << 18,
    Bq25798ChargerFlagFastChgTmr = 1u << 19,
    Bq25798ChargerFlagVsysMinReg = 1u << 20,
    Bq25798ChargerFlagAdcDone = 1u << 21,
    Bq25798ChargerFlagDpDmDone = 1u << 22,
    Bq25798ChargerFlagTsHot = 1u << 24,
    Bq25798ChargerFlagTsWarm = 1u << 25,
    Bq25798ChargerFlagTsCool = 1u << 26,
    Bq25798ChargerFlagTsCold = 1u << 27,
    Bq25798ChargerFlagVbatOtgLow = 1u << 28,
} Bq25798ChargerFlag;

typedef enum : uint8_t {
    Bq25798ChargeStatusNot = 0,
    Bq25798ChargeStatusTrickle = 1,
    Bq25798ChargeStatusPre = 2,
    Bq25798ChargeStatusFast = 3,
    Bq25798ChargeStatusTaper = 4,
    Bq25798ChargeStatusTopOff = 6,
    Bq25798ChargeStatusTermination = 7,
} Bq25798ChargeStatus;

typedef enum : uint8_t {
    Bq25798VbusStatusNoInput = 0,
    Bq25798VbusStatusSdp = 1,
    Bq25798VbusStatusCdp = 2,
    Bq25798VbusStatusDcp = 3,
    Bq25798VbusStatusHVDCP = 4,
    Bq25798VbusStatusUnknown = 5,
    Bq25798VbusStatusNonStandard = 6,
    Bq25798VbusStatusOtg = 7,
    Bq25798VbusStatusNotQualified = 8,
    Bq25798VbusStatusVbus = 11,
    Bq25798VbusStatusBackup = 12,
} Bq25798VbusStatus;

typedef enum : uint8_t {
    Bq25798IcoStatusDisabled = 0,
    Bq25798IcoStatusOptimization = 1,
    Bq25798IcoStatusMaximum = 2,
} Bq25798IcoStatus;

// Fields of the status registers.
bool bq25798_status_vbus_present(const Bq25798ChargerStatus* status);
bool bq25798_status_battery_present(const Bq25798ChargerStatus* status);
Bq25798ChargeStatus bq25798_status_charge(const Bq25798ChargerStatus* status);
Bq25798VbusStatus bq25798_status_vbus(const Bq25798ChargerStatus* status);
Bq25798IcoStatus bq25798_status_ico(const Bq25798ChargerStatus* status);

// Part information (REG48): true only if the read worked and the part
// number is 3. Logs the read result, part number and revision.
bool bq25798_init(ZelkHalI2cBusHandle* handle);
// Every register back to its default (REG09 register-reset bit).
bool bq25798_reset(ZelkHalI2cBusHandle* handle);
// Watchdog off, only the VBUS-present interrupt, ADC on (continuous), the
// board's control and thermistor settings, input current limit 500 mA.
// True when every write worked.
bool bq25798_set_cfg(ZelkHalI2cBusHandle* handle);
// At most 3300 mA / 5000 mA / 4200 mV (crash above).
bool bq25798_set_input_current_limit(ZelkHalI2cBusHandle* handle, uint16_t milliamps);
bool bq25798_set_charge_current_limit(ZelkHalI2cBusHandle* handle, uint16_t milliamps);
bool bq25798_set_charge_voltage_limit(ZelkHalI2cBusHandle* handle, uint16_t millivolts);
bool bq25798_charge_enable(ZelkHalI2cBusHandle* handle, bool enable);
bool bq25798_adc_enable(ZelkHalI2cBusHandle* handle, bool enable);
// REG11: no delay, and the switch's mode (a mode above 3 is a crash).
bool bq25798_power_switch(ZelkHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

bool bq25798_get_charger_status(ZelkHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(ZelkHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
// Reading clears the flags in the chip.
bool bq25798_get_charger_irq_flags(ZelkHalI2cBusHandle* handle, uint32_t* flags);
bool bq25798_get_adc_values(ZelkHalI2cBusHandle* handle, Bq25798AdcValues* values);

// Register access with the chip's address and timeout.
bool bq25798_read_mem(ZelkHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size);
bool bq25798_read_reg_8(ZelkHalI2cBusHandle* handle, uint8_t reg, uint8_t* data);
bool bq25798_write_reg_8(ZelkHalI2cBusHandle* handle, uint8_t reg, uint8_t data);
bool bq25798_write_reg_16(ZelkHalI2cBusHandle* handle, uint8_t reg, uint16_t data);

// Raw register values to the figures of Bq25798AdcValues (exposed for the
// tables of tests): the thermistor in 0.0976563 % steps, the die
// temperature a signed count of 0.5 C.
float bq25798_ts_percent(uint16_t raw);
float bq25798_die_celsius(uint16_t raw);
