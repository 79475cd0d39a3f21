// Kernel objects as callers see them: results, waits and interrupt rules.
#include "kernel_test_support.h"

#include <zelk/core/event_flag.h>
#include <zelk/core/kernel.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/stream_buffer.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// The tests call kernel objects from tasks, and through run_in_interrupt from an interrupt
// handler, keep the results in static variables and check them on the test thread afterwards.
// Statics are needed because an interrupt body is a plain function pointer and can capture
// nothing. They also let one object live across steps: a task allocates it, an interrupt uses it,
// and a later task goes on with it.
class Primitives : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kernel_test::start(); }
};

// The one line run_in_interrupt uses; each call puts its handler in place before raising it.
constexpr uint32_t kIrq = 50;

// Runs `body` in the handler of a simulated interrupt raised from a device
// thread, while a task waits for it.
void run_in_interrupt(void (*body)()) {
    // The handler captures nothing and finds its body here, so only one call may be under way at a
    // time.
    static void (*s_body)();
    static std::atomic<bool> done;
    s_body = body;
    // Still true from an earlier call; left so, the wait below would end before the interrupt had
    // run.
    done = false;
    kern_irq_set_handler(
        kIrq,
        [](void*) {
            s_body();
            done = true;
        },
        nullptr);
    // The task sleeps a tick at a time instead of spinning, which leaves the CPU free. As done is
    // set after the body returns, the body's results are complete when the wait ends. The raising
    // thread can be detached because it uses nothing of this call's stack.
    kernel_test::run_in_task([] {
        std::thread([] {
            kern_host_thread_realtime();
            kern_irq_raise(kIrq);
        }).detach();
        while(!done.load()) zelk_delay_tick(1);
    });
}

// The error tells why a call failed: a full or empty queue gives a resource error when the timeout
// is 0 and a timeout error when it waited in vain. A null message is a parameter error, and so is
// a nonzero timeout in an interrupt, where nothing may block.
TEST_F(Primitives, MessageQueueResults) {
    static ZelkStatus put_isr_timeout, put_isr_null, put_full_nowait, put_full_wait, get_empty_nowait, get_empty_wait,
        put_task_null;
    static uint32_t count_after_isr, got;
    static ZelkMessageQueue* q;
    kernel_test::run_in_task([] { q = zelk_message_queue_alloc(2, sizeof(uint32_t)); });
    run_in_interrupt([] {
        uint32_t v = 7;
        // The queue is empty here, so it is the timeout of 10 that gets this refused, not a lack
        // of room.
        put_isr_timeout = zelk_message_queue_put(q, &v, 10);
        put_isr_null = zelk_message_queue_put(q, nullptr, 0);
        // Zero shows that neither refused put left a message behind.
        count_after_isr = zelk_message_queue_get_count(q);
    });
    kernel_test::run_in_task([] {
        uint32_t v = 1;
        put_task_null = zelk_message_queue_put(q, nullptr, 0);
        zelk_message_queue_put(q, &v, 0);
        v = 2;
        zelk_message_queue_put(q, &v, 0);
        // The two places hold 1 and 2 by now, so this put and the next find the queue full.
        put_full_nowait = zelk_message_queue_put(q, &v, 0);
        put_full_wait = zelk_message_queue_put(q, &v, 5);
        zelk_message_queue_get(q, &got, 0);
        uint32_t dummy;
        // Takes the second message, so that the two gets after it find the queue empty.
        zelk_message_queue_get(q, &dummy, 0);
        get_empty_nowait = zelk_message_queue_get(q, &dummy, 0);
        get_empty_wait = zelk_message_queue_get(q, &dummy, 5);
        zelk_message_queue_free(q);
    });
    EXPECT_EQ(put_isr_timeout, ZelkStatusErrorParameter);
    EXPECT_EQ(put_isr_null, ZelkStatusErrorParameter);
    EXPECT_EQ(count_after_isr, 0u);
    EXPECT_EQ(put_task_null, ZelkStatusErrorParameter);
    EXPECT_EQ(put_full_nowait, ZelkStatusErrorResource);
    EXPECT_EQ(put_full_wait, ZelkStatusErrorTimeout);
    EXPECT_EQ(got, 1u);  // first in, first out
    EXPECT_EQ(get_empty_nowait, ZelkStatusErrorResource);
    EXPECT_EQ(get_empty_wait, ZelkStatusErrorTimeout);
}

// A delay of n ms that starts on a tick boundary ends n + 1 ticks later, so that at least n whole
// milliseconds pass: 1 gives 2 and 5 gives 6. A delay of 0 adds no such tick and may at most see
// one go by.
TEST_F(Primitives, DelayMsBlocksOneTickMoreThanAsked) {
    static uint32_t elapsed[3];
    kernel_test::run_in_task([] {
        const uint32_t asks[3] = {1, 5, 0};
        for(int i = 0; i < 3; ++i) {
            // Without this the start could lie late in a tick, and a tick falling between the
            // reading and the delay would make the count one too high.
            zelk_delay_tick(1);  // start on a tick boundary
            uint32_t start = zelk_get_tick();
            zelk_delay_ms(asks[i]);
            elapsed[i] = zelk_get_tick() - start;
        }
    });
    EXPECT_EQ(elapsed[0], 2u);
    EXPECT_EQ(elapsed[1], 6u);
    EXPECT_LE(elapsed[2], 1u);
}

TEST_F(Primitives, SemaphoreAndMutexResults) {
    static ZelkStatus first, second, foreign_release, own_release, isr_wait;
    static ZelkMutex* m;
    static ZelkSemaphore* s;
    kernel_test::run_in_task([] {
        // One token at most and one at the start: the first acquire takes it and the second, with
        // no wait, finds none.
        s = zelk_semaphore_alloc(1, 1);
        first = zelk_semaphore_acquire(s, 0);
        second = zelk_semaphore_acquire(s, 0);
        m = zelk_mutex_alloc(ZelkMutexTypeNormal);
        // The task ends still holding the mutex, so the release further down comes from a task
        // that is not its owner and is refused.
        zelk_mutex_acquire(m, ZelkWaitForever);
    });
    // Refused for its timeout, as an interrupt cannot wait.
    run_in_interrupt([] { isr_wait = zelk_semaphore_acquire(s, 5); });
    kernel_test::run_in_task([] { foreign_release = zelk_mutex_release(m); });
    EXPECT_EQ(first, ZelkStatusOk);
    EXPECT_EQ(second, ZelkStatusErrorResource);
    EXPECT_EQ(isr_wait, ZelkStatusErrorParameter);
    EXPECT_EQ(foreign_release, ZelkStatusErrorResource);
    (void)own_release;
}

// A higher-priority waiter that frees the object as soon as it is handed
// over: the releasing call must not touch the object after the wake-up (the
// sanitizer build reports the read of freed firmware heap if it does).
TEST_F(Primitives, WaiterMayFreeWhatItWasJustGiven) {
    static ZelkStatus taken, released;
    static bool blocked, freed;
    // Each run is a whole scenario, started as a task of priority 10 with a waiter of priority 20,
    // so the waiter takes over as soon as it is readied, while the release call is still under
    // way.
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"semaphore",
         [] {
             static ZelkSemaphore* s;
             s = zelk_semaphore_alloc(1, 0);
             KernTaskHandle waiter = kernel_test::spawn(
                 [] {
                     taken = zelk_semaphore_acquire(s, ZelkWaitForever);
                     zelk_semaphore_free(s);
                     freed = true;
                 },
                 20, "waiter");
             // The waiter must be blocked before the release. Otherwise it would find the token
             // already there, and no hand-over to a waiting task would be tested.
             blocked = kernel_test::wait_until_blocked(waiter);
             released = zelk_semaphore_release(s);
             while(!freed) zelk_delay_tick(1);
         }},
        {"mutex",
         [] {
             static ZelkMutex* m;
             m = zelk_mutex_alloc(ZelkMutexTypeNormal);
             // Held first, so that the waiter has to block on it.
             zelk_mutex_acquire(m, ZelkWaitForever);
             KernTaskHandle waiter = kernel_test::spawn(
                 [] {
                     taken = zelk_mutex_acquire(m, ZelkWaitForever);
                     // The hand-over made the waiter the owner, so it gives the mutex back before
                     // freeing it.
                     zelk_mutex_release(m);
                     zelk_mutex_free(m);
                     freed = true;
                 },
                 20, "waiter");
             blocked = kernel_test::wait_until_blocked(waiter);
             released = zelk_mutex_release(m);
             while(!freed) zelk_delay_tick(1);
         }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start values that fail the checks below, so that a case cannot pass on what the one
        // before it left.
        taken = released = ZelkStatusError;
        blocked = freed = false;
        kernel_test::run_in_task(c.run, 10);
        EXPECT_TRUE(blocked);
        EXPECT_EQ(taken, ZelkStatusOk);
        EXPECT_EQ(released, ZelkStatusOk);
        EXPECT_TRUE(freed);
    }
}

// Two acquires need two releases. Only after the second is there no owner, and a third is refused
// because the task no longer holds the mutex.
TEST_F(Primitives, RecursiveMutexNestsAndReportsItsOwner) {
    static bool owner_is_me, free_after;
    static ZelkStatus third_release;
    kernel_test::run_in_task([] {
        ZelkMutex* m = zelk_mutex_alloc(ZelkMutexTypeRecursive);
        zelk_mutex_acquire(m, 0);
        // A timeout of 0 is enough, since the owner never waits for its own recursive mutex.
        zelk_mutex_acquire(m, 0);
        owner_is_me = zelk_mutex_get_owner(m) == kern_task_current();
        zelk_mutex_release(m);
        zelk_mutex_release(m);
        free_after = zelk_mutex_get_owner(m) == nullptr;
        third_release = zelk_mutex_release(m);
        zelk_mutex_free(m);
    });
    EXPECT_TRUE(owner_is_me);
    EXPECT_TRUE(free_after);
    EXPECT_EQ(third_release, ZelkStatusErrorResource);
}

// One row: the bits set beforehand, the wait made on them, and what it should return and leave
// behind.
struct FlagWaitCase {
    uint32_t present;
    uint32_t wanted;
    uint32_t options;
    uint32_t timeout;
    // The bits as they stood before any were cleared, or an error code.
    uint32_t result;
    uint32_t left;  // bits left in the flag afterwards
};

class EventFlagWait : public ::testing::TestWithParam<FlagWaitCase> {
protected:
    static void SetUpTestSuite() { kernel_test::start(); }
};

TEST_P(EventFlagWait, ResultAndRemainingBits) {
    static FlagWaitCase c;
    static uint32_t result, left;
    // Copied to a static so that the task's lambda, which captures nothing, can read it.
    c = GetParam();
    kernel_test::run_in_task([] {
        ZelkEventFlag* flag = zelk_event_flag_alloc();
        zelk_event_flag_set(flag, c.present);
        result = zelk_event_flag_wait(flag, c.wanted, c.options, c.timeout);
        left = zelk_event_flag_get(flag);
        zelk_event_flag_free(flag);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(left, c.left);
}

// In the first row 0x3 is set and 0x1 wanted: the wait returns all of 0x3 and clears just the
// wanted bit, leaving 0x2. With no-clear 0x3 stays. A wait for all of 0x3 with only 0x1 set fails
// and clears nothing. The last row does the same as the first with bit 23: 0xFFFFFF without
// 0x800000 is 0x7FFFFF.
INSTANTIATE_TEST_SUITE_P(Table, EventFlagWait,
                         ::testing::Values(FlagWaitCase{0x3, 0x1, ZelkFlagWaitAny, 0, 0x3, 0x2},
                                           FlagWaitCase{0x3, 0x1, ZelkFlagWaitAny | ZelkFlagNoClear, 0, 0x3, 0x3},
                                           FlagWaitCase{0x1, 0x3, ZelkFlagWaitAll, 0, ZelkFlagErrorResource, 0x1},
                                           FlagWaitCase{0x1, 0x3, ZelkFlagWaitAll, 5, ZelkFlagErrorTimeout, 0x1},
                                           FlagWaitCase{0x3, 0x3, ZelkFlagWaitAll, 0, 0x3, 0x0},
                                           FlagWaitCase{0xFFFFFF, 0x800000, ZelkFlagWaitAny, 0, 0xFFFFFF, 0x7FFFFF}));

TEST_F(Primitives, EventFlagSetFromInterruptLandsLater) {
    static ZelkEventFlag* flag;
    static uint32_t isr_result, woke_with;
    kernel_test::run_in_task([] { flag = zelk_event_flag_alloc(); });
    run_in_interrupt([] { isr_result = zelk_event_flag_set(flag, 0x10); });
    kernel_test::run_in_task([] {
        // The bit may not be set yet when the interrupt has ended, hence a wait with a limit and
        // not a plain read.
        woke_with = zelk_event_flag_wait(flag, 0x10, ZelkFlagWaitAny, 100);
        zelk_event_flag_free(flag);
    });
    EXPECT_EQ(isr_result, 0x10u);  // the set itself is deferred
    EXPECT_EQ(woke_with, 0x10u);
}

// All 8 bytes fit with none lost to bookkeeping. The ninth is refused at once, and sent counts
// tell so: 8, then 0.
TEST_F(Primitives, StreamBufferHoldsExactlyItsSize) {
    static size_t first, second, space, read;
    kernel_test::run_in_task([] {
        ZelkStreamBuffer* b = zelk_stream_buffer_alloc(8, 1);
        const char data[9] = "abcdefgh";
        first = zelk_stream_buffer_send(b, data, 8, 0);
        second = zelk_stream_buffer_send(b, "x", 1, 0);
        space = zelk_stream_buffer_spaces_available(b);
        char out[9] = {};
        // Asks for 9 bytes and gets the 8 there are; a short read is no error.
        read = zelk_stream_buffer_receive(b, out, sizeof(out), 0);
        zelk_stream_buffer_free(b);
    });
    EXPECT_EQ(first, 8u);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(space, 0u);
    EXPECT_EQ(read, 8u);
}

// The reader has the higher priority, so it starts and blocks before the first send. Two bytes
// stay below the trigger of 4; two more, 20 ticks later, reach it and wake the reader with 4
// bytes, though it asked for 16.
TEST_F(Primitives, StreamBufferReceiverWakesAtTheTriggerLevel) {
    static uint32_t woke_after;
    static size_t got;
    static ZelkStreamBuffer* b;
    kernel_test::run_in_task(
        [] {
            b = zelk_stream_buffer_alloc(16, 4);
            kernel_test::spawn(
                [] {
                    char out[16];
                    uint32_t start = zelk_get_tick();
                    got = zelk_stream_buffer_receive(b, out, sizeof(out), 1000);
                    woke_after = zelk_get_tick() - start;
                },
                20, "reader");
            zelk_stream_buffer_send(b, "ab", 2, 0);  // below the trigger: reader keeps waiting
            zelk_delay_tick(20);
            zelk_stream_buffer_send(b, "cd", 2, 0);
            // Lets the reader store its results before this task ends and they are checked.
            zelk_delay_tick(5);
        },
        10);
    EXPECT_EQ(got, 4u);
    EXPECT_GE(woke_after, 20u);
    // Far below the limit of 1000 ticks, so it was the data that woke the reader and not the
    // timeout.
    EXPECT_LT(woke_after, 100u);
}

}  // namespace
