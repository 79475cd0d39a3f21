#include <chip/alarm.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <kernel/kernel.h>

#include <thread>

ChipAlarm::ChipAlarm(const char* thread_name, std::function<void()> fire)
    : name_(thread_name), fire_(std::move(fire)) {}

void ChipAlarm::arm(Clock::time_point at) {
    std::lock_guard guard(lock_);
    // A later time needs no wake-up: the thread looks again when it wakes
    // for the earlier one.
    const bool sooner = !armed_ || at < at_;
    armed_ = true;
    at_ = at;
    if(!started_) {
        started_ = true;
        KernHostHeapScope host_heap;
        std::thread([this] { run(); }).detach();
    }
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
            changed_.wait(guard, [this] { return armed_; });
            continue;
        }
        if(Clock::now() < at_) {
            changed_.wait_until(guard, at_);
            continue;
        }
        armed_ = false;
        guard.unlock();
        fire_();
        kern_host_take_idle_interrupts();
        guard.lock();
    }
}
