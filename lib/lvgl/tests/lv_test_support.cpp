#include "lv_test_support.h"

#include <kernel/host.h>
#include <zelk/core/log.h>

#include <mutex>

#include "runtime_test_support.h"

namespace lv_test {

void run_on_gui_thread(const std::function<void()>& body) {
    runtime_test::start();
    // The log (and a crash report) to standard output, so that a failing run shows why.
    static std::once_flag logged;
    std::call_once(logged, [] {
        kernel_test::run_in_task([] {
            zelk_log_add_handler({[](const uint8_t* data, size_t size, void*) { kern_console_write(data, size); }, nullptr});
        });
    });
    // Host stacks are larger than the words given here; GoogleTest and the golden-frame helpers
    // want more than the GUI thread's table size.
    kernel_test::run_in_task(body, 16, 64 * 1024, "gui");
}

}  // namespace lv_test
