// Inside the power service: its instance, its requests and the pure parts
// of its battery logic (charge tables, state machine, thermistor), which
// tests check on their own. Only the service, its API, its command and its
// tests include this header.
#pragma once

#include "power.h"
#include "power_usb_pd.h"

#include <zelk/core/api_lock.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

// 16 bytes on the device (32-bit pointers); the queue uses sizeof.
typedef struct {
    PowerMessageType type;
    ZelkApiLock lock;  // NULL when nobody waits
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;  // mV
            uint32_t current;  // mA
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

struct Power {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* message_queue;  // 4 x PowerMessage
    ZelkSemaphore* gpio_semaphore;    // released by the charger's interrupt line
    PowerUsbPd* usb_pd;
    ZelkPubSub* event_pubsub;
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;    // mA
    uint32_t charger_current_limit;  // mA
    bool charger_enabled;
    PowerBatteryState battery_state;
    bool shipping_mode_wait;
    // The USB state last announced by the interrupt path: the one-second
    // update also follows VBUS, and must not swallow the announcement.
    bool usb_announced;
    // A failed charger read is logged once per run of failures.
    bool charger_read_failing;
    ZelkThreadId thread;
};

// Whether the record's battery values come from the charger. While the
// charger has not answered, or its last read failed, the service keeps the
// battery voltage at 0 (no battery reads that), which also makes the next
// good reading restart the voltage filter; the command shows "unknown".
inline bool power_info_battery_known(const PowerInfo& info) { return info.voltage_battery > 0.0f; }

// The service's parts, in power.cpp; exposed for the tests.
Power* power_alloc();
// Start steps 2 to 7 (interrupt, charger, shipping flag, first reading, record),
// then the event loop for ever.
void power_run(Power* power);

// Charge in percent from a battery voltage (mV) and current (mA): the
// "charge" table pair while charging with a positive current, the "load"
// pair otherwise, interpolated between the 300 mA and 2500 mA curves.
uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool charging);
// Percent (0..100, fractional) from one 21-entry table.
float power_get_percent(const uint16_t* table, float voltage_mv);
// The next battery state for a (filtered) voltage and charging flag.
PowerBatteryState power_battery_state_next(PowerBatteryState state, float voltage_mv, bool charging);
const char* power_battery_state_name(PowerBatteryState state);

extern const uint16_t vbat_load_low[21];
extern const uint16_t vbat_load_high[21];
extern const uint16_t vbat_charge_low[21];
extern const uint16_t vbat_charge_high[21];
