// Cortex-M33 utilities: cycle-counter delays and timers, system reset, jumps
// to other programs. The cycle-counter calls are lock-free and interrupt-safe.
#pragma once

#include <cstdint>

typedef struct {
    uint32_t start;  // cycle counter when started
    uint32_t value;  // length in CPU cycles
} ZelkHalCortexTimer;

typedef enum {
    ZelkHalCortexJumpDFU = 0,
    ZelkHalCortexJumpSRAM = 1,
    ZelkHalCortexJumpFlash = 2,
} ZelkHalCortexJumpType;

void zelk_hal_cortex_init_early();
uint32_t zelk_hal_cortex_instructions_per_microsecond();
void zelk_hal_cortex_delay_us(uint32_t microseconds);
ZelkHalCortexTimer zelk_hal_cortex_timer_get(uint32_t timeout_us);
bool zelk_hal_cortex_timer_is_expired(ZelkHalCortexTimer timer);
[[noreturn]] void zelk_hal_cortex_system_reset();
[[noreturn]] void zelk_hal_cortex_jump(ZelkHalCortexJumpType type);

// Core clock in Hz (4 MHz before the clock switch, then 160 MHz).
uint32_t zelk_hal_clock_get_core_hz();
void zelk_hal_clock_init_early();
void zelk_hal_clock_init();
void zelk_hal_clock_deinit_early();
// Kernel clock of a peripheral that runs from PLL1 P, in Hz. The peripheral's
// clock selection and PLL1 must be set up as the clock switch leaves them
// (crash otherwise); another id crashes with "Unknown hardware".
typedef enum { ZelkHalClockHwSdMmc12 = 0, ZelkHalClockHwSAI1 = 1 } ZelkHalClockHW;
uint32_t zelk_hal_clock_get_freq(ZelkHalClockHW hardware);

void zelk_hal_os_init();
void zelk_hal_os_tick();

typedef struct {
    uint8_t insomnia;
} ZelkHalPower;
void zelk_hal_power_insomnia_enter();
void zelk_hal_power_insomnia_exit();
bool zelk_hal_power_sleep_available();
[[noreturn]] void zelk_hal_power_reset();
// Resets the network co-processor (reset line PA4, boot-select PC7); with
// `to_dfu` it starts its ROM boot loader. Blocks about 20 ms (170 ms with
// `to_dfu`); thread context. Both pins are released (analog) afterwards.
void zelk_hal_power_reset_917(bool to_dfu);
