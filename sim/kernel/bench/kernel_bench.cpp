// Kernel benchmark: medians of a queue ping-pong between two tasks, a
// semaphore give-to-take wake-up (with its 99th percentile and worst case)
// and a heap allocate/free pair, each beside the same operation on plain
// host threads in the same run; then how tick wake-ups went: the share that
// ran in the tick that readied them, by the kernel's record and as the task
// saw it, and how fast device time went against host time meanwhile. Not a
// test: it prints figures. Usage: kernel_bench [rounds]
#include "kernel_test_support.h"

#include <zelk/core/memmgr.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/semaphore.h>

#include <kernel/host.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's order stays. The vector must not be empty; an even count
// yields the upper of the two middle values (7 values give index 3, 4 give index 2).
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr int kIterations = 5000;

// --- queue ping-pong -------------------------------------------------------

double kernel_ping_pong() {
    // Static because the lambdas below capture nothing and still have to share the queues and the
    // result.
    static ZelkMessageQueue *ping, *pong;
    static double result;
    kernel_test::run_in_task(
        [] {
            ping = zelk_message_queue_alloc(1, sizeof(uint32_t));
            pong = zelk_message_queue_alloc(1, sizeof(uint32_t));
            kernel_test::spawn(
                [] {
                    uint32_t v;
                    for(int i = 0; i < kIterations; ++i) {
                        zelk_message_queue_get(ping, &v, ZelkWaitForever);
                        zelk_message_queue_put(pong, &v, ZelkWaitForever);
                    }
                },
                16, "pong");
            // The clock starts after the partner is spawned and stops before the queues are freed,
            // so setup and teardown stay out of the figure.
            auto start = Clock::now();
            for(uint32_t i = 0; i < (uint32_t)kIterations; ++i) {
                zelk_message_queue_put(ping, &i, ZelkWaitForever);
                uint32_t v;
                zelk_message_queue_get(pong, &v, ZelkWaitForever);
            }
            // Each iteration is one message out and one back, so this is microseconds per round
            // trip: 20000 us over 5000 iterations is 4 us.
            result = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kIterations;
            zelk_message_queue_free(ping);
            zelk_message_queue_free(pong);
        },
        16, 1024, "ping");
    return result;
}

// One-slot host counterpart of the kernel's queues of length 1. Both directions wait on the same
// condition variable, each with its own predicate on full, which is read and written only under
// the mutex.
struct HostQueue {
    std::mutex m;
    std::condition_variable cv;
    bool full = false;
    uint32_t value = 0;
    void put(uint32_t v) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !full; });
        value = v;
        full = true;
        cv.notify_all();
    }
    uint32_t get() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return full; });
        full = false;
        cv.notify_all();
        // The return value is copied before the lock is released, so a waiting put cannot
        // overwrite it although full is already false.
        return value;
    }
};

double host_ping_pong() {
    HostQueue ping, pong;
    std::thread other([&] {
        // Echoes exactly as many values as the main loop sends, so the thread ends by itself and
        // the join below returns.
        for(int i = 0; i < kIterations; ++i) pong.put(ping.get());
    });
    auto start = Clock::now();
    for(uint32_t i = 0; i < (uint32_t)kIterations; ++i) {
        ping.put(i);
        pong.get();
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kIterations;
    other.join();
    return us;
}

// --- semaphore wake-up -----------------------------------------------------

// Every wake-up of every round, for the percentiles.
std::vector<double> g_kernel_wakeups, g_host_wakeups;

// Times from just before the give until the taker runs, so the cost of the release call is
// included. Returns the round's mean and adds the single samples to g_kernel_wakeups for the
// percentiles.
double kernel_wakeup() {
    static ZelkSemaphore *go, *back;
    static Clock::time_point given;
    static double samples[kIterations];
    kernel_test::run_in_task(
        [] {
            go = zelk_semaphore_alloc(1, 0);
            back = zelk_semaphore_alloc(1, 0);
            kernel_test::spawn(
                [] {
                    for(int i = 0; i < kIterations; ++i) {
                        zelk_semaphore_acquire(go, ZelkWaitForever);
                        samples[i] = std::chrono::duration<double, std::micro>(Clock::now() - given).count();
                        zelk_semaphore_release(back);
                    }
                },
                17, "taker");
            for(int i = 0; i < kIterations; ++i) {
                given = Clock::now();
                zelk_semaphore_release(go);
                // Waiting for the taker's answer keeps given unchanged until its sample is stored,
                // and lets the taker block on go again before many gives could pile up.
                zelk_semaphore_acquire(back, ZelkWaitForever);
            }
        },
        16, 1024, "giver");
    g_kernel_wakeups.insert(g_kernel_wakeups.end(), samples, samples + kIterations);
    double total = 0;
    for(double v : samples) total += v;
    return total / kIterations;
}

double host_wakeup() {
    // The semaphore pair also orders the accesses to given and samples between the two threads,
    // which is why neither needs to be atomic.
    std::binary_semaphore go(0), back(0);
    Clock::time_point given;
    std::vector<double> samples(kIterations);
    std::thread taker([&] {
        for(int i = 0; i < kIterations; ++i) {
            go.acquire();
            samples[i] = std::chrono::duration<double, std::micro>(Clock::now() - given).count();
            back.release();
        }
    });
    for(int i = 0; i < kIterations; ++i) {
        given = Clock::now();
        go.release();
        back.acquire();
    }
    taker.join();
    g_host_wakeups.insert(g_host_wakeups.end(), samples.begin(), samples.end());
    double total = 0;
    for(double v : samples) total += v;
    return total / kIterations;
}

// Takes the element at index p * size, capped at the last one. With 35000 samples, 0.99 picks
// index 34650, while 1.0 would give 35000 and is capped to 34999, the maximum. No samples give 0.
double percentile(std::vector<double> v, double p) {
    if(v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// --- tick wake-ups -----------------------------------------------------------

constexpr int kTickWakeups = 2000;

// Sleeps one tick at a time and compares the tick that readied the task with two others: the one
// in which the kernel records it as having run, and the one the task reads itself.
void tick_wakeups() {
    static int ran_in_tick, saw_tick;
    static double device_per_host;
    kernel_test::run_in_task(
        [] {
            ran_in_tick = saw_tick = 0;
            KernTick first = kern_tick_count();
            auto began = Clock::now();
            for(int i = 0; i < kTickWakeups; ++i) {
                kern_task_delay(1);
                // Read first after waking, before the record is fetched, so that the time spent on
                // that call cannot make the task seem to have missed its tick.
                KernTick seen = kern_tick_count();
                KernTaskTicks record = kern_task_ticks(nullptr);
                if(record.ran == record.readied) ran_in_tick++;
                if(seen == record.readied) saw_tick++;
            }
            double host_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            // Ticks passed per host millisecond: 2000 ticks over 2500 ms give 0.800.
            device_per_host = (double)(kern_tick_count() - first) / host_ms;
        },
        30, 1024, "ticker");
    printf("%-34s ran in the readying tick %5.1f %%   saw that tick %5.1f %%   device/host time %.3f\n",
           "tick wake-ups (delay 1, top task)", 100.0 * ran_in_tick / kTickWakeups, 100.0 * saw_tick / kTickWakeups,
           device_per_host);
}

// --- heap pair -------------------------------------------------------------

void* volatile g_sink;

// Same loop as host_heap_pair, but run inside a task: the malloc in sim/kernel/host.cpp chooses
// the heap by the context of the calling thread.
double kernel_heap_pair() {
    static double result;
    kernel_test::run_in_task([] {
        auto start = Clock::now();
        for(int i = 0; i < kIterations * 10; ++i) {
            // Storing through the volatile pointer keeps the compiler from removing the allocate
            // and free pair as unused.
            g_sink = malloc(64);
            free(g_sink);
        }
        result = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (kIterations * 10);
    });
    return result;
}

double host_heap_pair() {
    auto start = Clock::now();
    for(int i = 0; i < kIterations * 10; ++i) {
        g_sink = malloc(64);
        free(g_sink);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (kIterations * 10);
}

// Runs both sides back to back in each round, so a change in host load tends to touch both. The
// printed ratio is the median of the per-round ratios, not the quotient of the printed medians: 2,
// 4, 9 against 1, 4, 3 gives 2.00, though the medians are 4 and 3.
void report(const char* what, const char* unit, double (*ours)(), double (*host)(), int rounds) {
    std::vector<double> a, b, ratio;
    for(int r = 0; r < rounds; ++r) {
        double x = ours();
        double y = host();
        a.push_back(x);
        b.push_back(y);
        ratio.push_back(x / y);
    }
    printf("%-34s kernel %8.2f %s   host %8.2f %s   ratio %.2f\n", what, median(a), unit, median(b), unit,
           median(ratio));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    kernel_test::start();
    printf("kernel benchmark: medians of %d rounds, real-time mode %s\n", rounds,
           kern_realtime_active() ? "on" : "off");
    report("queue ping-pong round trip", "us", kernel_ping_pong, host_ping_pong, rounds);
    report("semaphore give-to-take wake-up", "us", kernel_wakeup, host_wakeup, rounds);
    // Has to follow the semaphore report, whose rounds fill the two sample pools read here and for
    // the worst case.
    printf("%-34s kernel %8.2f us   host %8.2f us\n", "  99th percentile", percentile(g_kernel_wakeups, 0.99),
           percentile(g_host_wakeups, 0.99));
    printf("%-34s kernel %8.2f us   host %8.2f us\n", "  worst", percentile(g_kernel_wakeups, 1.0),
           percentile(g_host_wakeups, 1.0));
    report("heap allocate+free (64 bytes)", "ns", kernel_heap_pair, host_heap_pair, rounds);
    tick_wakeups();
    // A round trip switches to the partner task and back again, hence the half.
    printf("a context switch is half a ping-pong round trip\n");
    return 0;
}
