// Event loop: level and edge delivery from kernel objects, round-robin
// service, stop and run again, custom events, pended callbacks, the tick,
// unsubscribing from a callback, the thread's exit signal and event flags set
// from an interrupt. Loop code runs inside kernel tasks; results are read by
// the test thread once the task has finished.
#include "event_loop_trail.h"
#include "kernel_test_support.h"

#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/stream_buffer.h>
#include <zelk/core/thread.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <semaphore.h>

namespace {

using event_loop_test::Trail;

// Callbacks append to it from kernel tasks and SetUp empties it. Tests compare the whole list, so
// an extra, missing or misplaced call shows up as a difference.
Trail trail;

// A device-model thread that raises interrupt lines when a task asks: tasks
// themselves never create host threads.
class IrqRaiser {
public:
    void start() {
        // The semaphore must exist before the thread starts, since waiting on it is the first
        // thing the thread's loop does.
        sem_init(&request_, 0, 0);
        thread_ = std::thread([this] {
            kern_host_thread_realtime();
            for(;;) {
                // sem_wait can return early when a signal interrupts it; only a zero result means
                // that a request was taken.
                while(sem_wait(&request_) != 0) {
                }
                uint32_t line = line_.load();
                if(line == 0) return;
                kern_irq_raise(line);
            }
        });
    }
    // The join comes before the destroy because the thread may still be waiting on the semaphore
    // until it has seen the 0.
    void stop() {
        raise(0);
        thread_.join();
        sem_destroy(&request_);
    }
    // Any context; the line is raised shortly after, from the model thread.
    void raise(uint32_t line) {
        // The line is stored before the post, so the woken thread reads the new value. There is
        // just one slot: a second raise before the thread has read the first replaces it, so
        // callers leave time between raises.
        line_ = line;
        sem_post(&request_);
    }

private:
    std::thread thread_;
    sem_t request_;
    std::atomic<uint32_t> line_{0};
};
IrqRaiser irq_raiser;

// The parameterised fixtures below derive from this one, and GoogleTest runs the suite functions
// once for each suite. The raiser is therefore started and stopped several times in one process,
// and kernel_test::start is called again each time.
class EventLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kernel_test::start();
        irq_raiser.start();
    }
    static void TearDownTestSuite() { irq_raiser.stop(); }
    void SetUp() override { trail.clear(); }
};

// A loop that no event reaches still ends: the tick stops it and says so.
constexpr uint32_t kBackstopTicks = 1000;
// The entry it leaves makes the exact comparisons of the trail fail, so a loop ended by the
// backstop is not mistaken for one that ended by itself.
void backstop(void* context) {
    trail.add("backstop");
    zelk_event_loop_stop(static_cast<ZelkEventLoop*>(context));
}
void arm_backstop(ZelkEventLoop* loop) { zelk_event_loop_tick_set(loop, kBackstopTicks, backstop, loop); }

// ---------------------------------------------------------------------------
// Level versus edge delivery

enum ObjectKind { Queue, Stream, Semaphore, Flag };
// What the callback does to the object at each call. TakeOne works an In condition off, PutOne
// works an Out condition off, and Nothing leaves the object as it is, to show that an edge
// subscription does not call again for unread items.
enum CallbackAction { Nothing, TakeOne, PutOne };

struct DeliveryCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    ObjectKind kind;
    // Kept as a plain integer so that direction and flags can be joined with |; subscribe() casts
    // it back to the enum.
    uint32_t event;
    int before;  // items present before subscribing
    int during;  // items added one at a time while the loop runs
    CallbackAction action;
    int expected_calls;
    int expected_left;
};

// A handle with the tag that says what it points to. The helpers below cast by `kind`, so the two
// must match. Copies share the same kernel object, and free_object must be called on one of them
// only.
struct Object {
    ObjectKind kind;
    void* handle;
};

// Each object starts empty, so after `before` calls of put_one the count from items_in equals
// `before`. The sizes limit the cases: the queue holds four messages and the semaphore counts to
// four.
Object make_object(ObjectKind kind) {
    switch(kind) {
    case Queue: return {kind, zelk_message_queue_alloc(4, 1)};
    case Stream: return {kind, zelk_stream_buffer_alloc(16, 1)};
    case Semaphore: return {kind, zelk_semaphore_alloc(4, 0)};
    case Flag: return {kind, zelk_event_flag_alloc()};
    }
    return {kind, nullptr};
}

// Used during setup, by the producer task and from inside callbacks. The waits are zero, so a full
// object cannot block the loop that is meant to serve it.
void put_one(const Object& o) {
    uint8_t byte = 0x5A;
    switch(o.kind) {
    case Queue: zelk_message_queue_put(static_cast<ZelkMessageQueue*>(o.handle), &byte, 0); break;
    case Stream: zelk_stream_buffer_send(static_cast<ZelkStreamBuffer*>(o.handle), &byte, 1, 0); break;
    case Semaphore: zelk_semaphore_release(static_cast<ZelkSemaphore*>(o.handle)); break;
    case Flag: {
        auto* flag = static_cast<ZelkEventFlag*>(o.handle);
        uint32_t bits = zelk_event_flag_get(flag);
        // Adding 1 carries through the low run of set bits: for 0b011 the sum is 0b100, and
        // masking out the old bits leaves 0b100. From 0 it gives bit 0. Each put therefore raises
        // the number of set bits by one.
        zelk_event_flag_set(flag, (bits + 1) & ~bits);  // lowest clear bit
        break;
    }
    }
}

void take_one(const Object& o) {
    uint8_t byte;
    switch(o.kind) {
    case Queue: zelk_message_queue_get(static_cast<ZelkMessageQueue*>(o.handle), &byte, 0); break;
    case Stream: zelk_stream_buffer_receive(static_cast<ZelkStreamBuffer*>(o.handle), &byte, 1, 0); break;
    case Semaphore: zelk_semaphore_acquire(static_cast<ZelkSemaphore*>(o.handle), 0); break;
    case Flag: {
        auto* flag = static_cast<ZelkEventFlag*>(o.handle);
        uint32_t bits = zelk_event_flag_get(flag);
        // The two's complement of the bits shares only the lowest set bit with them: 0b110 gives
        // 0b010. With no bit set the mask is 0 and nothing is cleared.
        zelk_event_flag_clear(flag, bits & (~bits + 1));  // lowest set bit
        break;
    }
    }
}

// Gives one measure for all four kinds: messages, bytes (an item is one byte), the semaphore's
// count, or the number of set flag bits.
int items_in(const Object& o) {
    switch(o.kind) {
    case Queue: return (int)zelk_message_queue_get_count(static_cast<ZelkMessageQueue*>(o.handle));
    case Stream: return (int)zelk_stream_buffer_bytes_available(static_cast<ZelkStreamBuffer*>(o.handle));
    case Semaphore: return (int)zelk_semaphore_get_count(static_cast<ZelkSemaphore*>(o.handle));
    case Flag: return __builtin_popcount(zelk_event_flag_get(static_cast<ZelkEventFlag*>(o.handle)));
    }
    return -1;
}

void subscribe(ZelkEventLoop* loop, const Object& o, uint32_t event, ZelkEventLoopEventCallback callback,
               void* context) {
    auto e = static_cast<ZelkEventLoopEvent>(event);
    switch(o.kind) {
    case Queue:
        zelk_event_loop_subscribe_message_queue(loop, static_cast<ZelkMessageQueue*>(o.handle), e, callback, context);
        break;
    case Stream:
        zelk_event_loop_subscribe_stream_buffer(loop, static_cast<ZelkStreamBuffer*>(o.handle), e, callback, context);
        break;
    case Semaphore:
        zelk_event_loop_subscribe_semaphore(loop, static_cast<ZelkSemaphore*>(o.handle), e, callback, context);
        break;
    case Flag:
        zelk_event_loop_subscribe_event_flag(loop, static_cast<ZelkEventFlag*>(o.handle), e, callback, context);
        break;
    }
}

// Call it only after the loop has let go of the object; freeing one that is still subscribed
// halts.
void free_object(const Object& o) {
    switch(o.kind) {
    case Queue: zelk_message_queue_free(static_cast<ZelkMessageQueue*>(o.handle)); break;
    case Stream: zelk_stream_buffer_free(static_cast<ZelkStreamBuffer*>(o.handle)); break;
    case Semaphore: zelk_semaphore_free(static_cast<ZelkSemaphore*>(o.handle)); break;
    case Flag: zelk_event_flag_free(static_cast<ZelkEventFlag*>(o.handle)); break;
    }
}

// Adds `count` items, one every few ticks, from a task above the loop's
// priority, then stops the loop.
struct Producer {
    ZelkEventLoop* loop;
    Object object;
    // May be 0: the task then touches no object and serves only as a delayed stop.
    int count;
};
// Global because the task's lambda captures nothing. Fill it in before start_producer and leave it
// alone until the loop has stopped.
Producer producer;

void start_producer() {
    kernel_test::spawn(
        [] {
            for(int i = 0; i < producer.count; ++i) {
                put_one(producer.object);
                // Items are spaced out so that the loop, which has the lower priority, can serve
                // each one before the next arrives. Without the pause several puts could merge
                // into one call and the edge cases would count too few.
                kern_task_delay(3);
            }
            // Leaves time for the last item, and for calls that should not come, before the stop.
            // With three items the stop follows after about 3 * 3 + 20 = 29 ticks.
            kern_task_delay(20);
            zelk_event_loop_stop(producer.loop);
        },
        20, "producer");
}

// Filled in by the loop's task and read by the test thread after run_in_task has returned, so it
// needs no lock.
struct DeliveryOutcome {
    int calls;
    int left;
    bool still_subscribed;
};
const DeliveryCase* s_case;
DeliveryOutcome s_outcome;

class EventLoopDelivery : public EventLoop, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(EventLoopDelivery, CallsMatchTheSubscriptionKind) {
    // The lambdas below capture nothing, so the case is handed over through a global pointer. The
    // parameter outlives the test body, which keeps the pointer valid.
    s_case = &GetParam();
    s_outcome = {};
    kernel_test::run_in_task([] {
        ZelkEventLoop* loop = zelk_event_loop_alloc();
        Object object = make_object(s_case->kind);
        // The items go in before the subscription exists. A level subscription must find them by
        // looking at the object, while an edge subscription must not report them.
        for(int i = 0; i < s_case->before; ++i) put_one(object);
        // The callback is given only the bare handle, but put_one and take_one need the kind too,
        // so a copy is kept where the callback can reach it.
        static Object s_object;
        s_object = object;
        subscribe(
            loop, object, s_case->event,
            [](void*, void*) {
                s_outcome.calls++;
                if(s_case->action == TakeOne) take_one(s_object);
                if(s_case->action == PutOne) put_one(s_object);
            },
            nullptr);
        producer = {loop, object, s_case->during};
        start_producer();
        zelk_event_loop_run(loop);
        s_outcome.left = items_in(object);
        s_outcome.still_subscribed = zelk_event_loop_is_subscribed(loop, object.handle);
        // A Once subscription is gone after its call, and unsubscribing what is not subscribed
        // halts, hence the question first.
        if(s_outcome.still_subscribed) zelk_event_loop_unsubscribe(loop, object.handle);
        free_object(object);
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(s_outcome.calls, GetParam().expected_calls);
    EXPECT_EQ(s_outcome.left, GetParam().expected_left);
    // Only the Once flag ends a subscription by itself; stopping the loop leaves the others in
    // place. This relies on each Once case in the table being called at least once.
    EXPECT_EQ(s_outcome.still_subscribed, !(GetParam().event & ZelkEventLoopEventFlagOnce));
}

// Short names for the table, typed as integers so that joining them with | needs no cast.
constexpr uint32_t In = ZelkEventLoopEventIn;
constexpr uint32_t Out = ZelkEventLoopEventOut;
constexpr uint32_t Edge = ZelkEventLoopEventFlagEdge;
constexpr uint32_t Once = ZelkEventLoopEventFlagOnce;

// Columns after the name: kind, event, items before, items during, action, expected calls,
// expected items left. For the Out case the queue starts with one of four; the callback is called
// at 1, 2 and 3, adds one each time, and stops being called at 4: three calls, four left. For
// OnceQueue one of three items is taken, so two are left.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventLoopDelivery,
    ::testing::Values(
        // A level subscription on a non-empty object is served without a new put, once per item taken.
        DeliveryCase{"LevelQueueHoldingThreeIsCalledThreeTimes", Queue, In, 3, 0, TakeOne, 3, 0},
        DeliveryCase{"LevelSemaphoreWithCountTwoIsCalledTwice", Semaphore, In, 2, 0, TakeOne, 2, 0},
        DeliveryCase{"LevelEventFlagWithTwoBitsIsCalledTwice", Flag, In, 2, 0, TakeOne, 2, 0},
        DeliveryCase{"LevelStreamBufferIsCalledPerSend", Stream, In, 0, 3, TakeOne, 3, 0},
        // Writable: called while space is left, until the callback filled the queue of four.
        DeliveryCase{"LevelOutQueueIsCalledUntilFull", Queue, Out, 1, 0, PutOne, 3, 4},
        // An edge subscription ignores what was there before and what it leaves unread.
        DeliveryCase{"EdgeQueueIgnoresItemsPresentAtSubscribe", Queue, In | Edge, 3, 0, TakeOne, 0, 3},
        DeliveryCase{"EdgeStreamBufferIsCalledOncePerSend", Stream, In | Edge, 0, 3, Nothing, 3, 3},
        DeliveryCase{"EdgeSemaphoreIsCalledOncePerRelease", Semaphore, In | Edge, 0, 2, Nothing, 2, 2},
        // Once: removed before its first call.
        DeliveryCase{"OnceQueueIsCalledOnlyOnce", Queue, In | Once, 3, 0, TakeOne, 1, 2},
        DeliveryCase{"OnceEdgeStreamIsCalledOnlyOnce", Stream, In | Edge | Once, 0, 3, Nothing, 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Round-robin service of level subscriptions

TEST_F(EventLoop, LevelSubscriptionsAreServedOnePerPassInArrivalOrder) {
    // Queue `a` holds three messages and `b` two. Each pass serves a subscription once, and one
    // that is still ready goes behind the other: A, B, A, B, then A alone. Draining `a` first
    // would give A, A, A, B, B.
    kernel_test::run_in_task([] {
        ZelkEventLoop* loop = zelk_event_loop_alloc();
        static ZelkMessageQueue* a;
        static ZelkMessageQueue* b;
        a = zelk_message_queue_alloc(4, 1);
        b = zelk_message_queue_alloc(4, 1);
        uint8_t byte = 0;
        for(int i = 0; i < 3; ++i) zelk_message_queue_put(a, &byte, 0);
        for(int i = 0; i < 2; ++i) zelk_message_queue_put(b, &byte, 0);
        auto take = [](void* object, void* context) {
            uint8_t byte;
            zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), &byte, 0);
            trail.add(static_cast<const char*>(context));
        };
        // The order of these two calls decides who is served first. The context carries the label,
        // so both queues can share one callback.
        zelk_event_loop_subscribe_message_queue(loop, a, ZelkEventLoopEventIn, take, (void*)"A");
        zelk_event_loop_subscribe_message_queue(loop, b, ZelkEventLoopEventIn, take, (void*)"B");
        // A count of 0 makes the producer stop the loop after 20 ticks; the null handle is never
        // used.
        producer = {loop, {Queue, nullptr}, 0};
        start_producer();
        zelk_event_loop_run(loop);
        zelk_event_loop_unsubscribe(loop, a);
        zelk_event_loop_unsubscribe(loop, b);
        zelk_message_queue_free(a);
        zelk_message_queue_free(b);
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"A", "B", "A", "B", "A"}));
}

// ---------------------------------------------------------------------------
// Stop, and running again

struct RerunState {
    ZelkMessageQueue* queue;
    ZelkEventLoopTimer* timer;
};
RerunState rerun;

// Everything is posted before the first run, the stop included. The first run must return without
// calling anything and without losing anything, and the second must then serve it all in the fixed
// order of a pass: subscriptions, pended callbacks, custom events, timers.
TEST_F(EventLoop, StopEndsThePassAndARunAgainServesWhatWasPosted) {
    // Starts at -1 so that a task that never gets as far as the first run cannot pass for one that
    // recorded nothing.
    static int first_run_entries = -1;
    kernel_test::run_in_task([] {
        ZelkEventLoop* loop = zelk_event_loop_alloc();
        arm_backstop(loop);
        rerun.queue = zelk_message_queue_alloc(2, 1);
        uint8_t byte = 1;
        zelk_message_queue_put(rerun.queue, &byte, 0);
        zelk_event_loop_subscribe_message_queue(
            loop, rerun.queue, ZelkEventLoopEventIn,
            [](void* object, void*) {
                uint8_t byte;
                zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), &byte, 0);
                trail.add("queue");
            },
            nullptr);
        zelk_event_loop_pend_callback(
            loop, [](void*) { trail.add("pending"); }, nullptr);
        zelk_event_loop_set_custom_event_callback(
            loop, [](uint32_t events, void*) { trail.addf("custom 0x%x", events); }, nullptr);
        zelk_event_loop_set_custom_event(loop, 0x2);
        // The timer fires at the end of the first pass that applies its start,
        // after the other work of that pass, and stops the loop.
        rerun.timer = zelk_event_loop_timer_alloc(
            loop,
            [](void* context) {
                trail.add("timer");
                zelk_event_loop_stop(static_cast<ZelkEventLoop*>(context));
            },
            ZelkEventLoopTimerTypeOnce, loop);
        zelk_event_loop_timer_start(rerun.timer, 0);

        zelk_event_loop_stop(loop);
        zelk_event_loop_run(loop);  // sees Stop with everything else: runs nothing
        first_run_entries = trail.size();
        // Nothing asks for a stop before this run; the timer callback does so once the other
        // entries have been made.
        zelk_event_loop_run(loop);

        zelk_event_loop_timer_free(rerun.timer);
        zelk_event_loop_unsubscribe(loop, rerun.queue);
        zelk_message_queue_free(rerun.queue);
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(first_run_entries, 0);
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"queue", "pending", "custom 0x2", "timer"}));
}

// ---------------------------------------------------------------------------
// Custom events

enum CustomSource { FromTask, FromInterrupt };
struct CustomCase {
    const char* name;
    CustomSource source;
};
class EventLoopCustom : public EventLoop, public ::testing::WithParamInterface<CustomCase> {};

// Must not be 0, which ends the raiser thread, and differs from the line of the event flag test.
constexpr uint32_t kCustomIrq = 60;
ZelkEventLoop* s_custom_loop;
// Carries the bits from the task that asks to the interrupt handler, which runs in another
// context, hence atomic.
std::atomic<uint32_t> s_irq_bits;

// From a task the bits are posted on return. By way of the interrupt the call returns earlier: the
// raiser thread still has to raise the line and the handler to run. A caller must wait before it
// calls again, or the first bits are overwritten in s_irq_bits.
void set_custom_from(CustomSource source, uint32_t bits) {
    if(source == FromTask) {
        zelk_event_loop_set_custom_event(s_custom_loop, bits);
        return;
    }
    s_irq_bits = bits;
    irq_raiser.raise(kCustomIrq);
}

// Bits 0x1 arrive at about tick 0 and 0x100 at tick 5, both while no callback is installed. The
// timer installs one at tick 30, and a single call must bring both: 0x1 | 0x100 = 0x101.
TEST_P(EventLoopCustom, BitsSetBeforeTheCallbackArriveMergedOnceItIsInstalled) {
    static CustomSource source;
    source = GetParam().source;
    kern_irq_set_handler(
        kCustomIrq, [](void*) { zelk_event_loop_set_custom_event(s_custom_loop, s_irq_bits); }, nullptr);
    kernel_test::run_in_task([] {
        ZelkEventLoop* loop = zelk_event_loop_alloc();
        // Set before the setter task is spawned, because that task and the interrupt handler find
        // the loop through it.
        s_custom_loop = loop;
        arm_backstop(loop);
        kernel_test::spawn(
            [] {
                set_custom_from(source, 0x1);
                kern_task_delay(5);  // the loop runs a pass with the bits and no callback
                set_custom_from(source, 0x100);
                kern_task_delay(5);
                trail.add("installing");
            },
            20, "setter");
        static ZelkEventLoopTimer* install;
        install = zelk_event_loop_timer_alloc(
            loop,
            [](void* context) {
                // The installation is done in a timer callback, so it runs in the loop's own task
                // while the loop is running.
                zelk_event_loop_set_custom_event_callback(
                    static_cast<ZelkEventLoop*>(context),
                    [](uint32_t events, void* context) {
                        trail.addf("custom 0x%x", events);
                        zelk_event_loop_stop(static_cast<ZelkEventLoop*>(context));
                    },
                    context);
            },
            ZelkEventLoopTimerTypeOnce, loop);
        // 30 ticks leave a wide margin after the setter, which needs about 10; the entry
        // "installing" in the trail confirms the order.
        zelk_event_loop_timer_start(install, 30);
        zelk_event_loop_run(loop);
        zelk_event_loop_timer_free(install);
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"installing", "custom 0x101"}));
}

INSTANTIATE_TEST_SUITE_P(Sources, EventLoopCustom,
                         ::testing::Values(CustomCase{"FromTask", FromTask},
                                           CustomCase{"FromInterrupt", FromInterrupt}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Pended callbacks

TEST_F(EventLoop, PendedCallbacksRunOldestFirstAndThoseTheyPendRunInTheSamePass) {
    // `first` pends a further callback while the list is being worked off. It joins the end, so
    // `second` still comes before it, and the pass goes on until the list is empty, before timers
    // are served.
    kernel_test::run_in_task([] {
        static ZelkEventLoop* loop;
        loop = zelk_event_loop_alloc();
        arm_backstop(loop);
        // A zero-interval timer fires at the end of the first pass: anything
        // after it in the trail ran in a later pass.
        ZelkEventLoopTimer* marker = zelk_event_loop_timer_alloc(
            loop,
            [](void*) {
                trail.add("end of pass");
                // The stop is pended and not called directly. A callback wrongly put off to a
                // later pass would be queued ahead of it and still run, showing up after "end of
                // pass" in the trail.
                zelk_event_loop_pend_callback(
                    loop, [](void*) { zelk_event_loop_stop(loop); }, nullptr);
            },
            ZelkEventLoopTimerTypeOnce, nullptr);
        zelk_event_loop_timer_start(marker, 0);
        zelk_event_loop_pend_callback(
            loop,
            [](void*) {
                trail.add("first");
                zelk_event_loop_pend_callback(
                    loop, [](void*) { trail.add("pended by first"); }, nullptr);
            },
            nullptr);
        zelk_event_loop_pend_callback(
            loop, [](void*) { trail.add("second"); }, nullptr);
        zelk_event_loop_run(loop);
        zelk_event_loop_timer_free(marker);
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"first", "second", "pended by first", "end of pass"}));
}

// ---------------------------------------------------------------------------
// The tick

TEST_F(EventLoop, ALateTickCatchesUpOnePerPass) {
    // Read in the loop's task just before the tick is set; the absolute due times below are
    // counted from it.
    static uint32_t started;
    kernel_test::run_in_task([] {
        static ZelkEventLoop* loop;
        loop = zelk_event_loop_alloc();
        started = zelk_get_tick();
        zelk_event_loop_tick_set(
            loop, 10,
            [](void*) {
                static int calls;
                trail.add("tick");
                // Runs after the trail entry, so entry 0 carries the time at which the first tick
                // began, not the time at which it let go of the loop.
                if(++calls == 1) zelk_delay_tick(35);  // holds the loop up past three more periods
                if(calls == 6) {
                    // The counter is static and outlives the test, so it is reset in case the test
                    // is repeated in the same process.
                    calls = 0;
                    zelk_event_loop_stop(loop);
                }
            },
            nullptr);
        zelk_event_loop_run(loop);
        zelk_event_loop_free(loop);
    });
    // Has to be an ASSERT: the checks below index six entries.
    ASSERT_EQ(trail.size(), 6);
    // The first tick is due 10 ticks after the start and holds the loop until
    // about 45; ticks 2 to 4 (due at 20, 30, 40) then come at once, one per
    // pass; tick 5 keeps the original phase (due at 50), so does tick 6.
    uint32_t first = trail.tick_at(0) - started;
    EXPECT_GE(first, 10u);
    EXPECT_LE(first, 13u);
    for(int i = 1; i <= 3; ++i) {
        // The late ticks are measured from the start of the first call, which lasts 35 ticks, so
        // none can come sooner; five more ticks allow for scheduling.
        EXPECT_LE(trail.tick_at(i) - trail.tick_at(0), 40u) << "tick " << i + 1;
        EXPECT_GE(trail.tick_at(i) - trail.tick_at(0), 35u) << "tick " << i + 1;
    }
    // Measured from the start and not from the tick before. Had the delay moved the phase, the
    // next tick would come ten after the catch-up, at about 55, and miss the limit of 53.
    EXPECT_GE(trail.tick_at(4) - started, 50u);
    EXPECT_LE(trail.tick_at(4) - started, 53u);
    EXPECT_GE(trail.tick_at(5) - started, 60u);
    EXPECT_LE(trail.tick_at(5) - started, 63u);
}

// ---------------------------------------------------------------------------
// Unsubscribing from the subscription's own callback

enum UnsubscribeWay { UnsubscribeOnly, UnsubscribeAndFreeObject };
struct UnsubscribeCase {
    const char* name;
    UnsubscribeWay way;
};
class EventLoopUnsubscribe : public EventLoop, public ::testing::WithParamInterface<UnsubscribeCase> {};

// A subscription is removed by the very callback it is calling, and in the second case the queue
// itself is freed there too. The loop must touch neither after the callback returns.
TEST_P(EventLoopUnsubscribe, FromItsOwnCallbackIsSafeAndEndsDelivery) {
    static UnsubscribeWay way;
    // Both results start with values that the checks refuse, so a task that ends early cannot
    // pass.
    static bool subscribed_after = true;
    static int left = -1;
    way = GetParam().way;
    kernel_test::run_in_task([] {
        static ZelkEventLoop* loop;
        static ZelkMessageQueue* queue;
        loop = zelk_event_loop_alloc();
        queue = zelk_message_queue_alloc(4, 1);
        uint8_t byte = 0;
        for(int i = 0; i < 3; ++i) zelk_message_queue_put(queue, &byte, 0);
        // Level: the queue stays readable, so only the unsubscribe ends the calls.
        zelk_event_loop_subscribe_message_queue(
            loop, queue, ZelkEventLoopEventIn,
            [](void* object, void*) {
                trail.add("called");
                // Comes before the free below, since a queue that is still subscribed refuses to
                // go.
                zelk_event_loop_unsubscribe(loop, object);
                if(way == UnsubscribeAndFreeObject) {
                    zelk_message_queue_free(queue);
                    // Tells the code after the run that the queue is gone, so that it is neither
                    // counted nor freed a second time.
                    queue = nullptr;
                }
            },
            nullptr);
        // Nothing in the callback stops the loop, so the producer does, after 20 ticks in which
        // further calls would have been recorded.
        producer = {loop, {Queue, nullptr}, 0};
        start_producer();
        zelk_event_loop_run(loop);
        subscribed_after = zelk_event_loop_is_subscribed(loop, queue);
        if(queue) {
            left = (int)zelk_message_queue_get_count(queue);
            zelk_message_queue_free(queue);  // halts if the loop still held its link
        } else {
            // There is no queue left to count, so the expected number is filled in; in this case
            // the trail carries the proof.
            left = 3;
        }
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"called"}));
    EXPECT_FALSE(subscribed_after);
    EXPECT_EQ(left, 3);
}

INSTANTIATE_TEST_SUITE_P(Ways, EventLoopUnsubscribe,
                         ::testing::Values(UnsubscribeCase{"UnsubscribeOnly", UnsubscribeOnly},
                                           UnsubscribeCase{"UnsubscribeAndFreeTheObject", UnsubscribeAndFreeObject}),
                         [](const auto& info) { return std::string(info.param.name); });

// The semaphore is at 0, so its In condition does not hold and the subscription is idle. Such a
// subscription is dropped by the free, whereas one that is waiting to be served makes the free
// halt, as event_loop_free_with_waiting_subscription checks.
TEST_F(EventLoop, FreeReleasesSubscriptionsLeftInTheIndexSoTheirObjectsCanBeFreed) {
    static bool freed = false;
    kernel_test::run_in_task([] {
        ZelkEventLoop* loop = zelk_event_loop_alloc();
        ZelkSemaphore* sem = zelk_semaphore_alloc(1, 0);
        zelk_event_loop_subscribe_semaphore(
            loop, sem, ZelkEventLoopEventIn, [](void*, void*) {}, nullptr);
        zelk_event_loop_free(loop);
        zelk_semaphore_release(sem);  // a notification now reaches no loop
        zelk_semaphore_free(sem);
        // Reached only if neither free has halted.
        freed = true;
    });
    EXPECT_TRUE(freed);
}

// ---------------------------------------------------------------------------
// Free with wake bits still posted

std::string s_log_text;
// The data comes with a length and is appended by it, not as a terminated string. The scope is
// opened first because the append may allocate, and the string is also used outside kernel tasks.
void capture_log(const uint8_t* data, size_t size, void*) {
    KernHostHeapScope host;
    s_log_text.append(reinterpret_cast<const char*>(data), size);
}

TEST_F(EventLoop, FreeReportsWakeBitsThatWereNeverProcessed) {
    static bool log_ready = false;
    // The log is set up once per process, even if the test is repeated.
    if(!log_ready) {
        kernel_test::run_in_task([] { zelk_log_init(); });
        log_ready = true;
    }
    s_log_text.clear();
    kernel_test::run_in_task([] {
        zelk_log_add_handler({capture_log, nullptr});
        // The level is lowered so that the report gets through to the handler; level and handler
        // are both put back at the end because other tests share the log.
        zelk_log_set_level(ZelkLogLevelDebug);
        ZelkEventLoop* loop = zelk_event_loop_alloc();
        // Two requests are posted and the loop is never run, so both are still pending at the
        // free. They show up as the two bits set in 0x12.
        zelk_event_loop_set_custom_event(loop, 0x1);
        zelk_event_loop_stop(loop);
        zelk_event_loop_free(loop);
        // A new loop on the same task starts clean.
        ZelkEventLoop* again = zelk_event_loop_alloc();
        zelk_event_loop_free(again);
        zelk_log_set_level(ZelkLogLevelInfo);
        zelk_log_remove_handler({capture_log, nullptr});
    });
    EXPECT_NE(s_log_text.find("Some events were not processed: 0x12"), std::string::npos) << s_log_text;
    // The search starts four characters after the position of "0x12", just past the first report.
    // A second hit would mean that the new loop had inherited the old loop's bits.
    EXPECT_EQ(s_log_text.find("Some events were not processed", s_log_text.find("0x12") + 4), std::string::npos)
        << s_log_text;
}

// ---------------------------------------------------------------------------
// The thread's exit signal

TEST_F(EventLoop, TheLoopsSignalCallbackStopsItOnExitOnly) {
    // Lets the two tasks wait for each other: 1 means that the loop exists and is about to run, 2
    // that it has been stopped and freed.
    static std::atomic<int> stage{0};
    static bool about_to_exit_handled = true;
    static bool exit_handled = false;
    static bool removed_on_free = false;
    static ZelkThread* thread;
    kernel_test::run_in_task([] {
        thread = zelk_thread_alloc_ex(
            "loop owner", 2048,
            [](void*) -> int32_t {
                ZelkEventLoop* loop = zelk_event_loop_alloc();
                arm_backstop(loop);
                stage = 1;
                zelk_event_loop_run(loop);
                zelk_event_loop_free(loop);
                removed_on_free = zelk_thread_get_signal_callback(zelk_thread_get_current()) == nullptr;
                stage = 2;
                for(;;) kern_task_delay(1000);  // kept alive: no scrubber runs in this test
                return 0;
            },
            nullptr);
        zelk_thread_start(thread);
        while(stage != 1) kern_task_delay(1);
        about_to_exit_handled = zelk_thread_signal(thread, ZelkSignalAboutToExit, nullptr);
        // Gives the loop a few ticks in which to act on the first signal before the real exit
        // signal follows.
        kern_task_delay(5);
        exit_handled = zelk_thread_signal(thread, ZelkSignalExit, nullptr);
        while(stage != 2) kern_task_delay(1);
        // The thread function never returns, so the thread is suspended rather than joined;
        // otherwise it would go on waking up during later tests.
        zelk_thread_suspend(zelk_thread_get_id(thread));
    });
    EXPECT_FALSE(about_to_exit_handled);
    EXPECT_TRUE(exit_handled);
    EXPECT_TRUE(removed_on_free);
    // Shows that the signal ended the run and not the tick after 1000 ticks.
    EXPECT_EQ(trail.count_of("backstop"), 0);
}

// A thread may have its own signal callback before it allocates a loop. The loop must then neither
// replace it when it is allocated nor remove it when it is freed.
TEST_F(EventLoop, ASignalCallbackInstalledBeforeTheLoopIsKept) {
    static std::atomic<int> stage{0};
    static bool kept = false;
    static ZelkThread* thread;
    kernel_test::run_in_task([] {
        thread = zelk_thread_alloc_ex(
            "own signals", 2048,
            [](void*) -> int32_t {
                auto own = [](uint32_t, void*, void*) { return true; };
                zelk_thread_set_signal_callback(zelk_thread_get_current(), own, nullptr);
                ZelkEventLoop* loop = zelk_event_loop_alloc();
                // The lambda is cast to the function pointer type so that the stored callback can
                // be compared with it.
                kept = zelk_thread_get_signal_callback(zelk_thread_get_current()) ==
                       static_cast<ZelkThreadSignalCallback>(own);
                zelk_event_loop_free(loop);
                // The second look is joined to the first, so a callback lost at the allocation
                // still fails the test even if the free were to bring it back.
                kept = kept && zelk_thread_get_signal_callback(zelk_thread_get_current()) ==
                                   static_cast<ZelkThreadSignalCallback>(own);
                stage = 1;
                for(;;) kern_task_delay(1000);
                return 0;
            },
            nullptr);
        zelk_thread_start(thread);
        while(stage != 1) kern_task_delay(1);
        zelk_thread_suspend(zelk_thread_get_id(thread));
    });
    EXPECT_TRUE(kept);
}

// ---------------------------------------------------------------------------
// Event flags set from an interrupt

constexpr uint32_t kFlagIrq = 61;
// The interrupt handler captures nothing and finds the flag here, so it must be allocated before
// the line is raised.
ZelkEventFlag* s_irq_flag;

// The path under test runs from the raiser thread through the interrupt handler and the kernel's
// timer task to the subscription, which must wake a sleeping loop.
TEST_F(EventLoop, LevelSubscriberHearsOfEventFlagBitsSetFromAnInterrupt) {
    static uint32_t seen_bits = 0;
    static uint32_t raised_at = 0;
    kern_irq_set_handler(
        kFlagIrq, [](void*) { zelk_event_flag_set(s_irq_flag, 0x4); }, nullptr);
    kernel_test::run_in_task([] {
        static ZelkEventLoop* loop;
        loop = zelk_event_loop_alloc();
        arm_backstop(loop);
        s_irq_flag = zelk_event_flag_alloc();
        zelk_event_loop_subscribe_event_flag(
            loop, s_irq_flag, ZelkEventLoopEventIn,
            [](void* object, void*) {
                seen_bits = zelk_event_flag_get(static_cast<ZelkEventFlag*>(object));
                // Clears just the bits it has read, so the level condition no longer holds when
                // the loop is torn down.
                zelk_event_flag_clear(static_cast<ZelkEventFlag*>(object), seen_bits);
                trail.add("flag");
                zelk_event_loop_stop(loop);
            },
            nullptr);
        // The interrupt comes while the loop sleeps; the kernel's timer task
        // (priority 2) sets the bits only once the loop has run its pass.
        kernel_test::spawn(
            [] {
                kern_task_delay(5);
                // Taken before the raise, so the measured time covers the whole way to the
                // callback.
                raised_at = kern_tick_count();
                irq_raiser.raise(kFlagIrq);
            },
            20, "raiser");
        zelk_event_loop_run(loop);
        zelk_event_loop_unsubscribe(loop, s_irq_flag);
        zelk_event_flag_free(s_irq_flag);
        zelk_event_loop_free(loop);
    });
    EXPECT_EQ(trail.get(), (std::vector<std::string>{"flag"}));
    EXPECT_EQ(seen_bits, 0x4u);
    // A loose limit that allows for the host thread in between, yet far below the 1000 ticks of
    // the backstop.
    EXPECT_LE(trail.tick_at(0) - raised_at, 50u);
}

}  // namespace
