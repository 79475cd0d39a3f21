// Runs one crash case by name: `zelk_crash_cases NAME`. The log goes to
// standard output; a case that does not crash prints "NO CRASH" and exits 0.
#include "crash_cases.h"

#include <zelk/core/crash_i.h>
#include <zelk/core/log.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace crash_cases {

// A function-local static is built on first use, so registrars in other source files can add cases
// during static initialization, whatever order those files are initialized in.
static std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

Registrar::Registrar(const char* name, Where where, void (*body)()) { cases().push_back({name, where, body}); }

}  // namespace crash_cases

namespace {

constexpr uint32_t kTestIrq = 42;
const crash_cases::Case* s_case = nullptr;
KernStaticTask s_task;

void console(const uint8_t* data, size_t size, void*) { kern_console_write(data, size); }

void no_crash() {
    // The array counts its terminating zero, so 9 of its 10 bytes are written.
    static const char text[] = "NO CRASH\n";
    kern_console_write(text, sizeof(text) - 1);
    // Ends the process at once, without running exit handlers or static destructors.
    _Exit(0);
}

void task_main(void*) {
    if(s_case->where == crash_cases::InInterrupt) {
        // The handler installed in main runs the body and ends the process; the loop only keeps
        // this task from returning meanwhile.
        kern_irq_raise(kTestIrq);
        for(;;) kern_task_delay(1000);
    }
    s_case->body();
    no_crash();
}

}  // namespace

int main(int argc, char** argv) {
    if(argc != 2) {
        fprintf(stderr, "usage: %s CASE\n", argv[0]);
        for(const auto& c : crash_cases::cases()) fprintf(stderr, "  %s\n", c.name);
        return 2;
    }
    for(const auto& c : crash_cases::cases()) {
        // The pointer into the vector stays valid because registration is over before main starts.
        if(strcmp(c.name, argv[1]) == 0) s_case = &c;
    }
    if(!s_case) {
        fprintf(stderr, "unknown case %s\n", argv[1]);
        return 2;
    }
    KernConfig config;
    kern_process_init(config);
    kern_adopt_main_thread();
    zelk_log_init();
    // Added before a body can run, so that log output reaches the console.
    zelk_log_add_handler({console, nullptr});
    zelk_crash_set_interrupt_name_callback(
        [](uint32_t exception) -> const char* { return exception == kTestIrq ? "TestIrq" : nullptr; });
    if(s_case->where == crash_cases::BeforeScheduler) {
        // Runs on the adopted main thread; no_crash does not return, so the scheduler is never
        // started for these cases.
        s_case->body();
        no_crash();
    }
    kern_irq_set_handler(
        kTestIrq,
        [](void*) {
            s_case->body();
            no_crash();
        },
        nullptr);
    kern_task_create_static(task_main, "crasher", 1024, nullptr, 16, nullptr, &s_task);
    kern_start_scheduler();
}
