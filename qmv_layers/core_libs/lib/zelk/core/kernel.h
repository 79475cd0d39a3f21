// Kernel clock, delays and critical sections.
#pragma once

#include "base.h"

typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __ZelkCriticalInfo;

__ZelkCriticalInfo __zelk_critical_enter();
void __zelk_critical_exit(__ZelkCriticalInfo info);

// Runs the enclosing block inside a critical section.
#define ZELK_CRITICAL_ENTER() __ZelkCriticalInfo __zelk_critical_info = __zelk_critical_enter()
#define ZELK_CRITICAL_EXIT() __zelk_critical_exit(__zelk_critical_info)

bool zelk_kernel_is_irq_or_masked();
bool zelk_kernel_is_running();
uint32_t zelk_kernel_get_tick_frequency();
uint32_t zelk_get_tick();
uint32_t zelk_ms_to_ticks(uint32_t ms);
void zelk_delay_tick(uint32_t ticks);
void zelk_delay_ms(uint32_t ms);
void zelk_delay_us(uint32_t us);
