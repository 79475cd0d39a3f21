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

void zelk_hal_os_init();
void zelk_hal_os_tick();

typedef struct {
    uint8_t insomnia;
} ZelkHalPower;
void zelk_hal_power_insomnia_enter();
void zelk_hal_power_insomnia_exit();
bool zelk_hal_power_sleep_available();
[[noreturn]] void zelk_hal_power_reset();
