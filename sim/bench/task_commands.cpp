// The bench commands "tasks" (every kernel task's CPU time and the time
// spent in interrupts, for benchmarks that ask where the time goes), "tick"
// (device time, how far the host has held it up, and the tickless sleeps
// of the idle CPU with the ticks they stepped over) and "heap" (the
// firmware heap's free bytes, for tests that look for leaks).
#include <bench/bench.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void tasks(const std::vector<std::string>&, bench::Reply& r) {
    std::vector<KernTaskStatus> all(kern_task_count() + 8);
    uint32_t total = 0;
    const uint32_t n = kern_task_status_all(all.data(), (uint32_t)all.size(), &total);
    for(uint32_t i = 0; i < n; ++i) {
        char line[128];
        snprintf(line, sizeof(line), "task %s priority %u runtime_us %u", all[i].name, all[i].current_priority,
                 all[i].runtime_counter);
        r.line(line);
    }
    r.line("isr_us " + std::to_string(kern_isr_time_us()));
    r.line("total_us " + std::to_string(total));
}

void tick(const std::vector<std::string>&, bench::Reply& r) {
    r.line("tick " + std::to_string(kern_tick_count()));
    r.line("held_up_ms " + std::to_string(kern_tick_held_up_ms()));
    const KernIdleStats idle = kern_idle_stats();
    r.line("idle_sleeps " + std::to_string(idle.sleeps));
    r.line("idle_ticks " + std::to_string(idle.ticks_slept));
}

void heap(const std::vector<std::string>&, bench::Reply& r) {
    r.line("free " + std::to_string(kern_firmware_heap_free()));
    r.line("minimum " + std::to_string(kern_firmware_heap_minimum_free()));
    r.line("total " + std::to_string(kKernHeapRegionSize));
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    bench::register_command("tasks", "tasks: CPU time of every kernel task and of interrupts (microseconds)", tasks);
    bench::register_command("tick",
                            "tick: the kernel tick, the host milliseconds that did not become device time, "
                            "and the idle CPU's tickless sleeps with the ticks they stepped over",
                            tick);
    bench::register_command("heap", "heap: the firmware heap's free bytes now and at their lowest, and its size", heap);
}

}  // namespace
