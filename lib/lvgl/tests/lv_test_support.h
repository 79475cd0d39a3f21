// Where the library's tests and benchmarks run: in a task of the simulated kernel at the GUI
// thread's priority, on the runtime and its OS port, as the GUI service runs the library.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace lv_test {

// Starts the runtime once, runs `body` in the task "gui" (priority 16) and waits for it.
void run_on_gui_thread(const std::function<void()>& body);

// For benchmarks: the median time of `runs` calls of `f(i)` (i counting from 0), in microseconds of
// the host's steady clock.
template <typename F>
double median_us(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        auto a = std::chrono::steady_clock::now();
        f(i);
        auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace lv_test
