// Not a test: prints what one catch-up poll costs when a day of seconds has
// passed (against an ordinary one-second poll measured in the same run), and
// how often the service wakes per minute with a paused timer (it must not
// wake at all) and, for comparison, with a running one.
#include "kivo_timer_test_support.h"

#include "kernel_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

#include <kernel/kernel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace kivo_timer_test;

constexpr int64_t kOrigin = 1765800000000;
constexpr int64_t kDayMs = 86400000;

// Hands one request straight to the service's queue callback on the
// instance's own thread (the bench owns the service here, so the blocking
// API would wait for itself).
void request(KivoTimer* timer, KivoTimerMessageType type, KivoTimerMessageData data) {
    // The callback is called by hand on this thread, so the request has been handled when it
    // returns and the flag can be freed. The message carries pointers, so a config handed in must
    // live until then.
    KivoTimerMessage message = {type, data, zelk_event_flag_alloc()};
    zelk_message_queue_put(timer->message_queue, &message, 0);
    kivo_timer_message_queue_callback(timer->message_queue, timer);
    zelk_event_flag_free(message.lock);
}

struct Run {
    const char* name;
    KivoTimerConfig config;
    int64_t elapsed_ms;
};

// Median microseconds of one kivo_timer_update call `elapsed_ms` after Start.
double time_poll(const Run& run, int repeats) {
    std::vector<double> samples;
    kernel_test::run_in_task([&] {
        KivoTimer* timer = kivo_timer_alloc();
        for(int i = 0; i < repeats; ++i) {
            // The previous round left the clock `elapsed_ms` ahead; putting it back makes every
            // Start count from the same origin.
            fake_clock().now_ms = kOrigin;
            KivoTimerMessageData data;
            data.config_c = &run.config;
            request(timer, KivoTimerMessageTypeSetConfig, data);
            data.config = nullptr;
            // The one-second run leaves its timer running, so without this Stop the next round's
            // Start would not meet an idle timer.
            request(timer, KivoTimerMessageTypeStop, data);
            request(timer, KivoTimerMessageTypeStart, data);
            fake_clock().now_ms = kOrigin + run.elapsed_ms;
            auto begin = std::chrono::steady_clock::now();
            // Called directly, so the sample holds the catch-up alone, without any wait for the
            // queue or the poll timer.
            kivo_timer_update(timer, kOrigin + run.elapsed_ms);
            auto end = std::chrono::steady_clock::now();
            samples.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
        }
        // Neither timer may still be armed when the instance it belongs to is freed.
        zelk_event_loop_timer_stop(timer->poll_timer);
        zelk_event_loop_timer_stop(timer->debounce_timer);
        kivo_timer_free(timer);
    });
    std::sort(samples.begin(), samples.end());
    // With 51 samples this is index 25, with 25 on either side, so a few rounds stretched by the
    // scheduler do not shift the result. `repeats` must be at least 1, as an empty vector has no
    // middle element.
    return samples[samples.size() / 2];
}

// Looks through at most 64 tasks. An unknown name gives 0, so the difference of two calls means
// something only if the task exists at both.
uint32_t task_runtime_us(const char* name) {
    KernTaskStatus status[64];
    uint32_t total = 0;
    uint32_t n = kern_task_status_all(status, 64, &total);
    for(uint32_t i = 0; i < n; ++i) {
        if(status[i].name && strcmp(status[i].name, name) == 0) return status[i].runtime_counter;
    }
    return 0;
}

struct Wakeups {
    uint32_t callbacks;
    uint32_t clock_reads;
    uint32_t runtime_us;
};

Wakeups wakeups_over(Rig& rig, uint32_t window_ms) {
    // A copy, because the service goes on counting in the original during the delay.
    KivoTimerWakeups before = rig.timer()->wakeups;
    uint32_t reads = fake_clock().reads.load();
    uint32_t runtime = task_runtime_us("KivoTimer");
    zelk_delay_ms(window_ms);
    KivoTimerWakeups after = rig.timer()->wakeups;
    return {(after.poll_callbacks - before.poll_callbacks) + (after.debounce_callbacks - before.debounce_callbacks) +
                (after.queue_callbacks - before.queue_callbacks),
            fake_clock().reads.load() - reads, task_runtime_us("KivoTimer") - runtime};
}

}  // namespace

int main() {
    start_runtime();
    fake_files().reset();

    // 1440 minutes are 86400000 ms, exactly kDayMs, so the day-long catch-up reaches the very end
    // of this timer.
    KivoTimerConfig simple = simple_config(1440);
    KivoTimerConfig demo = simple_config(1440, true);
    // Work and rest come to at most 35 x 25 = 875 minutes, well inside the 1440 of the day.
    KivoTimerConfig interval = interval_config(35, 20, 5, false);
    const Run baseline = {"one second (ordinary poll)", simple, 1000};
    const Run runs[] = {
        {"24 h of seconds, Simple 24 h", simple, kDayMs},
        {"24 h of seconds, Simple 24 h, demo mode", demo, kDayMs},
        {"24 h of seconds, Interval 35 x 20/5 (runs to its end)", interval, kDayMs},
    };
    constexpr int kRepeats = 51;
    double base_us = time_poll(baseline, kRepeats);
    printf("catch-up poll, median of %d:\n", kRepeats);
    printf("  %-55s %10.2f us\n", baseline.name, base_us);
    for(const Run& run : runs) {
        double us = time_poll(run, kRepeats);
        // A baseline too short for the clock to resolve would be 0; the ratio is then printed as
        // 0.0 instead of dividing by it.
        printf("  %-55s %10.2f us  (%.1f x the ordinary poll)\n", run.name, us, base_us > 0 ? us / base_us : 0.0);
    }

    constexpr uint32_t kPausedWindowMs = 6000;
    constexpr uint32_t kRunningWindowMs = 2000;
    Wakeups paused{}, running{};
    kernel_test::run_in_task([&] {
        Rig rig;
        rig.start();
        KivoTimerConfig config = simple_config(60);
        kivo_timer_set_config(rig.timer(), &config);
        kivo_timer_start(rig.timer());
        running = wakeups_over(rig, kRunningWindowMs);
        // Pauses the running timer, which is why the running window is measured first.
        kivo_timer_toggle(rig.timer());
        zelk_delay_ms(1500);  // the Toggle's user-interaction event goes out first
        // Must follow the delay above, or the late event's callback would be counted as a wake-up
        // of the paused timer.
        paused = wakeups_over(rig, kPausedWindowMs);
        rig.stop();
    });
    // Scales a count to a minute: one wake-up prints as 10 for the 6000 ms window and as 30 for
    // the 2000 ms one.
    auto per_minute = [](uint32_t count, uint32_t window_ms) { return double(count) * 60000.0 / window_ms; };
    printf("service wake-ups per minute (loop callbacks / clock reads / CPU us of \"KivoTimer\"):\n");
    printf("  paused timer  (%u ms window): %8.1f / %8.1f / %8.1f\n", kPausedWindowMs,
           per_minute(paused.callbacks, kPausedWindowMs), per_minute(paused.clock_reads, kPausedWindowMs),
           per_minute(paused.runtime_us, kPausedWindowMs));
    printf("  running timer (%u ms window): %8.1f / %8.1f / %8.1f\n", kRunningWindowMs,
           per_minute(running.callbacks, kRunningWindowMs), per_minute(running.clock_reads, kRunningWindowMs),
           per_minute(running.runtime_us, kRunningWindowMs));
    // A single callback or clock read in the paused window makes the exit code 1. The poll costs,
    // the CPU time and the running timer's figures are only printed and cannot fail the run.
    return paused.callbacks == 0 && paused.clock_reads == 0 ? 0 : 1;
}
