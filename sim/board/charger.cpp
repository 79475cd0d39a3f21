/*
 * Simulates a battery charger chip as an I2C device with registers, latched flags, an ADC and an
 * interrupt line. Firmware reaches it through the bus callbacks, which go to register_written and
 * register_read, while the board_charger_set functions play the outside world: USB, battery,
 * temperatures and faults. Both sides work on one shared Charger under its lock. Changes of the
 * live status pass through note_changes, which latches flags and counts owed pulses; flush_pulses
 * drives these once the lock is released. Setters may run before board_charger_attach, but the
 * chip answers on the bus only after it.
 */
#include <board/charger.h>

#include <chip/models.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

// Register numbers and bits of the chip's map that the model acts on.
constexpr uint8_t kRegChargeVoltage = 0x01;
constexpr uint8_t kRegChargeCurrent = 0x03;
constexpr uint8_t kRegInputCurrent = 0x06;
constexpr uint8_t kRegTermination = 0x09;
constexpr uint8_t kRegTerminationReset = 0x40;
constexpr uint8_t kRegChargerControl0 = 0x0F;
constexpr uint8_t kChargeEnable = 0x20;
constexpr uint8_t kRegChargerControl2 = 0x11;
constexpr uint8_t kRegStatus0 = 0x1B;
constexpr uint8_t kRegFault0 = 0x20;
constexpr uint8_t kRegFlag0 = 0x22;
constexpr uint8_t kRegMask0 = 0x28;
constexpr uint8_t kRegAdcControl = 0x2E;
constexpr uint8_t kAdcEnable = 0x80;
constexpr uint8_t kRegAdcFirst = 0x31;
constexpr uint8_t kRegAdcLast = 0x42;
constexpr uint8_t kRegPartInfo = 0x48;
// One past the last register, 0x48; accesses from here up are ignored on write and read as 0.
constexpr uint8_t kRegCount = 0x49;

// Flag bits (the four flag registers as one little-endian word).
constexpr uint32_t kFlagVbusPresent = 1u << 0;
constexpr uint32_t kFlagPowerGood = 1u << 3;
constexpr uint32_t kFlagVbatPresent = 1u << 9;
constexpr uint32_t kFlagVbusStatus = 1u << 12;
constexpr uint32_t kFlagChargeStatus = 1u << 15;

constexpr uint32_t kPortC = 2, kIntPin = 6;

// Defaults after power-on or register reset: a one-cell set-up, ADC off,
// every interrupt unmasked, part number 3, revision 1.
void load_defaults(uint8_t* r) {
    memset(r, 0, kRegCount);
    r[0x00] = 0x0C;                                                // minimum system voltage
    r[kRegChargeVoltage] = 0x01, r[kRegChargeVoltage + 1] = 0xA4;  // 4200 mV
    r[kRegChargeCurrent] = 0x00, r[kRegChargeCurrent + 1] = 0xC8;  // 2000 mA
    r[0x05] = 0x36;                                                // input voltage limit
    r[kRegInputCurrent] = 0x01, r[kRegInputCurrent + 1] = 0x2C;    // 3000 mA
    r[kRegTermination] = 0x05;
    r[kRegChargerControl0] = 0xA2;
    r[0x10] = 0x85;  // watchdog 40 s
    r[0x12] = 0x00;
    r[0x14] = 0x16;
    r[0x17] = 0x7A, r[0x18] = 0x54;
    r[kRegAdcControl] = 0x30;
    r[kRegPartInfo] = (3u << 3) | 1u;
}

// Everything the model knows, guarded by `lock`. The optional fields are overrides: while empty,
// the value is derived from the rest of the state.
struct Charger {
    std::mutex lock;
    bool attached = false;
    bool present = true;
    uint32_t fail_next = 0;
    // Holds what was written or preset. Live status, flags and ADC results are not kept here;
    // register_read works them out.
    uint8_t regs[kRegCount];
    // Survives the end of a transfer, so a read continues at the register a preceding write
    // selected.
    uint8_t pointer = 0;
    bool first_byte = false;  // the next written byte is the register number
    bool transfer_failing = false;
    uint32_t flags = 0;
    uint32_t interrupts = 0;
    // Counted under the lock and driven later by flush_pulses, while `interrupts` is the running
    // total and is not reset.
    uint32_t pulses_pending = 0;  // pulses owed to the interrupt line
    bool vbus = false;
    uint32_t vbus_mv = 5000;
    bool battery = true;
    uint32_t battery_mv = 3800;
    std::optional<int32_t> battery_ma;
    std::optional<uint32_t> bus_ma;
    std::optional<uint8_t> charge_status;
    uint32_t noise_mv = 0;
    bool noise_up = false;
    uint64_t battery_reads = 0;
    float ts_pct = 50.0f;
    float die_c = 30.0f;
    // What the ADC registers show while the ADC is off; zeros until it has been switched off for
    // the first time.
    uint8_t adc_frozen[kRegAdcLast - kRegAdcFirst + 1] = {};
    // The baseline note_changes compares with; it must be updated with each comparison, or one
    // change would raise its flags again.
    uint8_t last_status[5] = {};
    bool pending_switch = false;  // ship mode or shutdown waits for USB to go
    BoardChargerAction pending_action = BoardChargerAction::ShipMode;
    std::function<void(BoardChargerAction)> handler;
    Charger() { load_defaults(regs); }
};

Charger& charger() {
    // Allocated once and not freed, so detached threads can still use it while the process exits.
    static Charger* c = [] {
        KernHostHeapScope host_heap;
        return new Charger();
    }();
    return *c;
}

// The chip keeps 16-bit values high byte first: 0x00, 0xC8 gives 200. `reg` must be at most
// kRegCount - 2.
uint16_t reg16(const Charger& c, uint8_t reg) { return (uint16_t)((c.regs[reg] << 8) | c.regs[reg + 1]); }

// An override wins even without USB or battery. Otherwise charging needs USB, a battery and the
// enable bit, and the 4200 mV threshold is fixed, not taken from the charge voltage register.
uint8_t charge_status(const Charger& c) {
    if(c.charge_status) return *c.charge_status;
    if(!c.vbus || !c.battery || !(c.regs[kRegChargerControl0] & kChargeEnable)) return 0;
    return c.battery_mv >= 4200 ? 7 : 3;
}

void status_bytes(const Charger& c, uint8_t* s) {
    s[0] = c.vbus ? 0x09 : 0x00;           // VBUS present, power good
    uint8_t vbus_status = c.vbus ? 5 : 0;  // unknown adapter while present
    // With USB, a 3800 mV battery and charging enabled this is 3 << 5 | 5 << 1 | 1 = 0x6B; without
    // USB and without an override it is 0.
    s[1] = (uint8_t)((charge_status(c) << 5) | (vbus_status << 1) | (c.vbus ? 1 : 0));
    s[2] = c.battery ? 0x01 : 0x00;
    s[3] = (c.regs[kRegAdcControl] & kAdcEnable) ? 0x20 : 0x00;
    s[4] = 0;
}

// Positive while charging, negative while the battery supplies the system. A missing battery gives
// 0 even when a current was set by hand.
int32_t battery_current(const Charger& c) {
    if(!c.battery) return 0;
    if(c.battery_ma) return *c.battery_ma;
    uint8_t status = charge_status(c);
    // The register counts in 10 mA steps in its low nine bits: the default 0x00C8 is 200, so 2000
    // mA. Statuses 0 and 7 fall through to the discharge current.
    if(status >= 1 && status <= 6) return (int32_t)((reg16(c, kRegChargeCurrent) & 0x1FF) * 10);
    return -250;
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// The ADC registers from 0x31, as a continuous conversion would leave them.
void adc_bytes(const Charger& c, uint8_t* a) {
    uint32_t bus = c.vbus ? (c.bus_ma ? *c.bus_ma : 450u) : 0u;
    put16(a + 0x00, (uint16_t)bus);                          // 0x31 bus current
    put16(a + 0x02, (uint16_t)(int16_t)battery_current(c));  // 0x33 battery current
    put16(a + 0x04, (uint16_t)(c.vbus ? c.vbus_mv : 0u));    // 0x35 bus voltage
    put16(a + 0x06, (uint16_t)(c.vbus ? c.vbus_mv : 0u));    // 0x37 AC1
    put16(a + 0x08, 0);                                      // 0x39 AC2
    uint32_t vbat = c.battery ? c.battery_mv : 0u;
    // With 3800 mV and 20 mV of noise the readings swing between 3820 and 3780. The subtraction is
    // capped so that large noise gives 0 and does not wrap round.
    if(vbat && c.noise_mv) vbat = c.noise_up ? vbat + c.noise_mv : vbat - std::min(vbat, c.noise_mv);
    put16(a + 0x0A, (uint16_t)vbat);                                        // 0x3B battery voltage
    put16(a + 0x0C, (uint16_t)(c.battery ? vbat : (c.vbus ? 3700u : 0u)));  // 0x3D system voltage
    // A step is about 0.0977 percent, so 50 percent reads 512; on the next line a step is half a
    // degree, so 30 degrees reads 60.
    put16(a + 0x0E, (uint16_t)std::lround(c.ts_pct / 0.0976563));           // 0x3F thermistor
    put16(a + 0x10, (uint16_t)(int16_t)std::lround(c.die_c / 0.5));         // 0x41 die temperature
}

// Pulses owed to the interrupt line, driven without the model's lock (the
// pin is the chip's, whose lock comes first).
void flush_pulses() {
    uint32_t pulses;
    {
        std::lock_guard<std::mutex> guard(charger().lock);
        pulses = charger().pulses_pending;
        charger().pulses_pending = 0;
    }
    for(uint32_t i = 0; i < pulses; ++i) {
        chip_gpio_drive(kPortC, kIntPin, false);

        chip_gpio_drive(kPortC, kIntPin, true);
    }
}

// Collects flags from a change of the live status; pulses when one is unmasked.
void note_changes(Charger& c) {
    uint8_t now[5];
    status_bytes(c, now);
    uint32_t raised = 0;
    if((now[0] ^ c.last_status[0]) & 0x01) raised |= kFlagVbusPresent;
    if((now[0] ^ c.last_status[0]) & 0x08) raised |= kFlagPowerGood;
    if((now[1] ^ c.last_status[1]) & 0x1E) raised |= kFlagVbusStatus;
    if((now[1] ^ c.last_status[1]) & 0xE0) raised |= kFlagChargeStatus;
    if((now[2] ^ c.last_status[2]) & 0x01) raised |= kFlagVbatPresent;
    memcpy(c.last_status, now, sizeof(now));
    if(!raised) return;
    // Flags latch even when masked, so firmware that polls still finds them; the mask decides only
    // about the pulse.
    c.flags |= raised;
    // A set mask bit silences its flag. The top byte is cast before the shift because a signed int
    // cannot hold 0x80 << 24.
    uint32_t masks = c.regs[kRegMask0] | (c.regs[kRegMask0 + 1] << 8) | (c.regs[kRegMask0 + 2] << 16) |
                     ((uint32_t)c.regs[kRegMask0 + 3] << 24);
    if(raised & ~masks) {
        c.interrupts++;
        c.pulses_pending++;
    }
}

void default_action(BoardChargerAction action) {
    const char* text = action == BoardChargerAction::PowerReset ? "\r\nboard: charger system power reset\r\n"
                       : action == BoardChargerAction::ShipMode
                           ? "\r\nboard: charger in ship mode: battery disconnected, the device is off\r\n"
                           : "\r\nboard: charger in shutdown mode: the device is off\r\n";
    kern_console_write(text, strlen(text));
    if(action == BoardChargerAction::PowerReset) {
        chip_system_reset();
        return;
    }
    // Ends the whole process at once, without exit handlers or static destructors; the exit status
    // tells the parent that the device switched itself off.
    _exit(kBoardChargerPowerOffExitStatus);
}

// Runs with the model's lock held, so a handler must not call the functions here that take it: the
// mutex is not recursive.
void run_action(Charger& c, BoardChargerAction action) {
    auto handler = c.handler;
    if(handler) {
        handler(action);
    } else {
        default_action(action);
    }
}

// The switch's action: the battery switch opens only without USB supply.
void power_switch(Charger& c, BoardChargerAction action) {
    if(action != BoardChargerAction::PowerReset && c.vbus) {
        // Remembered until board_charger_set_vbus reports the supply gone, or until a write of
        // mode 0 calls it off. A power reset does not wait.
        c.pending_switch = true;
        c.pending_action = action;
        return;
    }
    c.pending_switch = false;
    run_action(c, action);
}

// Bits 1 and 2 select the action and bit 0 skips the delay: 0x05 is mode 2 at once, ship mode,
// while 0x04 is the same after ten seconds.
void switch_written(Charger& c) {
    uint8_t value = c.regs[kRegChargerControl2];
    uint8_t mode = (value >> 1) & 3u;
    if(mode == 0) {
        c.pending_switch = false;
        return;
    }
    BoardChargerAction action = mode == 1   ? BoardChargerAction::Shutdown
                                : mode == 2 ? BoardChargerAction::ShipMode
                                            : BoardChargerAction::PowerReset;
    // The chip clears the field once it acts.
    c.regs[kRegChargerControl2] &= (uint8_t)~0x06u;
    if(value & 0x01) {
        power_switch(c, action);
        return;
    }
    KernHostHeapScope host_heap;
    // The wait runs on its own thread because the caller holds the lock in a bus callback. The
    // thread takes the lock itself when the time is up, and USB is looked at then, not when the
    // register was written.
    std::thread([action] {
        kern_host_thread_name("sim-charger");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::lock_guard<std::mutex> guard(charger().lock);
        power_switch(charger(), action);
    }).detach();
}

void register_written(Charger& c, uint8_t reg, uint8_t value) {
    if(reg >= kRegCount) return;
    // Read-only areas: status, faults, flags, ADC results, part number.
    if((reg >= kRegStatus0 && reg <= kRegFlag0 + 3) || (reg >= kRegAdcFirst && reg <= kRegAdcLast) ||
       reg == kRegPartInfo) {
        return;
    }
    if(reg == kRegTermination && (value & kRegTerminationReset)) {
        load_defaults(c.regs);
        // The reset can change the charge status by enabling charging again, and it has just
        // cleared the masks, so such a change also pulses.
        note_changes(c);
        return;
    }
    // Only the step from on to off takes the snapshot; writing "off" again keeps the earlier one.
    if(reg == kRegAdcControl && !(value & kAdcEnable) && (c.regs[reg] & kAdcEnable)) {
        adc_bytes(c, c.adc_frozen);  // the last conversion stays readable
    }
    c.regs[reg] = value;
    // Of the stored registers, only this one feeds a status bit that note_changes compares: the
    // enable bit decides the charge status.
    if(reg == kRegChargerControl0) note_changes(c);
    if(reg == kRegChargerControl2) switch_written(c);
}

uint8_t register_read(Charger& c, uint8_t reg) {
    if(reg >= kRegCount) return 0;
    if(reg >= kRegStatus0 && reg < kRegStatus0 + 5) {
        // Built afresh on each read, so status follows the setters without a copy to keep in step.
        uint8_t s[5];
        status_bytes(c, s);
        return s[reg - kRegStatus0];
    }
    if(reg >= kRegFlag0 && reg < kRegFlag0 + 4) {
        uint32_t shift = 8u * (reg - kRegFlag0);
        uint8_t value = (uint8_t)(c.flags >> shift);
        // Only the byte read is cleared: reading 0x23 drops bits 8 to 15, among them battery and
        // charge status, and leaves the USB presence flag in 0x22.
        c.flags &= ~(0xFFu << shift);  // cleared by reading
        return value;
    }
    if(reg >= kRegAdcFirst && reg <= kRegAdcLast) {
        uint8_t a[kRegAdcLast - kRegAdcFirst + 1];
        constexpr uint8_t kRegVbatAdc = 0x3B;
        // Counted and flipped on the high byte only. The low byte is a separate call, so both
        // halves of one reading get the same noise direction.
        if(reg == kRegVbatAdc) {
            c.battery_reads++;
            c.noise_up = !c.noise_up;
        }
        if(c.regs[kRegAdcControl] & kAdcEnable) {
            adc_bytes(c, a);
        } else {
            memcpy(a, c.adc_frozen, sizeof(a));
        }
        return a[reg - kRegAdcFirst];
    }
    return c.regs[reg];
}

void attach_to_bus() {
    ChipI2cDevice device;
    device.address7 = kBoardChargerAddress;
    device.on_start = [](bool read) {
        Charger& c = charger();
        std::lock_guard<std::mutex> guard(c.lock);
        // A write transfer begins with the register number; a read start leaves the pointer alone.
        c.first_byte = !read;
        c.transfer_failing = false;
        // Counts starts, not bytes, so a register write followed by a repeated start for reading
        // uses up two.
        if(c.fail_next > 0) {
            c.fail_next--;
            c.transfer_failing = true;
        }
    };
    device.on_write = [](uint8_t byte) {
        Charger& c = charger();
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if(c.transfer_failing) return false;
            if(c.first_byte) {
                c.first_byte = false;
                c.pointer = byte;
                return true;
            }
            register_written(c, c.pointer, byte);
            // Consecutive bytes fill consecutive registers: 0x03, 0x00, 0xC8 sets the charge
            // current to 2000 mA in one transfer.
            c.pointer++;
        }
        flush_pulses();
        return true;
    };
    device.on_read = [] {
        Charger& c = charger();
        std::lock_guard<std::mutex> guard(c.lock);
        // The cast gives both returns the same type, which the lambda's deduced return type
        // requires.
        if(c.transfer_failing) return (uint8_t)0xFF;
        return register_read(c, c.pointer++);
    };
    chip_i2c_attach(std::move(device));
}

}  // namespace

void board_charger_attach() {
    Charger& c = charger();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        // Repeated calls do nothing, so the device is not put on the bus twice.
        if(c.attached) return;
        c.attached = true;
        // Takes the state at this moment as the baseline. With an all-zero one, the battery
        // present by default would count as just inserted at the first change.
        status_bytes(c, c.last_status);
    }
    chip_gpio_drive(kPortC, kIntPin, true);
    if(board_charger_present()) attach_to_bus();
}

void board_charger_set_present(bool present) {
    Charger& c = charger();
    bool was;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        was = c.present;
        c.present = present;
        // Before attach only the wish is recorded, and board_charger_attach acts on it. Registers
        // and flags are kept while the chip is absent.
        if(!c.attached || was == present) return;
    }
    if(present) {
        attach_to_bus();
    } else {
        chip_i2c_detach(kBoardChargerAddress);
    }
}

bool board_charger_present() {
    std::lock_guard<std::mutex> guard(charger().lock);
    return charger().present;
}

void board_charger_fail_next(uint32_t count) {
    std::lock_guard<std::mutex> guard(charger().lock);
    charger().fail_next = count;
}

void board_charger_set_vbus(bool present, uint32_t millivolts) {
    Charger& c = charger();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.vbus = present;
        c.vbus_mv = millivolts;
        note_changes(c);
        // Runs after `vbus` is updated, since power_switch would otherwise see the supply and go
        // on waiting.
        if(!present && c.pending_switch) power_switch(c, c.pending_action);
    }
    flush_pulses();
}

void board_charger_set_battery(bool present, uint32_t millivolts) {
    Charger& c = charger();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.battery = present;
        c.battery_mv = millivolts;
        note_changes(c);
    }
    flush_pulses();
}

void board_charger_set_battery_current(std::optional<int32_t> milliamps) {
    std::lock_guard<std::mutex> guard(charger().lock);
    charger().battery_ma = milliamps;
}

void board_charger_set_bus_current(std::optional<uint32_t> milliamps) {
    std::lock_guard<std::mutex> guard(charger().lock);
    charger().bus_ma = milliamps;
}

void board_charger_set_charge_status(std::optional<uint8_t> status) {
    Charger& c = charger();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        // The status field has three bits, so 9 becomes 1; an empty value returns to the derived
        // status.
        c.charge_status = status ? std::optional<uint8_t>(*status & 7u) : std::nullopt;
        note_changes(c);
    }
    flush_pulses();
}

void board_charger_set_battery_noise(uint32_t millivolts) {
    std::lock_guard<std::mutex> guard(charger().lock);
    charger().noise_mv = millivolts;
}

void board_charger_set_temperatures(float ts_percent, float die_celsius) {
    std::lock_guard<std::mutex> guard(charger().lock);
    charger().ts_pct = ts_percent;
    charger().die_c = die_celsius;
}

// Changes only what the fault registers read as: no flag is raised and no pulse is sent. A
// register reset clears them again.
void board_charger_set_faults(uint8_t fault0, uint8_t fault1) {
    std::lock_guard<std::mutex> guard(charger().lock);
    charger().regs[kRegFault0] = fault0;
    charger().regs[kRegFault0 + 1] = fault1;
}

void board_charger_set_action_handler(std::function<void(BoardChargerAction)> handler) {
    KernHostHeapScope host_heap;
    std::lock_guard<std::mutex> guard(charger().lock);
    charger().handler = std::move(handler);
}

BoardChargerView board_charger_view() {
    // Read before the model's lock is taken, to keep the order of chip lock first.
    bool low = !chip_gpio_level(kPortC, kIntPin);
    Charger& c = charger();
    std::lock_guard<std::mutex> guard(c.lock);
    BoardChargerView v{};
    v.present = c.present;
    v.vbus_present = c.vbus;
    v.vbus_mv = c.vbus_mv;
    v.battery_present = c.battery;
    v.battery_mv = c.battery_mv;
    // Looking at the view has no side effects: flags stay set and the battery read count does not
    // move, unlike reads over the bus.
    v.battery_ma = battery_current(c);
    v.bus_ma = c.vbus ? (c.bus_ma ? *c.bus_ma : 450u) : 0u;
    v.charge_status = charge_status(c);
    v.adc_on = c.regs[kRegAdcControl] & kAdcEnable;
    v.int_pulled_low = low;
    v.interrupts = c.interrupts;
    v.flags = c.flags;
    v.battery_reads = c.battery_reads;
    memcpy(v.registers, c.regs, sizeof(v.registers));
    return v;
}

std::vector<std::string> board_charger_describe() {
    BoardChargerView v = board_charger_view();
    auto hex = [](unsigned value) {
        char text[16];
        snprintf(text, sizeof(text), "0x%02X", value);
        return std::string(text);
    };
    std::vector<std::string> lines;
    lines.push_back(std::string("present ") + (v.present ? "1" : "0"));
    lines.push_back(std::string("usb ") + (v.vbus_present ? "1" : "0"));
    lines.push_back("usb_mv " + std::to_string(v.vbus_mv));
    lines.push_back("usb_ma " + std::to_string(v.bus_ma));
    lines.push_back(std::string("battery ") + (v.battery_present ? "1" : "0"));
    lines.push_back("battery_mv " + std::to_string(v.battery_mv));
    lines.push_back("battery_ma " + std::to_string(v.battery_ma));
    lines.push_back("charge_status " + std::to_string(v.charge_status));
    lines.push_back(std::string("adc ") + (v.adc_on ? "1" : "0"));
    lines.push_back("interrupts " + std::to_string(v.interrupts));
    lines.push_back(
        "input_current_limit_ma " +
        std::to_string(((v.registers[kRegInputCurrent] << 8 | v.registers[kRegInputCurrent + 1]) & 0x1FF) * 10));
    lines.push_back(
        "charge_current_limit_ma " +
        std::to_string(((v.registers[kRegChargeCurrent] << 8 | v.registers[kRegChargeCurrent + 1]) & 0x1FF) * 10));
    lines.push_back(
        "charge_voltage_limit_mv " +
        std::to_string(((v.registers[kRegChargeVoltage] << 8 | v.registers[kRegChargeVoltage + 1]) & 0x7FF) * 10));
    lines.push_back(std::string("charge_enabled ") + ((v.registers[kRegChargerControl0] & kChargeEnable) ? "1" : "0"));
    lines.push_back("watchdog " + std::to_string(v.registers[0x10] & 7u));
    lines.push_back("masks " + hex(v.registers[kRegMask0]) + " " + hex(v.registers[kRegMask0 + 1]) + " " +
                    hex(v.registers[kRegMask0 + 2]) + " " + hex(v.registers[kRegMask0 + 3]));
    return lines;
}
