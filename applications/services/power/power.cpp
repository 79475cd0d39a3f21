// The power service's thread: start, the charger's interrupt, the
// one-second update, the messages and the sink's contract reports.
#include "power_i.h"

#include <bq25798.h>

#include <toolbox/dsp.h>

#include <zelk_hal_bus.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal.h>
#include <zelk_hal_nvm.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kTag = "Power";
constexpr uint32_t kQueueLength = 4;
constexpr uint32_t kTickMs = 1000;
constexpr uint32_t kChargeCurrentMa = 1500;
constexpr uint16_t kChargeVoltageMv = 4200;
constexpr float kFilterAlpha = 0.9f;
constexpr float kFilterStartBelowMv = 2500.0f;
constexpr uint32_t kPdRequestMv = 9000;

// The charger's flags and their log lines.
struct FlagText {
    uint32_t flag;
    const char* text;
};
// clang-format off
constexpr FlagText kFlagTexts[] = {
    {0x1, "\tVbus present"},          {0x2, "\tAC1 present"},         {0x4, "\tAC2 present"},
    {0x8, "\tPower good"},            {0x10, "\tPoor source"},        {0x20, "\tWatchdog"},
    {0x40, "\tVindpm Votg"},          {0x80, "\tIindpm Iotg"},        {0x100, "\tBC1.2 done"},
    {0x200, "\tVbat present"},        {0x400, "\tThermal regulation"}, {0x1000, "\tVbus status"},
    {0x4000, "\tICO status"},         {0x8000, "\tCharge status"},    {0x10000, "\tTop off timer"},
    {0x20000, "\tPre charge timer"},  {0x40000, "\tTrickle charge timer"}, {0x80000, "\tFast charge timer"},
    {0x100000, "\tVsys min regulation"}, {0x200000, "\tADC done"},    {0x400000, "\tDP DM done"},
    {0x1000000, "\tThermal shutdown"}, {0x2000000, "\tThermal warm"},  {0x4000000, "\tThermal cool"},
    {0x8000000, "\tThermal cold"},    {0x10000000, "\tVbat OTG low"},
};
// clang-format on

ZelkHalI2cBusHandle* bus() { return &zelk_hal_i2c_handle_1; }

// RAII hold of the shared I2C bus (the light sensor uses it too).
class Bus {
public:
    Bus() { zelk_hal_i2c_acquire(bus()); }
    ~Bus() { zelk_hal_i2c_release(bus()); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

void publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    zelk_pubsub_publish(power->event_pubsub, &event);
}

void publish_battery_presence(Power* power, bool present, const char* present_text) {
    power->state.battery_ready = present;
    publish(power, present ? PowerEventBatteryPresent : PowerEventBatteryNotPresent);
    ZELK_LOG_I(kTag, "%s", present ? present_text : "Battery is not present");
}

// Ship mode; false when the charger did not take it.
bool power_handle_shutdown(Power*) {
    Bus hold;
    return bq25798_power_switch(bus(), Bq25798PowerOff);
}

void enter_shipping_mode(Power* power) {
    ZELK_LOG_I(kTag, "Entering shipping mode...");
    if(!power_handle_shutdown(power)) ZELK_LOG_E(kTag, "Shipping mode failed");
}

// A charger read failed: logged at the first of a run; the battery is
// unknown until a read works (the other values stay as last read).
void charger_read_failed(Power* power) {
    if(!power->charger_read_failing) ZELK_LOG_E(kTag, "Charger read failed");
    power->charger_read_failing = true;
    power->info.voltage_battery = 0;
}

void charger_read_worked(Power* power) {
    if(power->charger_read_failing) ZELK_LOG_I(kTag, "Charger read works again");
    power->charger_read_failing = false;
}

void set_up_charger() {
    bq25798_reset(bus());
    bq25798_set_cfg(bus());
}

void apply_charge_limits(Power* power) {
    bq25798_set_charge_current_limit(bus(), (uint16_t)power->charger_current_limit);
    bq25798_set_charge_voltage_limit(bus(), kChargeVoltageMv);
}

// A charger that did not answer at start is looked for again: quietly, and
// set up once it answers with its part number.
bool probe_charger(Power* power) {
    uint8_t info = 0;
    Bus hold;
    if(!bq25798_read_reg_8(bus(), 0x48, &info) || ((info >> 3) & 7u) != 3) return false;
    power->state.charger_alive = bq25798_init(bus());
    if(!power->state.charger_alive) return false;
    ZELK_LOG_I(kTag, "Charger is ready");
    set_up_charger();
    apply_charge_limits(power);
    return true;
}

void battery_state_transition(Power* power, PowerBatteryState next) {
    PowerBatteryState now = power->battery_state;
    if(next == now) return;
    ZELK_LOG_D(kTag, "Battery state transition: %s -> %s", power_battery_state_name(now),
               power_battery_state_name(next));
    static constexpr PowerEventType kStop[] = {PowerEventBatteryNormalStop, PowerEventBatteryLowStop,
                                               PowerEventBatteryCriticalStop};
    static constexpr PowerEventType kStart[] = {PowerEventBatteryNormalStart, PowerEventBatteryLowStart,
                                                PowerEventBatteryCriticalStart};
    publish(power, kStop[now]);
    power->battery_state = next;
    publish(power, kStart[next]);
}

bool is_charging(Bq25798ChargeStatus status) {
    return status == Bq25798ChargeStatusTrickle || status == Bq25798ChargeStatusPre ||
           status == Bq25798ChargeStatusFast || status == Bq25798ChargeStatusTaper ||
           status == Bq25798ChargeStatusTopOff;
}

bool starts_usb_pd(Bq25798ChargeStatus status) {
    return status == Bq25798ChargeStatusFast || status == Bq25798ChargeStatusTaper ||
           status == Bq25798ChargeStatusTopOff || status == Bq25798ChargeStatusTermination;
}

// `battery_state`: also runs the battery state machine. The reading before the record opens
// leaves it to the first tick, whose Low or Critical start then reaches the subscribers that
// waited for the record (the supervisor) instead of being published to nobody.
void power_update_info(Power* power, bool battery_state) {
    if(!power->state.charger_alive && !probe_charger(power)) return;
    Bq25798ChargerStatus status{};
    Bq25798ChargerFault fault{};
    Bq25798AdcValues adc{};
    bool read;
    {
        Bus hold;
        read = bq25798_get_charger_status(bus(), &status) && bq25798_get_charger_fault(bus(), &fault) &&
               bq25798_get_adc_values(bus(), &adc);
    }
    // One failed read on the shared bus skips this update.
    if(!read) {
        charger_read_failed(power);
        return;
    }
    charger_read_worked(power);
    PowerInfo& info = power->info;
    info.debug.status = status;
    info.debug.fault = fault;
    bool vbus = bq25798_status_vbus_present(&status);
    if(power->shipping_mode_wait && !vbus) enter_shipping_mode(power);

    bool battery = bq25798_status_battery_present(&status);
    if(battery != power->state.battery_ready) publish_battery_presence(power, battery, "Battery is ready");
    power->state.usb_connected = vbus;

    if(info.voltage_battery < kFilterStartBelowMv) {
        info.voltage_battery = adc.bat_v;
    } else {
        info.voltage_battery = dsp_low_pass((float)adc.bat_v, info.voltage_battery, kFilterAlpha);
    }
    Bq25798ChargeStatus charge_status = bq25798_status_charge(&status);
    bool charging = is_charging(charge_status);
    if(charging != info.is_charging) {
        info.is_charging = charging;
        publish(power, PowerEventChargingStateUpdate);
    }
    // The charge follows the filtered voltage, and the change is judged on
    // that same value (not the raw reading, whose noise would announce a
    // change every second).
    uint8_t charge = power_get_battery_charge(info.voltage_battery, adc.bat_i, charging);
    bool charge_changed = charge != info.charge;
    info.is_full_charged = charge_status == Bq25798ChargeStatusTermination;
    info.current_battery = adc.bat_i;
    info.current_usb = adc.usb_i;
    info.voltage_usb = adc.usb_v;
    info.temperature_charger = adc.temp_charger;
    info.temperature_battery = adc.temp_bat_pct;
    info.charge = charge;
    info.charge_ilim_usb = power->input_current_limit;
    info.charge_ilim_battery = power->charger_current_limit;
    info.charge_enabled = power->charger_enabled;
    if(charge_changed) publish(power, PowerEventChargeAmountUpdate);

    if(starts_usb_pd(charge_status) && !power->state.pd_initialized) {
        ZELK_LOG_I(kTag, "Initializing USB PD");
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }
    if(battery_state) {
        battery_state_transition(power, power_battery_state_next(power->battery_state, info.voltage_battery, charging));
    }
}

void power_tick_callback(void* context) { power_update_info(static_cast<Power*>(context), true); }

void apply_input_current_limit(Power* power) {
    Bus hold;
    bq25798_set_input_current_limit(bus(), (uint16_t)power->input_current_limit);
}

void power_on_interrupt(void* object, void* context) {
    auto* power = static_cast<Power*>(context);
    zelk_check(object == power->gpio_semaphore);
    zelk_check(zelk_semaphore_acquire(power->gpio_semaphore, 0) == ZelkStatusOk);
    Bus hold;
    uint32_t flags = 0;
    Bq25798ChargerStatus status{};
    if(!bq25798_get_charger_irq_flags(bus(), &flags) || !bq25798_get_charger_status(bus(), &status)) {
        charger_read_failed(power);
        return;
    }
    ZELK_LOG_D(kTag, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for(const FlagText& f : kFlagTexts) {
        if(flags & f.flag) ZELK_LOG_D(kTag, "%s", f.text);
    }
    if(flags & Bq25798ChargerFlagVbusPresent) {
        bool vbus = bq25798_status_vbus_present(&status);
        if(vbus) bq25798_set_input_current_limit(bus(), (uint16_t)power->input_current_limit);
        if(vbus != power->usb_announced) {
            power->usb_announced = vbus;
            publish(power, PowerEventUsbConnectionStateUpdate);
        }
        power->state.usb_connected = vbus;
    }
    bq25798_adc_enable(bus(), true);
}

void power_gpio_isr(void* context) { zelk_semaphore_release(static_cast<Power*>(context)->gpio_semaphore); }

void power_handle_reboot(PowerRebootMode mode) {
    switch(mode) {
    case PowerRebootHardware: {
        {
            Bus hold;
            bq25798_power_switch(bus(), Bq25798PowerReset);
        }
        zelk_delay_ms(100);
        zelk_crash("Should never happen");
    }
    case PowerRebootNormal: zelk_hal_power_reset_917(false); zelk_hal_power_reset();
    case PowerRebootNormalU5: zelk_hal_power_reset();
    case PowerRebootNormal917: zelk_hal_power_reset_917(false); break;
    case PowerRebootDfuU5: zelk_hal_deinit_early(); zelk_hal_cortex_jump(ZelkHalCortexJumpDFU);
    case PowerRebootDfu917: zelk_hal_power_reset_917(true); break;
    default: break;
    }
}

void log_capabilities(const PowerUsbPdCapability& caps) {
    ZELK_LOG_I(kTag, "PD Capabilities: %u (default %.3fA)", (unsigned)caps.cap_number,
               caps.passive_mode_current / 1000.0);
    for(uint32_t i = 0; i < caps.cap_number; ++i) {
        const PowerPdCapabilityEntry& e = caps.cap[i];
        if(e.is_fixed) {
            ZELK_LOG_I(kTag, "[%u] fixed %.3fV %.3fA", e.pdo_id, e.voltage_max / 1000.0, e.current_max / 1000.0);
        } else {
            ZELK_LOG_I(kTag, "[%u] PPS %.3f-%.3fV %.3fA", e.pdo_id, e.voltage_min / 1000.0, e.voltage_max / 1000.0,
                       e.current_max / 1000.0);
        }
    }
}

void power_handle_pd_update(Power* power, uint32_t millivolts, uint32_t milliamps) {
    ZELK_LOG_I(kTag, "USB PD Mode: %.3fV %.3fA", millivolts / 1000.0, milliamps / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    log_capabilities(caps);
    PowerPdInfo& pd = power->pd_info;
    pd.cap_number = (uint8_t)caps.cap_number;
    pd.cc_line = caps.cc_line;
    pd.cap_id = caps.cap_id_current;
    pd.voltage_set = millivolts;
    pd.current_max = milliamps;
    pd.passive_mode_current = caps.passive_mode_current;
    memcpy(pd.cap, caps.cap, sizeof(pd.cap));
    if(millivolts == 5000 && caps.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, kPdRequestMv, 0);
    }
    power->input_current_limit = milliamps;
    apply_input_current_limit(power);
}

void handle_message(Power* power, PowerMessage& m) {
    switch(m.type) {
    case PowerMessageTypeOff: {
        bool done = power_handle_shutdown(power);
        if(!done) ZELK_LOG_E(kTag, "Power off failed");
        if(m.param_bool) *m.param_bool = done;
        break;
    }
    case PowerMessageTypeReboot: power_handle_reboot(m.reboot_mode); break;
    case PowerMessageTypeGetInfo: *m.power_info = power->info; break;
    case PowerMessageTypePdGetInfo: *m.pd_info = power->pd_info; break;
    case PowerMessageTypeIsUsbConnected: *m.param_bool = power->state.usb_connected; break;
    case PowerMessageTypeIsBatteryReady: *m.param_bool = power->state.battery_ready; break;
    case PowerMessageTypeChargeEnable: {
        power->charger_enabled = *m.param_bool;
        Bus hold;
        bq25798_charge_enable(bus(), power->charger_enabled);
        break;
    }
    case PowerMessageTypeSetChargeCurrent: {
        power->charger_current_limit = (uint32_t)*m.param_int;
        Bus hold;
        bq25798_set_charge_current_limit(bus(), (uint16_t)power->charger_current_limit);
        break;
    }
    case PowerMessageTypePdRequest:
        if(power->state.battery_ready && power->state.pd_initialized) {
            power_usb_pd_request_power(power->usb_pd, m.pd_mode.voltage, 0);
        }
        break;
    case PowerMessageTypeUsbPdUpdate: power_handle_pd_update(power, m.pd_mode.voltage, m.pd_mode.current); break;
    default: zelk_crash(nullptr);
    }
}

void power_message_callback(void* object, void* context) {
    auto* power = static_cast<Power*>(context);
    zelk_check(object == power->message_queue);
    PowerMessage m;
    zelk_check(zelk_message_queue_get(power->message_queue, &m, 0) == ZelkStatusOk);
    handle_message(power, m);
    zelk_api_lock_unlock(m.lock);
}

}  // namespace

void power_on_usb_pd_update(Power* power, uint32_t millivolts, uint32_t milliamps) {
    zelk_check(power);
    PowerMessage m{};
    m.type = PowerMessageTypeUsbPdUpdate;
    m.pd_mode = {millivolts, milliamps};
    // The sink reports on the power thread, which alone drains the queue:
    // there a full queue is not waited on, the report is handled at once.
    if(zelk_thread_get_current_id() == power->thread) {
        if(zelk_message_queue_put(power->message_queue, &m, 0) != ZelkStatusOk) {
            power_handle_pd_update(power, millivolts, milliamps);
        }
        return;
    }
    zelk_check(zelk_message_queue_put(power->message_queue, &m, ZelkWaitForever) == ZelkStatusOk);
}

Power* power_alloc() {
    auto* power = static_cast<Power*>(malloc(sizeof(Power)));
    power->thread = zelk_thread_get_current_id();
    power->event_loop = zelk_event_loop_alloc();
    power->gpio_semaphore = zelk_semaphore_alloc(1, 0);
    power->message_queue = zelk_message_queue_alloc(kQueueLength, sizeof(PowerMessage));
    power->input_current_limit = 500;
    power->charger_current_limit = kChargeCurrentMa;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    zelk_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, ZelkEventLoopEventIn,
                                            power_message_callback, power);
    ZelkMessageQueue* pd_queue = nullptr;
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    zelk_event_loop_subscribe_message_queue(power->event_loop, pd_queue, ZelkEventLoopEventIn, power_usb_pd_msg_handler,
                                            power->usb_pd);
    zelk_event_loop_tick_set(power->event_loop, kTickMs, power_tick_callback, power);
    power->event_pubsub = zelk_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    zelk_check(power);
    ZELK_LOG_I(kTag, "Configuring interrupt source");
    zelk_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, ZelkEventLoopEventIn,
                                        power_on_interrupt, power);
    zelk_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    zelk_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_gpio_isr, power);

    ZELK_LOG_I(kTag, "Initializing charger");
    {
        Bus hold;
        power->state.charger_alive = bq25798_init(bus());
        if(power->state.charger_alive) {
            ZELK_LOG_I(kTag, "Charger is ready");
            set_up_charger();
        } else {
            ZELK_LOG_E(kTag, "Charger is absent");
        }
        Bq25798ChargerStatus status{};
        if(power->state.charger_alive && bq25798_get_charger_status(bus(), &status)) {
            power->state.usb_connected = bq25798_status_vbus_present(&status);
            power->usb_announced = power->state.usb_connected;
            publish_battery_presence(power, bq25798_status_battery_present(&status), "Battery is present");
        } else if(power->state.charger_alive) {
            // Nothing known of the battery until a read works.
            charger_read_failed(power);
        }
        power->state.pd_initialized = false;
        power->info.voltage_battery = 0;
        if(power->state.charger_alive) apply_charge_limits(power);
    }

    if(zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagRebootIntoShippingMode)) {
        zelk_hal_nvm_reset_flag(ZelkHalNvmFlagRebootIntoShippingMode);
        power->shipping_mode_wait = true;
        if(power->state.usb_connected) {
            ZELK_LOG_I(kTag, "Awaiting for USB to be disconnected to enter shipping mode...");
        } else {
            enter_shipping_mode(power);
        }
    } else {
        power->shipping_mode_wait = false;
    }

    // The first reading before the record opens: no caller gets a battery
    // the charger has not been asked about yet.
    power_update_info(power, false);
    zelk_record_create(RECORD_POWER, power);
    ZELK_LOG_I(kTag, "Running event loop");
    for(;;) zelk_event_loop_run(power->event_loop);
}

int32_t power_srv_app(void* context) {
    (void)context;
    power_run(power_alloc());
    return 0;
}
