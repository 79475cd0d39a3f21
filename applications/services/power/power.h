// Power service: owns the battery charger. Once a second it reads the
// charger's status, faults and measurements, derives the battery charge and
// state (normal, low, critical) and publishes changes; it follows USB power
// through the charger's interrupt line, starts the USB Power Delivery sink
// once the battery charges, applies the negotiated input current, and
// carries out power-off (charger ship mode), reboots and the deferred
// shipping mode. Thread "PowerSrv", record "power", log tag "Power".
//
// Threading rules:
//   - every state change happens on "PowerSrv": queue messages, the
//     charger interrupt (through a semaphore), the one-second tick and the
//     USB-PD sink's messages all run there;
//   - the calls below are for other threads; the synchronous ones block on
//     their message's event flag until the power thread has handled it;
//   - hub callbacks run on the power thread and must not call the service
//     synchronously;
//   - a NULL instance or output pointer, and a charge current above 1500 mA,
//     halt the device.
#pragma once

#include <bq25798.h>

#include <zelk/core/pubsub.h>

#include <cstdint>

#define RECORD_POWER "power"

typedef struct Power Power;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;                // percent 0..100
    int32_t current_battery;       // mA, positive while charging
    uint32_t current_usb;          // mA
    float voltage_battery;         // mV, filtered
    float voltage_usb;             // mV
    float temperature_charger;     // degrees Celsius, the charger's die
    float temperature_battery;     // the thermistor input in percent of the reference
    uint32_t charge_ilim_usb;      // mA
    uint32_t charge_ilim_battery;  // mA
    struct {
        Bq25798ChargerStatus status;
        Bq25798ChargerFault fault;
    } debug;
} PowerInfo;

typedef struct {
    uint32_t voltage_min;  // mV
    uint32_t voltage_max;  // mV
    uint32_t current_max;  // mA
    uint8_t pdo_id;        // 1-based position in the source's capabilities
    bool is_fixed;
} PowerPdCapabilityEntry;

// 128 bytes on the device.
typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;                // 0 none, 1 first CC line, 2 second CC line
    uint8_t cap_id;                 // position of the capability in use, 0 none
    uint32_t voltage_set;           // mV
    uint32_t current_max;           // mA
    uint32_t passive_mode_current;  // mA: the Type-C current without a contract
    PowerPdCapabilityEntry cap[7];
} PowerPdInfo;

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum : uint8_t {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

// Service entry (start-up table): builds the service and runs it for ever.
int32_t power_srv_app(void* context);

ZelkPubSub* power_get_pubsub(Power* power);
// False at once while USB power is present; otherwise the charger is put
// into ship mode (the device is then off) and false means that failed.
bool power_off(Power* power);
// Returns only for the modes that leave this processor running
// (PowerRebootNormal917, PowerRebootDfu917).
void power_reboot(Power* power, PowerRebootMode mode);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
void power_set_charge_current(Power* power, uint32_t milliamps);
void power_get_info(Power* power, PowerInfo* out);
void power_get_pd_info(Power* power, PowerPdInfo* out);
// Asks the USB-PD sink for `millivolts` (at the capability's maximum
// current) if a battery is present and the sink has been started.
void power_set_pd_mode(Power* power, uint32_t millivolts);
// From the USB-PD sink, when a contract or the passive Type-C current
// changes; does not wait for the handling.
void power_on_usb_pd_update(Power* power, uint32_t millivolts, uint32_t milliamps);
// Thermistor percentage (of the charger's reference) to degrees Celsius.
float power_get_temperature_battery_celsius(float percent);

// The command "power" (start-up table row).
typedef struct PipeSide PipeSide;
typedef struct ZelkString ZelkString;
void power_cli_command(PipeSide* pipe, ZelkString* args, void* context);
