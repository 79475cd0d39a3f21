// Test driver side of the simulated kernel: starts the scheduler on a host
// thread of its own and runs test bodies inside kernel tasks, so that test
// code sees what firmware code sees.
#pragma once

#include <kernel/kernel.h>

#include <functional>

namespace kernel_test {

// Starts the kernel once per process (real-time mode unless KIVO_SIM_NO_RT=1).
void start();

// Runs `body` in a fresh task of the given priority and waits for it to end.
// Assertions about the outcome belong in the calling (test) thread.
void run_in_task(const std::function<void()>& body, uint32_t priority = 16, uint32_t stack_words = 1024,
                 const char* name = "test");

// Starts a task that runs `body` and deletes itself; returns its handle at once.
KernTaskHandle spawn(const std::function<void()>& body, uint32_t priority, const char* name,
                     uint32_t stack_words = 1024);

// CPU time the task called `name` has run so far, in microseconds (0 when
// there is none), from the kernel's run-time counters.
uint64_t task_runtime_us(const char* name);

// Called from a task: gives up the CPU a tick at a time until `task` is
// blocked (waiting on something or delayed). False if it is not within
// `limit` ticks.
bool wait_until_blocked(KernTaskHandle task, KernTick limit = 1000);

}  // namespace kernel_test
