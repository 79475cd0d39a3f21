// The bench command "tasks": every kernel task's CPU time and the time
// spent in interrupts, for benchmarks that ask where the time goes.
#include <bench/bench.h>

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

[[maybe_unused]] const bool s_registered = [] {
    bench::register_command("tasks", "tasks: CPU time of every kernel task and of interrupts (microseconds)", tasks);
    return true;
}();

}  // namespace
