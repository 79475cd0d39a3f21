// Test rig for the input service: runs the service's loop on its own thread
// "InputSrv" inside the simulated kernel, without the link (tests play the
// link's receive thread by calling the receive callback), and records what
// the hub and the switch-position state deliver, with the kernel tick.
// Everything here runs inside kernel tasks (kernel_test::run_in_task).
#pragma once

#include "input_i.h"

#include <cstdint>
#include <string>
#include <vector>

namespace input_test {

// One delivery seen on "InputSrv", in order: a hub event or a switch-state
// change.
struct Seen {
    bool is_state;  // false: hub event
    InputKey key;
    InputType type;
    uint32_t sequence;
    uint8_t position;  // the state's value, for state changes
    uint32_t tick;     // kernel tick of the delivery
};

// "Press Ok" style text of a hub event, "State 3" of a state change.
std::string describe(const Seen& seen);

class Rig {
public:
    // Starts the service thread and subscribes the recorders (the state
    // subscription's first call, with the start value, is recorded too).
    void start();
    // Unsubscribes, stops the loop and frees the service.
    void stop();
    Input* input() const { return input_; }

    // The 4-byte link messages.
    void button(uint8_t button, uint8_t action);
    void switch_to(uint8_t position);
    void encoder(int16_t delta);
    void message(const std::vector<uint8_t>& bytes);

    // Waits until `count` deliveries have been recorded in all, or
    // `timeout_ms` passed; true when they came.
    bool wait_for(size_t count, uint32_t timeout_ms = 2000);
    // Lets `ms` of kernel time pass (the service's loop gets to run).
    void settle(uint32_t ms = 50);
    // Deliveries since the previous take.
    std::vector<Seen> take();
    // Deliveries recorded so far in all.
    size_t count() const;

private:
    Input* input_ = nullptr;
    void* thread_ = nullptr;
    void* subscription_ = nullptr;
    void* state_subscription_ = nullptr;
    size_t taken_ = 0;
};

// Captures log text (every handler call) between start and stop.
class LogCapture {
public:
    void start();
    // Removes the handler; the text is final afterwards.
    std::string stop();
};

// Runtime once per process.
void start_runtime();

}  // namespace input_test
