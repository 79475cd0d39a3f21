// A model's clock edges on the host: an alarm is one host thread, named
// after its model, that sleeps on a host timer until the time it is armed
// for and then runs the model's callback. It wakes for nothing else (arming
// moves the timer without waking it), so a model that computes its edges
// from the clock and arms the alarm only for an edge the firmware waits for
// (an interrupt it has enabled) costs the host one wake-up per such edge and
// nothing meanwhile.
//
// arm() and cancel() may be called from any thread, with the chip lock held
// or not; the callback runs on the alarm's thread with no lock of the
// alarm's held, so it may take the chip lock and arm the alarm again. With
// real-time scheduling the thread runs at the device models' priority.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

class ChipAlarm {
public:
    using Clock = std::chrono::steady_clock;

    ChipAlarm(const char* thread_name, std::function<void()> fire);
    ChipAlarm(const ChipAlarm&) = delete;
    ChipAlarm& operator=(const ChipAlarm&) = delete;

    // Fires once at `at` (at once if it has passed); replaces the time it
    // was armed for before.
    void arm(Clock::time_point at);
    void cancel();

private:
    void run();

    const char* name_;
    std::function<void()> fire_;
    const int timer_;  // the host timer (a timerfd) the thread sleeps on
    std::mutex lock_;
    bool armed_ = false;
    bool started_ = false;
    Clock::time_point at_{};
    // What the host timer is set to (max: nothing, it has expired).
    Clock::time_point timer_at_ = Clock::time_point::max();
};
