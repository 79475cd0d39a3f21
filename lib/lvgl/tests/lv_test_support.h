// Where the library's tests and benchmarks run: in a task of the simulated kernel at the GUI
// thread's priority, on the runtime and its OS port, as the GUI service runs the library.
#pragma once

#include <functional>

namespace lv_test {

// Starts the runtime once, runs `body` in the task "gui" (priority 16) and waits for it.
void run_on_gui_thread(const std::function<void()>& body);

}  // namespace lv_test
