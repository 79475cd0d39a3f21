#include <chip/alarm.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <kernel/kernel.h>

#include <thread>

ChipAlarm::ChipAlarm(const char* thread_name, std::function<void()> fire)
    : name_(thread_name), fire_(std::move(fire)) {}

void ChipAlarm::arm(Clock::time_point at) {
    std::lock_guard guard(lock_);
    // Only a time before the one the thread sleeps until needs a wake-up:
    // it looks again when it wakes for that one.
    const bool sooner = at < sleeps_until_;
    if(!started_) {
        started_ = true;
        KernHostHeapScope host_heap;
        std::thread([this] { run(); }).detach();
    }
    armed_ = true;
    at_ = at;
    if(sooner) changed_.notify_one();
}

void ChipAlarm::cancel() {
    // The thread finds nothing to do when it wakes for the time it had.
    std::lock_guard guard(lock_);
    armed_ = false;
}

void ChipAlarm::run() {
    kern_host_thread_name(name_);
    kern_host_thread_realtime();
    kern_host_thread_takes_idle_interrupts();
    std::unique_lock guard(lock_);
    for(;;) {
        if(!armed_) {
            sleeps_until_ = Clock::time_point::max();
            changed_.wait(guard);
            continue;
        }
        if(Clock::now() < at_) {
            sleeps_until_ = at_;
            changed_.wait_until(guard, at_);
            continue;
        }
        // Running: what is armed meanwhile is seen on the way back.
        sleeps_until_ = Clock::time_point::min();
        armed_ = false;
        guard.unlock();
        fire_();
        kern_host_take_idle_interrupts();
        guard.lock();
    }
}
