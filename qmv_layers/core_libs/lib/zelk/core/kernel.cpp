/*
 * Wraps the kernel's tick, delay and interrupt calls for code that may run in a task, in an
 * interrupt or before the scheduler starts. Critical sections and tick reads test the context and
 * pick the matching kernel call; the millisecond delay uses the same test to choose between
 * sleeping and busy-waiting.
 */
#include "kernel.h"

#include "check.h"

#include <kernel/kernel.h>

#include <cstring>

// The exit call branches on the returned record, because entering changes the interrupt state and
// a fresh test there could pick the wrong counterpart.
__ZelkCriticalInfo __zelk_critical_enter() {
    __ZelkCriticalInfo info = {0, false, false};
    info.from_isr = kern_in_isr() || kern_irq_masked();
    info.kernel_running = kern_scheduler_running();
    if(info.from_isr) {
        info.isrm = kern_critical_enter_from_isr();
    } else if(info.kernel_running) {
        kern_critical_enter();
    } else {
        kern_irq_disable();
    }
    return info;
}

void __zelk_critical_exit(__ZelkCriticalInfo info) {
    if(info.from_isr) {
        kern_critical_exit_from_isr(info.isrm);
    } else if(info.kernel_running) {
        kern_critical_exit();
    } else {
        kern_irq_enable();
    }
}

bool zelk_kernel_is_irq_or_masked() {
    if(kern_in_isr()) return true;
    if(!kern_scheduler_running()) return false;
    return kern_irq_masked();
}

bool zelk_kernel_is_running() { return kern_scheduler_running(); }

uint32_t zelk_kernel_get_tick_frequency() { return kKernTickHz; }

uint32_t zelk_get_tick() {
    if(zelk_kernel_is_irq_or_masked()) return kern_tick_count_from_isr();
    return kern_tick_count();
}

uint32_t zelk_ms_to_ticks(uint32_t ms) { return ms; }

static bool is_idle_task() {
    KernTaskHandle current = kern_task_current();
    return current && strcmp(kern_task_name(current), kKernIdleTaskName) == 0;
}

void zelk_delay_tick(uint32_t ticks) {
    zelk_check(!zelk_kernel_is_irq_or_masked());
    zelk_check(!is_idle_task());
    if(ticks == 0) {
        kern_task_yield();
    } else {
        kern_task_delay(ticks);
    }
}

void zelk_delay_ms(uint32_t ms) {
    if(!zelk_kernel_is_irq_or_masked() && zelk_kernel_is_running()) {
        // The current tick may be partly over, so one is added: 5 ms waits 6 ticks. The two
        // largest values pass unchanged, which keeps the sum from wrapping to 0.
        if(ms > 0 && ms < 0xFFFFFFFEu) {
            zelk_delay_tick(ms + 1);
        } else {
            zelk_delay_tick(ms);
        }
    } else {
        // One millisecond at a time keeps the microsecond count in range.
        for(uint32_t i = 0; i < ms; ++i) zelk_delay_us(1000);
    }
}

void zelk_delay_us(uint32_t us) {
    const uint32_t cycles_per_us = kKernCpuHz / 1000000u;
    // Chunks of at most 10 ms keep the cycle count far from wrapping.
    while(us > 0) {
        uint32_t chunk = us > 10000u ? 10000u : us;
        uint32_t start = kern_cycle_count();
        uint32_t wait = chunk * cycles_per_us;
        // Unsigned subtraction survives a counter wrap: start 0xFFFFFFF0 and count 0x10 give 32
        // cycles.
        while(kern_cycle_count() - start < wait) {
        }
        us -= chunk;
    }
}
