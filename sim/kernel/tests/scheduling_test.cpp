// One-CPU scheduling semantics of the simulated kernel. The same binary runs
// twice under CTest: with real-time priorities (when root) and with
// KIVO_SIM_NO_RT=1, the fallback that must behave the same.
#include "kernel_test_support.h"

#include <kernel/host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A fixed event trail that tasks append to without allocating.
struct Trail {
    static constexpr int kMax = 64;
    char entries[kMax][24];
    std::atomic<int> count{0};
    void add(const char* text) {
        int i = count.fetch_add(1);
        if(i < kMax) {
            strncpy(entries[i], text, sizeof(entries[i]) - 1);
            entries[i][sizeof(entries[i]) - 1] = '\0';
        }
    }
    std::vector<std::string> get() const {
        std::vector<std::string> out;
        for(int i = 0; i < count.load() && i < kMax; ++i) out.emplace_back(entries[i]);
        return out;
    }
};

class Scheduling : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kernel_test::start(); }
};

TEST_F(Scheduling, ModeIsReported) {
    const char* no_rt = getenv("KIVO_SIM_NO_RT");
    if(no_rt && strcmp(no_rt, "1") == 0) {
        EXPECT_FALSE(kern_realtime_active());
    }
    RecordProperty("realtime", kern_realtime_active() ? "yes" : "no");
}

TEST_F(Scheduling, GiveThatReadiesHigherPriorityRunsItBeforeTheGiverContinues) {
    static Trail trail;
    static KernStaticQueue sem_object;
    kernel_test::run_in_task(
        [] {
            KernQueue* sem = kern_semaphore_create_binary_static(&sem_object);
            static KernQueue* s_sem;
            s_sem = sem;
            kernel_test::spawn(
                [] {
                    trail.add("high waits");
                    kern_semaphore_take(s_sem, kKernWaitForever);
                    trail.add("high woke");
                },
                20, "high");
            trail.add("low gives");
            kern_semaphore_give(sem);
            trail.add("low continues");
        },
        10, 1024, "low");
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"high waits", "low gives", "high woke", "low continues"}));
}

TEST_F(Scheduling, CreatingAHigherPriorityTaskRunsItAtOnce) {
    static Trail trail;
    kernel_test::run_in_task(
        [] {
            kernel_test::spawn([] { trail.add("child"); }, 12, "child");
            trail.add("parent");
        },
        11);
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"child", "parent"}));
}

TEST_F(Scheduling, EqualPrioritiesTakeTurnsOnTheTick) {
    // Two busy tasks of one priority that never call the kernel: each tick
    // lets the other run. Each records the ticks on which it ran.
    static std::atomic<int> switches{0};
    static std::atomic<int> last{-1};
    static std::atomic<int> runs[2];
    static std::atomic<bool> stop{false};
    static sem_t done;
    sem_init(&done, 0, 0);
    runs[0] = runs[1] = 0;
    kernel_test::run_in_task(
        [] {
            for(int id = 0; id < 2; ++id) {
                kernel_test::spawn(
                    [id] {
                        KernTick start = kern_tick_count();
                        while(!stop.load() && kern_tick_count() - start < 60) {
                            if(last.exchange(id) != id) switches++;
                            runs[id]++;
                        }
                        stop = true;
                        sem_post(&done);
                    },
                    9, id ? "spin-b" : "spin-a");
            }
        },
        20);
    sem_wait(&done);
    sem_wait(&done);
    // Over about 60 ticks the two must have alternated many times, and both
    // must have had a fair share of the CPU.
    EXPECT_GE(switches.load(), 20);
    EXPECT_GT(runs[0].load(), 0);
    EXPECT_GT(runs[1].load(), 0);
}

TEST_F(Scheduling, IdleRunsOnlyWhenNothingElseCan) {
    static uint32_t idle_busy = 0, idle_blocked = 0;
    static KernTaskTicks wait{}, idle{};
    kernel_test::run_in_task(
        [] {
            static KernTaskHandle idle_handle = nullptr;
            auto idle_runtime = [] {
                KernTaskStatus status[64];
                uint32_t n = kern_task_status_all(status, 64, nullptr);
                for(uint32_t i = 0; i < n; ++i) {
                    if(strcmp(status[i].name, kKernIdleTaskName) == 0) {
                        idle_handle = status[i].handle;
                        return status[i].runtime_counter;
                    }
                }
                return 0u;
            };
            // A low-priority busy loop (without kernel calls) for 30 ms:
            // idle gets no time.
            uint32_t before = idle_runtime();
            KernTick start = kern_tick_count();
            while(kern_tick_count() - start < 30) {
            }
            idle_busy = idle_runtime() - before;
            // Blocking hands the CPU to idle. How long idle then has it is
            // the host's affair (its hand-overs may take long); the kernel's
            // record says that idle took the CPU during the wait.
            before = idle_runtime();
            kern_task_delay(30);
            idle_blocked = idle_runtime() - before;
            wait = kern_task_ticks(nullptr);
            idle = kern_task_ticks(idle_handle);
        },
        1);
    EXPECT_EQ(idle_busy, 0u);
    EXPECT_GT(idle_blocked, 0u);  // microseconds
    EXPECT_EQ(wait.readied - wait.blocked, 30u);
    EXPECT_GE(idle.ran, wait.blocked);
    EXPECT_LE(idle.ran, wait.readied);
}

constexpr uint32_t kTestIrq = 40;

// How often the host has switched the calling thread out, for whatever reason.
long thread_switches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

uint64_t host_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

TEST_F(Scheduling, InterruptPreemptsABusyTaskAndRunsInInterruptContext) {
    static std::atomic<uint64_t> progress{0};
    static uint64_t seen_at = 0;
    static bool in_isr = false;
    static uint32_t exception = 0;
    static std::atomic<bool> fired{false};
    kern_irq_set_handler(
        kTestIrq,
        [](void*) {
            seen_at = progress.load();
            in_isr = kern_in_isr();
            exception = kern_current_exception();
            fired = true;
        },
        nullptr);
    static std::atomic<bool> raiser_ready{false};
    std::thread raiser([] {
        kern_host_thread_realtime();
        raiser_ready = true;
        // Raised once the task is well inside its loop.
        while(progress.load() < 1000) std::this_thread::sleep_for(std::chrono::microseconds(100));
        kern_irq_raise(kTestIrq);
    });
    while(!raiser_ready.load()) std::this_thread::yield();
    static uint64_t after = 0;
    static bool task_in_isr = true;
    kernel_test::run_in_task(
        [] {
            while(!fired.load()) progress++;
            after = progress.load();
            task_in_isr = kern_in_isr();
        },
        30);
    raiser.join();
    EXPECT_TRUE(in_isr);
    EXPECT_EQ(exception, kTestIrq);
    EXPECT_GT(seen_at, 0u);  // the task was mid-loop
    EXPECT_GE(after, seen_at);
    EXPECT_FALSE(task_in_isr);
}

// A handler that readies a higher-priority task and does not ask for the
// switch on its way out: the task runs at the next tick at the latest, even
// while the interrupted task keeps the CPU busy without calling the kernel.
TEST_F(Scheduling, AnInterruptThatReadiesAHigherTaskWithoutYieldingSwitchesOnTheNextTick) {
    static KernStaticQueue sem_object;
    static KernQueue* sem;
    static std::atomic<bool> high_ran{false};
    static std::atomic<bool> high_waits{false};
    static KernTaskTicks high_record{};
    static KernTick busy_ticks = 0;
    static bool ran_while_busy = false;
    kern_irq_set_handler(
        kTestIrq + 4,
        [](void*) {
            bool woken = false;
            kern_semaphore_give_from_isr(sem, &woken);  // no kern_yield_from_isr
        },
        nullptr);
    // The raiser runs at a real-time host priority on the kernel's core: it
    // sleeps until the busy task loops (a spin there would keep the task's
    // thread, and every other normal thread on that core, off it until the
    // host's limit on real-time threads stepped in, most of a second).
    static sem_t looping;
    sem_init(&looping, 0, 0);
    std::thread raiser([] {
        kern_host_thread_realtime();
        while(sem_wait(&looping) != 0) {
        }
        kern_irq_raise(kTestIrq + 4);
    });
    kernel_test::run_in_task(
        [] {
            sem = kern_semaphore_create_binary_static(&sem_object);
            kernel_test::spawn(
                [] {
                    high_waits = true;
                    kern_semaphore_take(sem, kKernWaitForever);
                    high_record = kern_task_ticks(nullptr);
                    high_ran = true;
                },
                20, "high");
            // Busy until the high task has run, or for 500 ticks.
            KernTick start = kern_tick_count();
            sem_post(&looping);
            while(!high_ran.load() && kern_tick_count() - start < 500) {
            }
            busy_ticks = kern_tick_count() - start;
            ran_while_busy = high_ran.load();
        },
        10, 1024, "busy");
    raiser.join();
    sem_destroy(&looping);
    ASSERT_TRUE(high_waits.load());
    ASSERT_TRUE(ran_while_busy) << "still waiting after " << busy_ticks << " ticks";
    // Readied by the interrupt, it ran at the tick after at the latest.
    EXPECT_LE(high_record.ran - high_record.readied, 1u);
}

TEST_F(Scheduling, CriticalSectionHoldsOffInterruptsUntilItsExit) {
    static std::atomic<int> fired{0};
    static int during = -1, right_after = -1;
    kern_irq_set_handler(
        kTestIrq + 1, [](void*) { fired++; }, nullptr);
    kernel_test::run_in_task(
        [] {
            kern_critical_enter();
            std::thread([] {
                kern_host_thread_realtime();
                kern_irq_raise(kTestIrq + 1);
            }).join();
            kern_busy_wait_us(5000);
            during = fired.load();
            kern_critical_exit();
            right_after = fired.load();
        },
        16);
    EXPECT_EQ(during, 0);
    EXPECT_EQ(right_after, 1);
}

TEST_F(Scheduling, AnInterruptRaisedBeforeATickIsTakenBeforeIt) {
    // The tick has the lowest priority: when both wait (here behind a
    // critical section that holds device time up), the interrupt runs
    // first, at the device time in which it was raised.
    static std::atomic<KernTick> seen{0};
    static KernTick raised_at = 0;
    static uint64_t held_up_ms = 0;
    kern_irq_set_handler(
        kTestIrq + 5, [](void*) { seen = kern_tick_count_from_isr(); }, nullptr);
    kernel_test::run_in_task(
        [] {
            kern_critical_enter();
            raised_at = kern_tick_count();
            uint64_t held_before = kern_tick_held_up_ms();
            std::thread([] {
                kern_host_thread_realtime();
                kern_irq_raise(kTestIrq + 5);
            }).join();
            kern_busy_wait_us(20000);  // ticks fall due meanwhile and wait too
            held_up_ms = kern_tick_held_up_ms() - held_before;
            kern_critical_exit();
        },
        16);
    EXPECT_GE(held_up_ms, 10u) << "no tick was held up behind the interrupt";
    EXPECT_EQ(seen.load(), raised_at);
}

TEST_F(Scheduling, APeerThatWaitsTwoTicksFindsItsInterruptTakenHoweverLongTheCpuIsHeldUp) {
    // A peer's change (a supply line falling, say) raises its interrupt and
    // waits in device time: while a critical section holds the CPU for far
    // longer than a tick, the wait outlasts it, so the change is never over
    // before the firmware has seen it.
    static std::atomic<int> fired{0};
    static std::atomic<int> fired_when_done{-1};
    static std::atomic<bool> waited{false};
    static std::thread peer;
    kern_irq_set_handler(
        kTestIrq + 6, [](void*) { fired++; }, nullptr);
    kernel_test::run_in_task(
        [] {
            kern_critical_enter();
            peer = std::thread([] {
                kern_host_thread_realtime();
                kern_irq_raise(kTestIrq + 6);
                waited = kern_tick_wait_from_host(2, 60000);
                fired_when_done = fired.load();
            });
            kern_busy_wait_us(30000);
            kern_critical_exit();
        },
        16);
    peer.join();
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(fired_when_done.load(), 1);
}

TEST_F(Scheduling, PrimaskHoldsOffInterrupts) {
    static std::atomic<int> fired{0};
    static int during = -1, right_after = -1;
    kern_irq_set_handler(
        kTestIrq + 2, [](void*) { fired++; }, nullptr);
    kernel_test::run_in_task([] {
        kern_irq_disable();
        std::thread([] { kern_irq_raise(kTestIrq + 2); }).join();
        kern_busy_wait_us(3000);
        during = fired.load();
        kern_irq_enable();
        right_after = fired.load();
    });
    EXPECT_EQ(during, 0);
    EXPECT_EQ(right_after, 1);
}

TEST_F(Scheduling, SchedulerSuspendKeepsOtherTasksOffButNotInterrupts) {
    static Trail trail;
    static std::atomic<int> irq{0};
    static KernStaticQueue sem_object;
    static KernQueue* sem;
    kern_irq_set_handler(
        kTestIrq + 3, [](void*) { irq++; }, nullptr);
    kernel_test::run_in_task(
        [] {
            sem = kern_semaphore_create_binary_static(&sem_object);
            kernel_test::spawn(
                [] {
                    kern_semaphore_take(sem, kKernWaitForever);
                    trail.add("high");
                },
                20, "high");
            kern_suspend_all();
            kern_semaphore_give(sem);
            std::thread([] { kern_irq_raise(kTestIrq + 3); }).join();
            kern_busy_wait_us(5000);  // several ticks
            trail.add(irq.load() == 1 ? "low irq-ran" : "low irq-missing");
            kern_resume_all();
            trail.add("low resumed");
        },
        10);
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"low irq-ran", "high", "low resumed"}));
}

TEST_F(Scheduling, TickHooksFollowDeviceTimeTickByTickAndStandStillWithIt) {
    // A hook of a model that keeps the tick sees every tick the CPU took,
    // once and in order, before the next one is taken; while a critical
    // section holds device time up, it runs at most once more, for the tick
    // taken just before.
    kern_tick_keep(true);
    static std::atomic<uint32_t> calls{0};
    static std::atomic<KernTick> last{0};
    static std::atomic<bool> out_of_step{false};
    // Watched only while kept: a model that lets go sees a sleep as one step.
    static std::atomic<bool> watching{true};
    kern_tick_hook_add([](KernTick tick) {
        if(!watching.load()) return;
        KernTick before = last.exchange(tick);
        if((calls.fetch_add(1) > 0 && tick != before + 1) || kern_tick_count() != tick) out_of_step = true;
    });
    static uint32_t during_hold = 0;
    static uint64_t held_up_ms = 0;
    kernel_test::run_in_task([] {
        kern_task_delay(10);
        uint64_t held_before = kern_tick_held_up_ms();
        kern_critical_enter();
        uint32_t at_entry = calls.load();
        kern_busy_wait_us(30000);
        during_hold = calls.load() - at_entry;
        kern_critical_exit();
        held_up_ms = kern_tick_held_up_ms() - held_before;
        kern_task_delay(10);
    });
    watching = false;
    kern_tick_keep(false);
    EXPECT_FALSE(out_of_step.load());
    EXPECT_GE(calls.load(), 20u);
    EXPECT_GE(held_up_ms, 20u);
    EXPECT_LE(during_hold, 1u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// The sanitizer runtimes wait for their own spin locks with sched_yield,
// which gives way to no thread below the spinner's real-time priority. In
// their builds the tick, spinning so on a lock that a device model's thread
// holds (both on the kernel's core), must let that thread run on and let go.
TEST_F(Scheduling, UnderASanitizerATickSpinningOnALockAModelHoldsLetsTheModelRunOn) {
    if(!kSanitizerBuild) GTEST_SKIP() << "the tick runs above the models outside the sanitizer builds";
    if(!kern_realtime_active()) GTEST_SKIP() << "the host gives no real-time priorities here";
    static std::atomic<bool> held{false}, armed{false}, tick_spinning{false}, tick_got{false}, gave_up{false};
    static sem_t tick_in;
    sem_init(&tick_in, 0, 0);
    // The model takes the lock and waits for the tick; the tick's hook
    // readies it and spins on the lock as the runtimes' spinners do. The
    // model, ready but not running on the same core, must get to let go.
    kern_tick_keep(true);
    kern_tick_hook_add([](KernTick) {
        if(!armed.exchange(false)) return;
        sem_post(&tick_in);
        const uint64_t give_up_us = host_us() + 5000000u;
        while(held.load()) {
            tick_spinning = true;
            if(host_us() > give_up_us) {
                gave_up = true;
                return;
            }
            sched_yield();
        }
        tick_got = true;
    });
    std::thread model([] {
        kern_host_thread_realtime();
        held = true;
        armed = true;
        while(sem_wait(&tick_in) != 0) {
        }
        held = false;
    });
    model.join();
    const uint64_t deadline_us = host_us() + 10000000u;
    while(!tick_got.load() && !gave_up.load() && host_us() < deadline_us) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kern_tick_keep(false);
    sem_destroy(&tick_in);
    EXPECT_TRUE(tick_spinning.load());
    EXPECT_TRUE(tick_got.load()) << (gave_up.load() ? "the tick spun for 5 s" : "the tick hook ended without the lock");
}

TEST_F(Scheduling, DelayBlocksForTheGivenTicks) {
    static KernTick elapsed = 0;
    kernel_test::run_in_task([] {
        KernTick start = kern_tick_count();
        kern_task_delay(20);
        elapsed = kern_tick_count() - start;
    });
    EXPECT_GE(elapsed, 20u);
    EXPECT_LE(elapsed, 30u);
}

// A task that wakes a higher-priority deleter switches out; the deleter
// deletes it and the firmware may free its control block at once, while the
// task's host thread is still on its way out of the switch. The control
// block sits alone on a page that is made inaccessible right after the
// delete: a thread that still reads it faults. The host is made to run the
// deleter first: both threads share one core and the deleter's thread runs
// at a real-time host priority.
TEST_F(Scheduling, ADeletedTaskLeavingTheCpuNoLongerReadsItsControlBlock) {
    static KernStaticQueue sem_object;
    static KernQueue* wake;
    static KernStaticTask* tcb;
    static int cpu;
    static bool ordered;
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    static auto pin = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    };
    cpu = sched_getcpu();
    for(int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        tcb = new(memory) KernStaticTask{};
        ordered = true;
        kernel_test::run_in_task(
            [] {
                sched_param fifo{};
                fifo.sched_priority = 1;
                if(!pin() || pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
                    ordered = false;
                    return;
                }
                wake = kern_semaphore_create_binary_static(&sem_object);
                KernTaskHandle victim = kern_task_create_static(
                    [](void*) {
                        pin();
                        kern_semaphore_give(wake);  // the deleter runs now
                        for(;;) kern_task_delay(1000);
                    },
                    "victim", 256, nullptr, 5, nullptr, tcb);
                kern_semaphore_take(wake, kKernWaitForever);
                kern_task_delete(victim);
                mprotect(tcb, page, PROT_NONE);
                sched_param normal{};
                pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
                kern_task_delay(2);  // the victim's thread leaves meanwhile
            },
            10, 1024, "deleter");
        if(!ordered) GTEST_SKIP() << "the host gives no real-time priorities here";
    }
}

// A task made ready whose host thread the host runs only later has not run
// meanwhile: the wait is no task's run time and not on the run-time clock.
// The task's thread moves to a second core, where a real-time host thread,
// once the task waits, raises the interrupt that readies it and then keeps
// that core busy for a while from the moment the kernel gave the task the
// CPU (the kernel's own record: the task's state is running). What a loaded
// host takes from the kernel's threads otherwise (without real-time
// priorities, a lot) does count, so the hold-up is looked for in the
// difference between the host time that passed and the clock, and the task's
// run time. A busy host may switch the holder out (other real-time work, the
// host's limit on it, which lets the task's thread run for a moment): the
// hold-up is then not known, and the round, seen in the holder's own count of
// switches, is run again.
TEST_F(Scheduling, AHandOverTheHostHoldsUpIsNoTasksRunTime) {
    constexpr uint64_t kHoldUs = 50000;
    constexpr uint64_t kSwitchUs = 2000;
    constexpr uint64_t kGiveUpUs = 5000000;
    static KernStaticQueue sem_object;
    static KernQueue* wake;
    static sem_t go;
    static int core = -1;
    static uint64_t task_us, clock_us, elapsed_us;
    static std::atomic<bool> handled{false};
    static bool pinned;
    static KernTaskHandle taker;
    // In real-time mode the kernel's threads share one core (this thread's
    // too); the holder thread may start on any.
    const int kernel_core = sched_getcpu();
    cpu_set_t mine, all, allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    CPU_ZERO(&all);
    for(int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
    sched_setaffinity(0, sizeof(all), &all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // The next core after the kernel's: copies of this test run at once
    // spread their holders as the kernels spread, instead of all spinning on
    // one core, where the host's limit on real-time threads would let the
    // tasks' threads run during the hold-up.
    for(int step = 1; step < CPU_SETSIZE && core < 0; ++step) {
        const int cpu = (kernel_core + step) % CPU_SETSIZE;
        if(CPU_ISSET(cpu, &allowed)) core = cpu;
    }
    if(core < 0) {
        sched_setaffinity(0, sizeof(mine), &mine);
        GTEST_SKIP() << "needs two cores";
    }
    static auto pin = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    };
    std::atomic<bool> realtime{true};
    std::atomic<bool> kept{false};
    for(int round = 0; round < 10 && realtime && !kept; ++round) {
        sem_init(&go, 0, 0);
        kern_irq_set_handler(
            kTestIrq,
            [](void*) {
                bool woken = false;
                kern_semaphore_give_from_isr(wake, &woken);
                kern_yield_from_isr(woken);
                handled = true;
            },
            nullptr);
        handled = false;
        std::thread holder([&realtime, &kept] {
            sched_param fifo{};
            fifo.sched_priority = 90;
            if(!pin() || pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) realtime = false;
            while(sem_wait(&go) != 0) {
            }
            while(kern_task_state(taker) != KernTaskBlocked) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            const long switches = thread_switches();
            kern_irq_raise(kTestIrq);
            if(!realtime) return;
            // The kernel's thread (on its own core) switches to the task
            // right after the handler; the kernel's own record, the task's
            // state, says whether it has by the time it is asked. Asked only
            // then, so that the question does not wait on the kernel's lock
            // (and leave this core to the task's thread) while it switches.
            const uint64_t begin = host_us();
            while(!handled.load() && host_us() - begin < kGiveUpUs) {
            }
            const uint64_t handled_at = host_us();
            while(host_us() - handled_at < kSwitchUs) {
            }
            if(!handled.load() || kern_task_state(taker) != KernTaskRunning) return;
            const uint64_t granted_by = host_us();
            while(host_us() - granted_by < kHoldUs) {
            }
            // Never switched out since the interrupt: the task's thread, on
            // this core, cannot have run before now.
            kept = thread_switches() == switches;
        });
        auto own_run_time = [](uint32_t* clock) {
            KernTaskStatus status[64];
            uint32_t n = kern_task_status_all(status, 64, clock);
            for(uint32_t i = 0; i < n; ++i) {
                if(status[i].handle == kern_task_current()) return status[i].runtime_counter;
            }
            return 0u;
        };
        kernel_test::run_in_task(
            [&own_run_time] {
                wake = kern_semaphore_create_binary_static(&sem_object);
                pinned = pin();
                taker = kern_task_current();
                uint32_t clock_before, clock_after;
                const uint64_t begin = host_us();
                uint32_t before = own_run_time(&clock_before);
                sem_post(&go);
                kern_semaphore_take(wake, kKernWaitForever);
                uint32_t after = own_run_time(&clock_after);
                elapsed_us = host_us() - begin;
                task_us = after - before;
                clock_us = clock_after - clock_before;
            },
            20, 1024, "taker");
        holder.join();
        sem_destroy(&go);
    }
    sched_setaffinity(0, sizeof(mine), &mine);
    if(!realtime) GTEST_SKIP() << "the host gives no real-time priorities here";
    ASSERT_TRUE(pinned);
    ASSERT_TRUE(handled.load());
    ASSERT_TRUE(kept) << "the host switched the holder out, or the kernel's thread was slow to switch, in every round";
    // The hold-up (at least kHoldUs after the kernel gave the task the CPU)
    // is neither on the clock nor the task's.
    const int64_t held = (int64_t)(kHoldUs * 9 / 10);
    EXPECT_GE((int64_t)elapsed_us - (int64_t)clock_us, held) << "elapsed " << elapsed_us << " us";
    EXPECT_GE((int64_t)elapsed_us - (int64_t)task_us, held) << "elapsed " << elapsed_us << " us";
}

// Host CPU time of this process's thread named `name`, in microseconds (0: none).
uint64_t thread_cpu_us(const char* name) {
    for(const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if(!std::getline(comm, line) || line != name) continue;
        std::ifstream schedstat(entry.path() / "schedstat");
        uint64_t run_ns = 0;
        schedstat >> run_ns;
        return run_ns / 1000u;
    }
    return 0;
}

uint64_t own_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

TEST_F(Scheduling, TheTickWaitingForAStalledHoldersShareDoesNotSpin) {
    // The CPU holder uses most of its share of each tick, then stalls in a
    // host call with the CPU held (as a task does when the host runs other
    // work on its core). The tick thread waits for the rest of the share,
    // looking now and then: looking in steps of the few microseconds left
    // kept it busy, at a real-time priority above the very thread it waited
    // for.
    constexpr uint64_t kWindowUs = 400000;
    constexpr uint64_t kUsedUs = 85;
    static uint64_t tick_cpu_us = 0, wall_us = 0;
    static uint32_t ticks = 0;
    kernel_test::run_in_task([] {
        const uint64_t cpu_before = thread_cpu_us("sim-tick");
        const uint64_t begin = host_us();
        const KernTick first = kern_tick_count();
        while(host_us() - begin < kWindowUs) {
            const KernTick seen = kern_tick_count();
            const uint64_t burn_from = own_cpu_us();
            while(own_cpu_us() - burn_from < kUsedUs) {
            }
            while(kern_tick_count() == seen && host_us() - begin < kWindowUs) usleep(1000);
        }
        ticks = kern_tick_count() - first;
        wall_us = host_us() - begin;
        tick_cpu_us = thread_cpu_us("sim-tick") - cpu_before;
    });
    ASSERT_GT(ticks, 0u) << "the tick stood still";
    // Looking every few microseconds took nine tenths of a core here.
    EXPECT_LT(tick_cpu_us, wall_us / 10) << ticks << " ticks in " << wall_us << " us";
}

TEST_F(Scheduling, ContextSwitchesAreAccountedPerTask) {
    static uint32_t count = 0;
    static bool found_timer = false, found_idle = false;
    kernel_test::run_in_task([] {
        KernTaskStatus status[64];
        count = kern_task_status_all(status, 64, nullptr);
        for(uint32_t i = 0; i < count; ++i) {
            if(strcmp(status[i].name, kKernTimerTaskName) == 0 && status[i].current_priority == 2) found_timer = true;
            if(strcmp(status[i].name, kKernIdleTaskName) == 0 && status[i].current_priority == 0) found_idle = true;
        }
    });
    EXPECT_TRUE(found_timer);
    EXPECT_TRUE(found_idle);
}

// A host thread (a test's own, a device model's) is not a task: a mutex it
// took would belong to whichever task holds the CPU, and a blocking call
// would block that task in its place. Both halt the device at once.
class SchedulingDeathTest : public Scheduling {};

TEST_F(SchedulingDeathTest, AMutexTakenOrABlockingCallFromAHostThreadHalts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static KernStaticQueue mutex_object, queue_object;
    static uint8_t storage[4];
    static KernQueue* mutex;
    static KernQueue* queue;
    struct Row {
        const char* name;
        void (*call)();
        const char* message;
    } rows[] = {
        {"mutex", [] { kern_mutex_take(mutex, kKernWaitForever); }, "mutex taken outside a task"},
        {"receive",
         [] {
             uint8_t byte;
             kern_queue_receive(queue, &byte, 10);
         },
         "blocking call from a thread that is not a task"},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                kernel_test::run_in_task([] {
                    mutex = kern_mutex_create_static(false, &mutex_object);
                    queue = kern_queue_create_static(4, 1, storage, &queue_object);
                });
                dup2(STDERR_FILENO, STDOUT_FILENO);  // the console, where the kernel's message goes
                row.call();
            },
            ::testing::ExitedWithCode(kKernCrashExitStatus), row.message);
    }
}

}  // namespace
