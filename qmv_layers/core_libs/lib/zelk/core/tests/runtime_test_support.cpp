/*
 * Starts the kernel and runtime services once per process. The thread hooks go in before the
 * kernel starts, and the initialisers run inside a task.
 */
#include "runtime_test_support.h"

#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <mutex>

namespace runtime_test {

namespace {
std::once_flag s_started;
}  // namespace

void start() {
    // A second caller arriving during start-up waits here until it has finished.
    std::call_once(s_started, [] {
        zelk_thread_kernel_hooks_install();
        kernel_test::start();
        kernel_test::run_in_task([] {
            zelk_log_init();
            zelk_thread_init();
            zelk_record_init();
        });
        kernel_test::spawn(
            [] {
                for(;;) zelk_thread_scrub();
            },
            4, "Init");
    });
}

}  // namespace runtime_test
