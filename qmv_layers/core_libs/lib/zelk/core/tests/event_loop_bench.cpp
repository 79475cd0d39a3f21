// Benchmark (not a test): medians of
//   - latency from a message queue put in one task to its event-loop
//     callback in another, beside a std::thread consumer woken through a
//     std::condition_variable queue;
//   - expiry jitter of a periodic event-loop timer and of a kernel timer
//     against their period in ticks, beside a std::thread that sleeps with
//     std::this_thread::sleep_until;
// all measured in the same run on the host's steady clock, with the ratio.
#include "kernel_test_support.h"

#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/timer.h>

#include <kernel/kernel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Differences between two readings are all that counts here. Kernel tasks and host threads both
// read this one steady clock, so a stamp taken in one can be subtracted in another.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr int kMaxSamples = 2000;
int g_latency_samples = 500;
int g_timer_samples = 200;
// on_expiry turns this into nanoseconds at 1,000,000 per tick, and the host sleeper uses the same
// number as milliseconds, so the comparison holds only while a tick is 1 ms.
constexpr uint32_t kTimerPeriod = 5;  // ticks (ms)

// Storage is fixed, so adding a sample allocates nothing during a measurement. `count` may run
// past kMaxSamples; the surplus is dropped and readers clamp the count.
struct Samples {
    int64_t values[kMaxSamples];
    std::atomic<int> count{0};
    void clear() { count = 0; }
    void add(int64_t v) {
        // The slot is claimed before its value is written, so read percentiles only once the
        // writers have finished, as main does.
        int i = count.fetch_add(1);
        if(i < kMaxSamples) values[i] = v;
    }
    double median_us() { return percentile_us(0.5); }
    // With 500 samples, p = 0.5 picks sorted index 250 and p = 0.99 index 495. The clamp to n - 1
    // keeps p = 1 inside the array. Sorting in place loses the order of arrival.
    double percentile_us(double p) {
        int n = std::min(count.load(), kMaxSamples);
        if(n == 0) return 0;
        std::sort(values, values + n);
        return values[std::min(n - 1, (int)(p * n))] / 1000.0;
    }
};

Samples loop_latency, host_latency, loop_jitter, ktimer_jitter, host_jitter;

// --- Event loop latency ------------------------------------------------------

ZelkMessageQueue* s_queue;
ZelkEventLoop* s_loop;

// The consumer task owns the loop. Its lambdas capture nothing, so loop and queue are reached
// through the file-level pointers.
void measure_loop_latency() {
    kernel_test::run_in_task(
        [] {
            s_loop = zelk_event_loop_alloc();
            s_queue = zelk_message_queue_alloc(8, sizeof(int64_t));
            zelk_event_loop_subscribe_message_queue(
                s_loop, s_queue, ZelkEventLoopEventIn,
                [](void* object, void*) {
                    int64_t sent;
                    // A zero wait keeps the callback from blocking the loop; one message is taken
                    // per call, giving one sample per put.
                    if(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), &sent, 0) != ZelkStatusOk) return;
                    loop_latency.add(now_ns() - sent);
                    if(loop_latency.count >= g_latency_samples) zelk_event_loop_stop(s_loop);
                },
                nullptr);
            kernel_test::spawn(
                [] {
                    for(int i = 0; i < g_latency_samples; ++i) {
                        int64_t sent = now_ns();
                        zelk_message_queue_put(s_queue, &sent, ZelkWaitForever);
                        // The pause lets the consumer, which has the higher priority, empty the
                        // queue and sleep again, so each sample times a wake-up and not a backlog.
                        kern_task_delay(1);
                    }
                },
                15, "producer");
            zelk_event_loop_run(s_loop);
            // The subscription has to go first: a queue that a loop still waits on may not be
            // freed.
            zelk_event_loop_unsubscribe(s_loop, s_queue);
            zelk_message_queue_free(s_queue);
            zelk_event_loop_free(s_loop);
        },
        16, 2048, "consumer");
}

void measure_host_latency() {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int64_t> queue;
    std::thread consumer([&] {
        for(int received = 0; received < g_latency_samples; ++received) {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers both a put that came before the wait and a spurious wake-up.
            ready.wait(lock, [&] { return !queue.empty(); });
            int64_t sent = queue.front();
            queue.pop_front();
            lock.unlock();
            host_latency.add(now_ns() - sent);
        }
    });
    std::thread producer([&] {
        for(int i = 0; i < g_latency_samples; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(now_ns());
            }
            // Notifying after the lock is released spares the woken consumer a second wait on the
            // mutex.
            ready.notify_one();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    producer.join();
    consumer.join();
}

// --- Timer jitter ------------------------------------------------------------

// Deviation of each interval between expiries from the period.
struct IntervalRecorder {
    int64_t previous = 0;
    int fired = 0;
    void on_expiry(Samples& out) {
        int64_t now = now_ns();
        // The first expiry has no predecessor and only sets `previous`. After that, an interval of
        // 5.2 ms gives 200,000 ns and one of 4.9 ms gives 100,000 ns; early and late count alike.
        if(fired++ > 0) out.add(std::llabs((now - previous) - (int64_t)kTimerPeriod * 1000000));
        previous = now;
    }
};
IntervalRecorder s_recorder;

void measure_loop_timer_jitter() {
    s_recorder = {};
    kernel_test::run_in_task(
        [] {
            s_loop = zelk_event_loop_alloc();
            ZelkEventLoopTimer* timer = zelk_event_loop_timer_alloc(
                s_loop,
                [](void*) {
                    s_recorder.on_expiry(loop_jitter);
                    if(loop_jitter.count >= g_timer_samples) zelk_event_loop_stop(s_loop);
                },
                ZelkEventLoopTimerTypePeriodic, nullptr);
            zelk_event_loop_timer_start(timer, kTimerPeriod);
            zelk_event_loop_run(s_loop);
            zelk_event_loop_timer_free(timer);
            zelk_event_loop_free(s_loop);
        },
        16, 2048, "timer loop");
}

void measure_kernel_timer_jitter() {
    s_recorder = {};
    kernel_test::run_in_task(
        [] {
            ZelkTimer* timer =
                zelk_timer_alloc([](void*) { s_recorder.on_expiry(ktimer_jitter); }, ZelkTimerTypePeriodic, nullptr);
            // Expiries are counted from outside, by polling every 10 ticks, so a few more than
            // asked may be recorded before the timer is freed.
            zelk_timer_start(timer, kTimerPeriod);
            while(ktimer_jitter.count < g_timer_samples) kern_task_delay(10);
            zelk_timer_free(timer);
        },
        16, 2048, "timer owner");
}

void measure_host_timer_jitter() {
    std::thread sleeper([] {
        IntervalRecorder recorder;
        Clock::time_point next = Clock::now();
        // One extra round makes up for the first expiry, which yields no sample: 200 intervals
        // need 201 wake-ups.
        for(int i = 0; i <= g_timer_samples; ++i) {
            // Deadlines build on each other and not on the time of waking, so one late wake-up
            // does not shift those that follow.
            next += std::chrono::milliseconds(kTimerPeriod);
            std::this_thread::sleep_until(next);
            recorder.on_expiry(host_jitter);
        }
    });
    sleeper.join();
}

void print_pair(const char* what, const char* ours_name, Samples& ours, Samples& host) {
    double a = ours.median_us();
    double b = host.median_us();
    printf("%-34s %-22s %9.1f us   host thread %9.1f us   ratio %6.2f   (n=%d/%d)   99th %9.1f / %9.1f us\n", what,
           ours_name, a, b, b > 0 ? a / b : 0.0, std::min(ours.count.load(), kMaxSamples),
           std::min(host.count.load(), kMaxSamples), ours.percentile_us(0.99), host.percentile_us(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 10; the upper bound is the size of the
    // sample arrays.
    if(argc > 1) g_latency_samples = std::clamp(atoi(argv[1]), 10, kMaxSamples);
    if(argc > 2) g_timer_samples = std::clamp(atoi(argv[2]), 10, kMaxSamples - 1);
    kernel_test::start();
    printf("event_loop_bench: real-time kernel mode %s, %d latency samples, %d timer intervals of %u ticks\n",
           kern_realtime_active() ? "on" : "off", g_latency_samples, g_timer_samples, kTimerPeriod);

    // The measurements run one after another because they share s_loop and s_recorder, and so that
    // none disturbs the next.
    measure_loop_latency();
    measure_host_latency();
    measure_loop_timer_jitter();
    measure_kernel_timer_jitter();
    measure_host_timer_jitter();

    printf("median figures (and 99th percentiles, ours / host):\n");
    print_pair("queue put -> callback latency", "event loop", loop_latency, host_latency);
    print_pair("periodic expiry jitter", "event-loop timer", loop_jitter, host_jitter);
    print_pair("periodic expiry jitter", "kernel timer", ktimer_jitter, host_jitter);
    // _Exit does not promise to write out buffered output, so the figures are flushed first.
    fflush(stdout);
    _Exit(0);  // the kernel's threads do not end
}
