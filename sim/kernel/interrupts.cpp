// Interrupt lines, PRIMASK and critical sections of the simulated kernel.
#include "kernel_internal.h"

using namespace kern;

// ---------------------------------------------------------------------------
// Interrupts and critical sections

bool kern_in_isr() { return g_kernel.exception != 0 && self().firmware; }
uint32_t kern_current_exception() { return self().firmware ? g_kernel.exception.load() : 0u; }
bool kern_irq_masked() { return g_kernel.primask; }

bool kern_switch_held() { return !self().firmware || !g_kernel.started.load() || self().no_preempt > 0; }

void kern_switch_hold() { ++self().no_preempt; }

void kern_switch_release() {
    if(--self().no_preempt == 0 && (self().pending_kick || g_kernel.attention.load(std::memory_order_acquire))) {
        service();
    }
}

void kern_irq_disable() {
    ++self().no_preempt;
    Lock lock(g_kernel.lock);
    if(g_kernel.primask) {
        --self().no_preempt;  // already disabled: PRIMASK is one bit
        return;
    }
    g_kernel.primask = true;
}

void kern_irq_enable() {
    {
        Lock lock(g_kernel.lock);
        if(!g_kernel.primask) return;
        g_kernel.primask = false;
        update_attention_locked();
    }
    kern_switch_release();
}

void kern_critical_enter() {
    ++self().no_preempt;
    Lock lock(g_kernel.lock);
    g_kernel.mask_depth++;
}

void kern_critical_exit() {
    {
        Lock lock(g_kernel.lock);
        if(g_kernel.mask_depth == 0) fatal("critical section exited more often than entered");
        g_kernel.mask_depth--;
        update_attention_locked();
    }
    kern_switch_release();
}

uint32_t kern_critical_enter_from_isr() {
    ++self().no_preempt;
    Lock lock(g_kernel.lock);
    return (uint32_t)(g_kernel.mask_depth++);
}

void kern_critical_exit_from_isr(uint32_t saved) {
    {
        Lock lock(g_kernel.lock);
        g_kernel.mask_depth = (int)saved;
        update_attention_locked();
    }
    kern_switch_release();
}

void kern_yield_from_isr(bool woken) {
    if(!woken) return;
    Region region;
    g_kernel.yield_pending = true;
    update_attention_locked();
}

void kern_irq_set_handler(uint32_t exception, KernIrqHandler handler, void* context) {
    if(exception == 0 || exception >= kKernMaxExceptions) fatal("bad exception number");
    Region region;
    g_kernel.handlers[exception] = {handler, context};
}

void kern_irq_raise(uint32_t exception) {
    if(exception == 0 || exception >= kKernMaxExceptions) fatal("bad exception number");
    // A kick may reach this thread while it holds the lock: the Region makes
    // its handler wait instead of taking the lock a second time.
    Region region;
    // Its handler reads the time it was raised at.
    tickless_end_locked();
    uint64_t bit = 1ull << (exception % 64);
    if(!(g_kernel.pending[exception / 64] & bit)) {
        g_kernel.pending[exception / 64] |= bit;
        g_kernel.pending_count++;
    }
    update_attention_locked();
    kick_locked();
}

uint64_t kern_isr_time_us() {
    Region region;
    return g_kernel.isr_time_us;
}
