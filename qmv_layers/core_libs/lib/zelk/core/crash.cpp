// The crash routine: a fixed-form report through the log output, then halt.
#include "check.h"
#include "crash_i.h"
#include "log.h"
#include "memmgr.h"

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct CrashState {
    const char* message;
    uint32_t registers[13];  // r0 to r11, then lr
};

CrashState s_crash;
ZelkCrashInterruptNameCallback s_interrupt_name = nullptr;

const char* resolve(const char* selector) {
    if(selector == ZELK_CRASH_MESSAGE_DEFAULT) return "Fatal Error";
    if(selector == ZELK_CRASH_MESSAGE_ASSERT) return "zelk_assert failed";
    if(selector == ZELK_CRASH_MESSAGE_CHECK) return "zelk_check failed";
    return selector;
}

}  // namespace

void zelk_crash_set_interrupt_name_callback(ZelkCrashInterruptNameCallback callback) { s_interrupt_name = callback; }

void zelk_crash_handler() { zelk_log_puts("No additional crash handler defined.\r\n"); }

void __zelk_crash_implementation(const char* message) {
    kern_irq_disable();
    s_crash.message = message;
    // The host has no Cortex-M register file to save: r0 to r11 read as 0,
    // lr is the caller's return address.
    for(auto& r : s_crash.registers) r = 0;
    s_crash.registers[12] = (uint32_t)(uintptr_t)__builtin_return_address(0);

    zelk_log_puts("\r\n\033[0;31m[CRASH]");
    bool in_isr = kern_in_isr();
    if(in_isr) {
        uint32_t exception = kern_current_exception();
        zelk_log_puts("[ISR ");
        const char* name = s_interrupt_name ? s_interrupt_name(exception) : nullptr;
        if(name) {
            zelk_log_puts(name);
        } else {
            zelk_log_putu32(exception);
        }
        zelk_log_puts("] ");
    } else if(KernTaskHandle task = kern_task_current()) {
        zelk_log_puts("[");
        zelk_log_puts(kern_task_name(task));
        zelk_log_puts("] ");
    } else {
        zelk_log_puts("[main] ");
    }
    zelk_log_puts(resolve(message));

    char text[16];
    for(int i = 0; i < 12; ++i) {
        snprintf(text, sizeof(text), "\r\n\tr%d : ", i);
        zelk_log_puts(text);
        zelk_log_puthex32(s_crash.registers[i]);
    }
    zelk_log_puts("\r\n\tlr : ");
    zelk_log_puthex32(s_crash.registers[12]);

    if(!in_isr) {
        zelk_log_puts("\r\n\tstack watermark: ");
        KernTaskHandle task = kern_task_current();
        zelk_log_putu32(task ? kern_task_stack_high_water(task) * 4u : 0u);
    }
    zelk_log_puts("\r\n\t     heap total: ");
    zelk_log_putu32((uint32_t)memmgr_get_total_heap());
    zelk_log_puts("\r\n\t      heap free: ");
    zelk_log_putu32((uint32_t)memmgr_get_free_heap());
    zelk_log_puts("\r\n\t heap watermark: ");
    zelk_log_putu32((uint32_t)memmgr_get_minimum_free_heap());
    zelk_log_puts("\r\n\n");

    zelk_crash_handler();

    zelk_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    zelk_log_puts("\033[0m\r\n");
    kern_halt();
}

// Assertions of the linked libraries and the standard library end in the
// crash routine with the failed expression as the message. Host code outside
// the firmware keeps the usual behaviour.
extern "C" [[noreturn]] void __assert_fail(const char* expression, const char* file, unsigned int line,
                                           const char* function) noexcept {
    if(kern_firmware_context()) __zelk_crash_implementation(expression);
    char text[512];
    snprintf(text, sizeof(text), "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
    kern_host_abort(text);
}

extern "C" [[noreturn]] void abort() noexcept {
    if(kern_firmware_context()) __zelk_crash_implementation("AbortHandler");
    kern_host_abort(nullptr);
}
