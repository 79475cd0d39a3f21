/*
 * Brings up the runtime and starts the scheduler, both steps refusing interrupt context and a
 * running kernel, and supplies an endless scrub loop.
 */
#include "zelk.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <kernel/kernel.h>

void zelk_init() {
    zelk_check(!zelk_kernel_is_irq_or_masked());
    zelk_check(!zelk_kernel_is_running());
    zelk_thread_init();
    zelk_log_init();
    zelk_record_init();
    zelk_thread_kernel_hooks_install();
}

void zelk_run() {
    zelk_check(!zelk_kernel_is_irq_or_masked());
    zelk_check(!zelk_kernel_is_running());
    kern_start_scheduler();
    // Reached only if the scheduler start returns.
    zelk_crash("Kernel is Dead");
}

void zelk_background() {
    for(;;) zelk_thread_scrub();
}
