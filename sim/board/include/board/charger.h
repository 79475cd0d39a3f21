// The battery charger on I2C1 (7-bit address 0x6B) with the battery and the
// USB supply behind it. Simulation side only; all calls are thread-safe.
//
// The chip is a register file of 0x49 bytes. Register numbers auto-
// increment within a transfer and the pointer outlives it (a register
// write, a stop, then reads from there); 16-bit values sit high byte
// first. The status registers (0x1B-0x1F) and the ADC results (0x31-0x42,
// live while the ADC is on, frozen when it is off) follow the state set
// here; the flag registers (0x22-0x25) collect events and clear when read;
// an event whose mask bit (0x28-0x2B) is clear pulses the open-drain
// interrupt line (PC6, held high by the board's pull-up). Writing the
// register-reset bit (0x09 bit 6) returns every register to its default.
//
// The power-path switch (0x11 bits 2-1): ship mode and shutdown open the
// battery switch once no USB supply is present (at once, or when USB goes
// away), which powers the device off: the process ends with
// kBoardChargerPowerOffExitStatus after a line on the console; system power
// reset resets the device as the reset line does (the process starts again
// with the state folder kept). Without the no-delay bit (bit 0) the action
// follows 10 s later.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr uint8_t kBoardChargerAddress = 0x6B;
inline constexpr int kBoardChargerPowerOffExitStatus = 80;

enum class BoardChargerAction { ShipMode, Shutdown, PowerReset };

// Puts the chip on the bus (once per process) and the pull-up on its
// interrupt line.
void board_charger_attach();
// An absent chip acknowledges nothing.
void board_charger_set_present(bool present);
bool board_charger_present();
// The next `count` transfers to the chip are not acknowledged (a glitch on
// the shared bus).
void board_charger_fail_next(uint32_t count);

// USB supply: present with its voltage (what the source delivers).
void board_charger_set_vbus(bool present, uint32_t millivolts);
void board_charger_set_battery(bool present, uint32_t millivolts);
// Currents: a value, or nullopt for the chip's own figure (battery: the
// charge current limit while charging, a 250 mA load otherwise; bus: 450 mA
// while a supply is present).
void board_charger_set_battery_current(std::optional<int32_t> milliamps);
void board_charger_set_bus_current(std::optional<uint32_t> milliamps);
// Charge status (0..7 as the chip reports it), or nullopt: fast charge
// (3) while a supply and a battery are present and charging is enabled,
// termination (7) at 4200 mV and above, not charging (0) otherwise.
void board_charger_set_charge_status(std::optional<uint8_t> status);
// Noise on the battery voltage reading: each conversion read alternates
// `millivolts` above and below the set voltage (0: none).
void board_charger_set_battery_noise(uint32_t millivolts);
// Thermistor input in percent of the reference and die temperature (C).
void board_charger_set_temperatures(float ts_percent, float die_celsius);
// Fault registers 0x20 and 0x21.
void board_charger_set_faults(uint8_t fault0, uint8_t fault1);

// What the chip does when the firmware throws the power-path switch. The
// default ends or resets the process as described above; tests replace it.
void board_charger_set_action_handler(std::function<void(BoardChargerAction)> handler);

struct BoardChargerView {
    bool present;
    bool vbus_present;
    uint32_t vbus_mv;
    bool battery_present;
    uint32_t battery_mv;
    int32_t battery_ma;
    uint32_t bus_ma;
    uint8_t charge_status;
    bool adc_on;
    bool int_pulled_low;
    uint32_t interrupts;     // pulses on the interrupt line so far
    uint32_t flags;          // collected, not yet read
    uint64_t battery_reads;  // reads of the battery voltage register so far
    uint8_t registers[0x49];
};
BoardChargerView board_charger_view();
// The view as "name value" lines (the bench's "charger").
std::vector<std::string> board_charger_describe();
