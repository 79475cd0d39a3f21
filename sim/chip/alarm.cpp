#include <chip/alarm.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <kernel/kernel.h>

#include <cerrno>
#include <thread>

#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// The host's timer takes an absolute time of the clock the alarm's times
// are read from.
static_assert(std::is_same_v<ChipAlarm::Clock, std::chrono::steady_clock>);

void set_timer(int fd, ChipAlarm::Clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec spec{};
    // An absolute time long past (or zero, which would disarm) expires at once.
    spec.it_value.tv_sec = ns > 0 ? (time_t)(ns / 1000000000) : 0;
    spec.it_value.tv_nsec = ns > 0 ? (long)(ns % 1000000000) : 1;
    if(timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) kern_host_abort("chip: alarm timer failed");
}

}  // namespace

ChipAlarm::ChipAlarm(const char* thread_name, std::function<void()> fire)
        : name_(thread_name), fire_(std::move(fire)), timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if(timer_ < 0) kern_host_abort("chip: cannot create an alarm timer");
}

void ChipAlarm::arm(Clock::time_point at) {
    std::lock_guard guard(lock_);
    if(!started_) {
        started_ = true;
        KernHostHeapScope host_heap;
        std::thread([this] { run(); }).detach();
    }
    armed_ = true;
    at_ = at;
    // The host timer is moved only for a time before the one it holds: the
    // thread looks again when that one comes. The thread does not wake for
    // the arming itself.
    if(at < timer_at_) {
        timer_at_ = at;
        set_timer(timer_, at);
    }
}

void ChipAlarm::cancel() {
    // The thread finds nothing to do when the timer comes.
    std::lock_guard guard(lock_);
    armed_ = false;
}

void ChipAlarm::run() {
    kern_host_thread_name(name_);
    kern_host_thread_realtime();
    kern_host_thread_takes_idle_interrupts();
    for(;;) {
        uint64_t expirations;
        while(read(timer_, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
        }
        std::unique_lock guard(lock_);
        timer_at_ = Clock::time_point::max();  // expired: it holds nothing now
        if(!armed_) continue;
        if(Clock::now() < at_) {
            timer_at_ = at_;
            set_timer(timer_, at_);
            continue;
        }
        armed_ = false;
        guard.unlock();
        fire_();
        kern_host_take_idle_interrupts();
    }
}
