// Threads as their owners, their peers and "top" see them: lifecycle and
// state callbacks, application ids, standard output and input, thread flags,
// signals and the thread list.
#include "runtime_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The hardware layer's count of time spent in interrupts, in microseconds,
// as the thread list reads it: set by the tests here in place of the layer's
// (which does not measure it).
std::atomic<uint32_t> g_isr_time_total{0};
uint32_t zelk_hal_interrupt_get_time_in_isr_total();
// The total is shared by the whole process, so a test that changes it must set it back to 0, or
// later tests would see interrupt time in their lists.
uint32_t zelk_hal_interrupt_get_time_in_isr_total() { return g_isr_time_total.load(); }

namespace {

// Shared by the interrupt tests. Each installs its own handler before raising it, so none depends
// on what an earlier test left there.
constexpr uint32_t kTestIrq = 50;

class Thread : public ::testing::Test {
protected:
    // GoogleTest calls this once for each suite, and the parameterized fixtures below inherit it,
    // so runtime_test::start() is called several times when the whole program runs.
    static void SetUpTestSuite() { runtime_test::start(); }
};

// Runs `body` in a ZelkThread (so that stdio and application ids apply)
// started from a plain test task, and waits until it is Stopped.
void run_in_thread(int32_t (*body)(void*), void* context = nullptr, const char* appid = nullptr,
                   const char* name = "worker") {
    struct Args {
        int32_t (*body)(void*);
        void* context;
        const char* appid;
        const char* name;
    };
    // The task's lambda captures nothing, so the arguments reach it through this static. Calls
    // must therefore not overlap or nest, or one would overwrite the arguments of the other.
    static Args args;
    args = {body, context, appid, name};
    kernel_test::run_in_task([] {
        ZelkThread* thread = zelk_thread_alloc_ex(args.name, 2048, args.body, args.context);
        if(args.appid) zelk_thread_set_appid(thread, args.appid);
        zelk_thread_start(thread);
        // The join must come before the free, because freeing a running thread halts the device.
        // It also means that the caller sees everything the body wrote.
        zelk_thread_join(thread);
        zelk_thread_free(thread);
    });
}

// Lifecycle -------------------------------------------------------------------

struct StateChange {
    // One state callback as it happened: the new state and the name of the task on which the
    // callback ran.
    ZelkThreadState state;
    std::string on_task;
};
std::vector<StateChange> s_changes;
std::atomic<size_t> s_changes_made{0};  // counted once each is in s_changes
ZelkThread* s_seen_current;
ZelkThreadId s_seen_current_id;
std::string s_seen_name;

void record_state(ZelkThread*, ZelkThreadState state, void*) {
    s_changes.push_back({state, kern_task_name(kern_task_current())});
    // Raised only after the entry is stored, so a starter that reads 4 here can copy the vector
    // without meeting a half-made change.
    s_changes_made++;
}

// Notes how the thread looks from inside and returns the context as its code, so a context of 42
// must come back as return code 42.
int32_t return_context(void* context) {
    s_seen_current = zelk_thread_get_current();
    s_seen_current_id = zelk_thread_get_current_id();
    s_seen_name = zelk_thread_get_name(s_seen_current_id);
    return (int32_t)(intptr_t)context;
}

TEST_F(Thread, RunsThroughEveryStateAndCanBeStartedAgainOnceStopped) {
    // These are static because the lambda for the task captures nothing. The other tests hand
    // results from tasks to the checks in the same way.
    static ZelkThread* thread;
    static ZelkThreadState after_start;
    static bool joined[2];
    static int32_t codes[2];
    static std::vector<StateChange> changes[2];
    kernel_test::run_in_task(
        [] {
            thread = zelk_thread_alloc_ex("worker", 2048, return_context, (void*)42);
            zelk_thread_set_state_callback(thread, record_state);
            for(int run = 0; run < 2; ++run) {
                // Cleared before the start, since Starting is recorded within the start call
                // itself.
                s_changes.clear();
                s_changes_made = 0;
                zelk_thread_start(thread);
                // The worker has the same priority: it has not run yet.
                after_start = zelk_thread_get_state(thread);
                joined[run] = zelk_thread_join(thread);
                // The scrubber sets Stopped before it calls back, so a join
                // may see it first.
                for(int i = 0; i < 1000 && s_changes_made < 4; ++i) zelk_delay_tick(1);
                codes[run] = zelk_thread_get_return_code(thread);
                changes[run] = s_changes;
                // Changes the context while the thread is stopped, so the second run must return
                // -7. A return code left over from the first run would still be 42.
                zelk_thread_set_context(thread, (void*)-7);
            }
        },
        16, 1024, "starter");

    // Holds the value of the second run, as both runs write the same variable.
    EXPECT_EQ(after_start, ZelkThreadStateStarting);
    for(int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_TRUE(joined[run]);
        // Stops the test when changes are missing, so the loop below does not read past the end.
        // This is also how a wait above that ran out of ticks shows up.
        ASSERT_EQ(changes[run].size(), 4u);
        // Starting on the starter, Running and Stopping on the thread itself,
        // Stopped on the scrubber "Init".
        const ZelkThreadState states[] = {ZelkThreadStateStarting, ZelkThreadStateRunning, ZelkThreadStateStopping,
                                          ZelkThreadStateStopped};
        const char* tasks[] = {"starter", "worker", "worker", "Init"};
        for(int i = 0; i < 4; ++i) {
            EXPECT_EQ(changes[run][i].state, states[i]);
            EXPECT_EQ(changes[run][i].on_task, tasks[i]);
        }
    }
    EXPECT_EQ(codes[0], 42);
    EXPECT_EQ(codes[1], -7);
    EXPECT_EQ(s_seen_current, thread);
    EXPECT_EQ(s_seen_current_id, zelk_thread_get_id(thread));
    EXPECT_EQ(s_seen_current_id, (ZelkThreadId)thread);
    EXPECT_EQ(s_seen_name, "worker");
    // Freed only now, because the checks above still ask for the thread's id.
    kernel_test::run_in_task([] { zelk_thread_free(thread); });
}

TEST_F(Thread, PlainTasksAreNotThreads) {
    static ZelkThread* current;
    static ZelkThreadId current_id;
    kernel_test::run_in_task([] {
        current = zelk_thread_get_current();
        current_id = zelk_thread_get_current_id();
    });
    EXPECT_EQ(current, nullptr);
    // A plain task has no ZelkThread but does have an id, which is what lets such tasks wait for
    // and receive thread flags.
    EXPECT_NE(current_id, nullptr);
}

TEST_F(Thread, RunsAtItsPriority) {
    static uint32_t seen;
    kernel_test::run_in_task([] {
        ZelkThread* thread = zelk_thread_alloc_ex(
            "prio", 1024,
            [](void*) -> int32_t {
                // A null handle asks for the calling task's own priority, so this reads what the
                // kernel really uses and not what the thread object stores.
                seen = kern_task_priority_get(nullptr);
                return 0;
            },
            nullptr);
        zelk_thread_set_priority(thread, (ZelkThreadPriority)21);
        zelk_thread_start(thread);
        zelk_thread_join(thread);
        zelk_thread_free(thread);
    });
    EXPECT_EQ(seen, 21u);
}

// Application ids ---------------------------------------------------------------

std::string s_child_appid;

// Runs on the parent, so the parent is the creator when the child is allocated. The join ensures
// that s_child_appid is written before the parent ends.
int32_t spawn_child_and_read_its_appid(void*) {
    ZelkThread* child = zelk_thread_alloc_ex(
        "child", 1024,
        [](void*) -> int32_t {
            s_child_appid = zelk_thread_get_appid(zelk_thread_get_current_id());
            return 0;
        },
        nullptr);
    zelk_thread_start(child);
    zelk_thread_join(child);
    zelk_thread_free(child);
    return 0;
}

struct AppidCase {
    const char* name;
    const char* creator_appid;  // NULL: the creator's id is cleared
    const char* expected;
};

class ThreadAppid : public Thread, public ::testing::WithParamInterface<AppidCase> {};

TEST_P(ThreadAppid, ChildInheritsTheCreatorsApplicationId) {
    const AppidCase& c = GetParam();
    static AppidCase current;
    // Copied into a static so that the task's lambda can reach the parameter.
    current = c;
    // Cleared so that the result of an earlier parameter cannot pass for this one.
    s_child_appid.clear();
    kernel_test::run_in_task([] {
        ZelkThread* parent = zelk_thread_alloc_ex("parent", 2048, spawn_child_and_read_its_appid, nullptr);
        // Set before the start, so the parent already has this id when it allocates the child. A
        // null id clears it, and the child then reports "unknown".
        zelk_thread_set_appid(parent, current.creator_appid);
        zelk_thread_start(parent);
        zelk_thread_join(parent);
        zelk_thread_free(parent);
    });
    EXPECT_EQ(s_child_appid, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Creators, ThreadAppid,
                         ::testing::Values(AppidCase{"named", "kivo", "kivo"},
                                           AppidCase{"cleared", nullptr, "unknown"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Separates two answers: a ZelkThread without an id gives "unknown", while a plain task, a null id
// and an interrupt all give "system".
TEST_F(Thread, ApplicationIdOfOtherCallersAndTasks) {
    static std::string from_plain_creator, of_plain_task, of_null, from_interrupt;
    // Starts as a non-null text, so the null expected at the end proves that the handler ran and
    // stored it.
    static const char* name_from_interrupt = "unset";
    static volatile bool handled;
    kernel_test::run_in_task([] {
        // Created by a task that is not a ZelkThread: "unknown".
        ZelkThread* thread = zelk_thread_alloc_ex(
            "w", 1024,
            [](void*) -> int32_t {
                from_plain_creator = zelk_thread_get_appid(zelk_thread_get_current_id());
                return 0;
            },
            nullptr);
        zelk_thread_start(thread);
        zelk_thread_join(thread);
        zelk_thread_free(thread);

        of_plain_task = zelk_thread_get_appid(zelk_thread_get_current_id());
        of_null = zelk_thread_get_appid(nullptr);

        handled = false;
        kern_irq_set_handler(
            kTestIrq,
            [](void*) {
                from_interrupt = zelk_thread_get_appid(zelk_thread_get_current_id());
                name_from_interrupt = zelk_thread_get_name(zelk_thread_get_current_id());
                // Set last, so the waiting task goes on only when both results are stored.
                handled = true;
            },
            nullptr);
        kern_irq_raise(kTestIrq);
        while(!handled) zelk_delay_tick(1);
    });
    EXPECT_EQ(from_plain_creator, "unknown");
    EXPECT_EQ(of_plain_task, "system");
    EXPECT_EQ(of_null, "system");
    EXPECT_EQ(from_interrupt, "system");
    EXPECT_EQ(name_from_interrupt, nullptr);
}

// Standard output -----------------------------------------------------------------

std::vector<std::string> s_sink_calls;
// Stores each call as one entry, so the tests can check where the output was split and not only
// its text.
void sink(const char* data, size_t size, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(data, size);
}

struct StdoutCase {
    // The two lists of expected calls differ where output is still held when the body ends and
    // goes out only as the thread finishes.
    const char* name;
    std::vector<std::string> writes;      // "<flush>" flushes
    std::vector<std::string> before_end;  // sink calls seen by the thread before it returns
    std::vector<std::string> after_end;   // sink calls once the thread stopped
};

class ThreadStdout : public Thread, public ::testing::WithParamInterface<StdoutCase> {};

TEST_P(ThreadStdout, LinesReachTheSinkWhole) {
    static const StdoutCase* c;
    static std::vector<std::string> before_end;
    static std::vector<size_t> results;
    // The parameter outlives the test body, so a pointer to it is enough.
    c = &GetParam();
    s_sink_calls.clear();
    results.clear();
    run_in_thread([](void*) -> int32_t {
        // Set inside the body because the call takes no thread: it applies to the one that is
        // running.
        zelk_thread_set_stdout_callback(sink, &s_sink_calls);
        for(const std::string& w : c->writes) {
            if(w == "<flush>") {
                // Cast so that flush results fit in the same list as the write sizes; a flush that
                // succeeds gives 0.
                results.push_back((size_t)zelk_thread_stdout_flush());
            } else {
                results.push_back(zelk_thread_stdout_write(w.data(), w.size()));
            }
        }
        // A copy taken while the thread still runs. Anything that reaches the sink later was
        // flushed by the end of the thread.
        before_end = s_sink_calls;
        return 0;
    });
    EXPECT_EQ(before_end, c->before_end);
    EXPECT_EQ(s_sink_calls, c->after_end);
    ASSERT_EQ(results.size(), c->writes.size());
    for(size_t i = 0; i < results.size(); ++i) {
        // A write reports its full size even when its text is only held back, so "abc" gives 3
        // before any of it has reached the sink.
        EXPECT_EQ(results[i], c->writes[i] == "<flush>" ? 0 : c->writes[i].size());
    }
}

// In the case with writes "a\nb" and "c", the first sends "a\n" and holds "b", the second adds "c"
// to it, and the end of the thread sends "bc". In the first case the held "abc" goes out as a call
// of its own before "de\n". A flush with nothing held makes no call, so the second flush in a row
// adds no entry.
INSTANTIATE_TEST_SUITE_P(
    Writes, ThreadStdout,
    ::testing::Values(
        StdoutCase{"held_letters_go_before_the_new_line", {"abc", "de\n"}, {"abc", "de\n"}, {"abc", "de\n"}},
        StdoutCase{"partial_line_waits_for_flush", {"abc", "<flush>", "<flush>"}, {"abc"}, {"abc"}},
        StdoutCase{"partial_line_flushed_when_the_thread_ends", {"abc"}, {}, {"abc"}},
        StdoutCase{"line_feed_inside_a_write_flushes_there", {"a\nb", "c"}, {"a\n"}, {"a\n", "bc"}},
        StdoutCase{"several_lines_in_one_call_stay_one_call", {"x\ny\n"}, {"x\ny\n"}, {"x\ny\n"}},
        StdoutCase{"empty_write_only_flushes", {"ab", ""}, {"ab"}, {"ab"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Thread, ChangingTheSinkFlushesToTheOldOneAndNoSinkMeansTheLog) {
    static std::string logged;
    s_sink_calls.clear();
    logged.clear();
    run_in_thread([](void*) -> int32_t {
        ZelkLogHandler capture = {
            [](const uint8_t* data, size_t size, void*) { logged.append(reinterpret_cast<const char*>(data), size); },
            nullptr};
        // The handler sees the whole log while it is installed, and the check compares the full
        // text, so any other message logged in between would fail the test.
        zelk_log_add_handler(capture);
        zelk_thread_set_stdout_callback(sink, &s_sink_calls);
        // Has no line end, so it is still held when the sink changes. Only the change itself can
        // bring it to the old sink.
        zelk_thread_stdout_write("old", 3);
        zelk_thread_set_stdout_callback(nullptr, nullptr);
        zelk_thread_stdout_write("to log\n", 7);
        zelk_log_remove_handler(capture);
        return 0;
    });
    EXPECT_EQ(s_sink_calls, std::vector<std::string>{"old"});
    EXPECT_EQ(logged, "to log\n");
}

// Standard input --------------------------------------------------------------------

struct StdinCase {
    // Each case makes two reads, the first of "size" bytes and the second of 8, so that bytes left
    // over from the first show up in the second.
    const char* name;
    bool with_callback;  // the callback offers "xyz..." and records what was asked
    const char* unread;
    size_t size;
    const char* expected;
    std::vector<size_t> asked;  // sizes the callback was asked for, over both reads
    const char* next;           // a second read of 8 bytes without callback bytes
};

class ThreadStdin : public Thread, public ::testing::WithParamInterface<StdinCase> {};

TEST_P(ThreadStdin, UnreadBytesComeFirst) {
    static const StdinCase* c;
    static std::string got, next;
    static std::vector<size_t> asked;
    static uint32_t timeout_seen;
    c = &GetParam();
    asked.clear();
    timeout_seen = 0;
    run_in_thread([](void*) -> int32_t {
        if(c->with_callback) {
            zelk_thread_set_stdin_callback(
                [](char* buffer, size_t size, uint32_t timeout, void*) -> size_t {
                    timeout_seen = timeout;
                    asked.push_back(size);
                    // Only the first call delivers bytes. Later calls return 0, which ends the
                    // read with whatever it already has.
                    if(asked.size() > 1) return 0;  // the callback's bytes are spent
                    const char source[] = "xyzuvw";
                    // Capped at 6 so that the terminating zero of the array is never handed out as
                    // input.
                    size_t n = size < 6 ? size : 6;
                    memcpy(buffer, source, n);
                    return n;
                },
                nullptr);
        }
        // With an empty text this gives back 0 bytes, which leaves the callback as the only
        // source.
        zelk_thread_stdin_unread(c->unread, strlen(c->unread));
        char buffer[16] = {};
        // 7 is an arbitrary timeout, chosen to be recognized when it reaches the callback.
        size_t n = zelk_thread_stdin_read(buffer, c->size, 7);
        got.assign(buffer, n);
        n = zelk_thread_stdin_read(buffer, 8, 7);
        next.assign(buffer, n);
        return 0;
    });
    EXPECT_EQ(got, c->expected);
    EXPECT_EQ(asked, c->asked);
    EXPECT_EQ(next, c->next);
    // The timeout is seen only inside the callback, so there is nothing to compare when no call is
    // expected.
    if(!c->asked.empty()) {
        EXPECT_EQ(timeout_seen, 7u);
    }
}

// With "ab" unread and a size of 4, the read takes both letters and asks the callback for the
// other 2, giving "abxy"; the second read asks for 8 and gets nothing. With "abc" and a size of 2,
// the first read never calls. The second takes "c", asks for 7 and gets 6 letters, hence
// "cxyzuvw".
INSTANTIATE_TEST_SUITE_P(Reads, ThreadStdin,
                         ::testing::Values(StdinCase{"unread_then_callback", true, "ab", 4, "abxy", {2, 8}, ""},
                                           // The first read is served from the unread bytes alone.
                                           StdinCase{"unread_fills_the_buffer", true, "abc", 2, "ab", {7}, "cxyzuvw"},
                                           StdinCase{"callback_only", true, "", 3, "xyz", {3, 8}, ""},
                                           StdinCase{"no_callback", false, "ab", 4, "ab", {}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Thread flags -------------------------------------------------------------------------

struct FlagsCase {
    const char* name;
    // Presets must leave out bit 0x100, which the test uses to read back the remaining bits.
    uint32_t preset;  // set before the wait (0: none)
    uint32_t flags;
    uint32_t options;
    uint32_t timeout;
    uint32_t expected;
    uint32_t left;  // bits left in the notification value after the wait
};

class ThreadFlags : public Thread, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(ThreadFlags, WaitResult) {
    static FlagsCase c;
    static uint32_t result, left, elapsed;
    c = GetParam();
    kernel_test::run_in_task([] {
        // The task sets the flags on itself before it waits, so the outcome does not depend on a
        // second task.
        if(c.preset) zelk_thread_flags_set(zelk_thread_get_current_id(), c.preset);
        uint32_t start = zelk_get_tick();
        result = zelk_thread_flags_wait(c.flags, c.options, c.timeout);
        elapsed = zelk_get_tick() - start;
        // Bits left behind come along with the next notification.
        zelk_thread_flags_set(zelk_thread_get_current_id(), 0x100);
        // The wait returns the whole value, so removing the carrier bit 0x100 leaves what the
        // tested wait left behind. The timeout of 0 is enough because the bit was just set.
        left = zelk_thread_flags_wait(0x100, ZelkFlagWaitAny, 0) & ~0x100u;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(left, c.left);
    // Only a timeout has to last for the time given; the other results come back at once.
    if(c.expected == ZelkFlagErrorTimeout) {
        EXPECT_GE(elapsed, c.timeout);
    }
}

// Waiting for any of 0x1 with 0x5 set returns 0x5 but clears only 0x1, leaving 0x4. A failed wait
// for all of 0x3 still uses up the 0x1 that was there, so nothing is left. Asking for bit 31 is
// refused before the value is touched, which keeps 0x1. With no time given, a miss is a resource
// error and not a timeout.
INSTANTIATE_TEST_SUITE_P(
    Waits, ThreadFlags,
    ::testing::Values(
        FlagsCase{"all_with_one_missing_no_time", 0x1, 0x3, ZelkFlagWaitAll, 0, ZelkFlagErrorResource, 0x0},
        FlagsCase{"nothing_within_the_timeout", 0, 0x1, ZelkFlagWaitAny, 10, ZelkFlagErrorTimeout, 0x0},
        FlagsCase{"nothing_and_no_time", 0, 0x1, ZelkFlagWaitAny, 0, ZelkFlagErrorResource, 0x0},
        FlagsCase{"bit_31_requested", 0x1, 0x80000001, ZelkFlagWaitAny, 0, ZelkFlagErrorParameter, 0x1},
        FlagsCase{"any_returns_every_bit_and_clears_the_requested", 0x5, 0x1, ZelkFlagWaitAny, 0, 0x5, 0x4},
        FlagsCase{"no_clear_leaves_the_bits", 0x3, 0x1, ZelkFlagWaitAny | ZelkFlagNoClear, 0, 0x3, 0x3},
        FlagsCase{"all_present", 0x7, 0x3, ZelkFlagWaitAll, 0, 0x7, 0x4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Thread, WaitAllGathersBitsThatArriveApart) {
    static uint32_t result, set_result, bad_id, bad_bits;
    static bool waiter_blocked;
    kernel_test::run_in_task(
        [] {
            ZelkThreadId waiter = zelk_thread_get_current_id();
            static ZelkThreadId target;
            // Assigned before the setter is spawned, since that task has the higher priority and
            // may run at once.
            target = waiter;
            kernel_test::spawn(
                [] {
                    zelk_thread_flags_set(target, 0x1);
                    // Makes sure that the waiter is blocked with only 0x1 received before 0x2 is
                    // sent. Otherwise both bits could be there from the start and nothing would be
                    // gathered.
                    waiter_blocked = kernel_test::wait_until_blocked(static_cast<KernTaskHandle>(target));
                    // Gives 0x2 and not 0x3, because the waiting task has already taken 0x1 out of
                    // its value and keeps it itself.
                    set_result = zelk_thread_flags_set(target, 0x2);
                },
                17, "setter");
            result = zelk_thread_flags_wait(0x3, ZelkFlagWaitAll, 1000);
            bad_id = zelk_thread_flags_set(nullptr, 0x1);
            // Bit 31 marks error values, so it is refused as a flag.
            bad_bits = zelk_thread_flags_set(waiter, 0x80000000);
        },
        16);
    EXPECT_TRUE(waiter_blocked);
    EXPECT_EQ(result, 0x3u);
    // The setter runs above the waiter: the value right after its change.
    EXPECT_EQ(set_result, 0x2u);
    EXPECT_EQ(bad_id, (uint32_t)ZelkFlagErrorParameter);
    EXPECT_EQ(bad_bits, (uint32_t)ZelkFlagErrorParameter);
}

TEST_F(Thread, FlagsFromAnInterruptWakeTheWaiterAndWaitingThereIsRefused) {
    static ZelkThreadId waiter;
    static uint32_t result, wait_in_isr;
    kernel_test::run_in_task([] {
        waiter = zelk_thread_get_current_id();
        kern_irq_set_handler(
            kTestIrq,
            [](void*) {
                // Refused even with a timeout of 0, where the call would not need to block.
                wait_in_isr = zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, 0);
                zelk_thread_flags_set(waiter, 0x10);
            },
            nullptr);
        // The interrupt may come before the wait below has begun. The flag stays set in the task's
        // value, so the wait still finds it.
        kern_irq_raise(kTestIrq);
        result = zelk_thread_flags_wait(0x10, ZelkFlagWaitAny, 1000);
    });
    EXPECT_EQ(result, 0x10u);
    EXPECT_EQ(wait_in_isr, (uint32_t)ZelkFlagErrorISR);
}

// Signals ----------------------------------------------------------------------------

TEST_F(Thread, SignalCallsTheCallbackOnTheCallersThread) {
    static bool without, handled, unhandled, reached_wait;
    static std::vector<std::string> calls;
    static ZelkThreadSignalCallback installed;
    calls.clear();
    kernel_test::run_in_task(
        [] {
            // Static so that the thread's own lambda, which captures nothing, can name it.
            static ZelkThread* thread;
            thread = zelk_thread_alloc_ex(
                "sig", 1024,
                [](void*) -> int32_t {
                    // The thread itself may change its callback while running.
                    zelk_thread_set_signal_callback(
                        thread,
                        [](uint32_t signal, void* arg, void* context) -> bool {
                            // Records the task on which the callback runs. The expected entries
                            // name "caller", so signals are handled directly in the sender's call
                            // and not on the signalled thread.
                            calls.push_back(std::to_string(signal) + " " + static_cast<const char*>(arg) + " " +
                                            static_cast<const char*>(context) + " on " +
                                            kern_task_name(kern_task_current()));
                            // The return value passes through zelk_thread_signal, so the exit
                            // signal counts as handled and the custom one does not.
                            return signal == ZelkSignalExit;
                        },
                        (void*)"ctx");
                    zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, ZelkWaitForever);
                    return 0;
                },
                nullptr);
            // No callback is set yet, so this returns false and leaves no entry in the list of
            // calls.
            without = zelk_thread_signal(thread, ZelkSignalExit, nullptr);
            zelk_thread_start(thread);
            // The thread sets its callback before it waits, so once it is blocked the callback is
            // known to be in place.
            reached_wait = kernel_test::wait_until_blocked(static_cast<KernTaskHandle>(zelk_thread_get_id(thread)));
            installed = zelk_thread_get_signal_callback(thread);
            handled = zelk_thread_signal(thread, ZelkSignalExit, (void*)"arg");
            unhandled = zelk_thread_signal(thread, ZelkSignalCustom, (void*)"arg");
            // The signals do not end the thread; it leaves its wait only on this flag, without
            // which the join would never return.
            zelk_thread_flags_set(zelk_thread_get_id(thread), 0x1);
            zelk_thread_join(thread);
            zelk_thread_free(thread);
        },
        16, 1024, "caller");
    EXPECT_FALSE(without);
    EXPECT_TRUE(reached_wait);
    EXPECT_NE(installed, nullptr);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(unhandled);
    EXPECT_EQ(calls, (std::vector<std::string>{"0 arg ctx on caller", "100 arg ctx on caller"}));
}

// Heap balance ---------------------------------------------------------------------------

TEST_F(Thread, HeapTraceReportsWhatTheThreadLeftAllocated) {
    static std::string logged;
    static void* leaked;
    logged.clear();
    kernel_test::run_in_task([] {
        ZelkLogHandler capture = {
            [](const uint8_t* data, size_t size, void*) { logged.append(reinterpret_cast<const char*>(data), size); },
            nullptr};
        // Installed before the thread starts and removed after the join, so the balance report
        // falls within the capture.
        zelk_log_add_handler(capture);
        ZelkThread* thread = zelk_thread_alloc_ex(
            "leaky", 1024,
            [](void*) -> int32_t {
                // Left allocated when the thread ends, so it counts as 100 bytes in its balance.
                leaked = malloc(100);
                return 0;
            },
            nullptr);
        zelk_thread_enable_heap_trace(thread);
        zelk_thread_start(thread);
        zelk_thread_join(thread);
        zelk_thread_free(thread);
        zelk_log_remove_handler(capture);
        // Freed by the starter once the balance is reported, so the test itself leaks nothing.
        free(leaked);
    });
    // Searches for the line, as other log messages may surround it. The escape sequence resets the
    // terminal colour between the tag and the text.
    EXPECT_NE(logged.find("[E][ZelkThread] \x1b[0mleaky allocation balance: 100\r\n"), std::string::npos) << logged;
}

// Thread list -------------------------------------------------------------------------------

const ZelkThreadListItem* find_item(ZelkThreadList* list, const char* name) {
    for(size_t i = 0; i < zelk_thread_list_size(list); ++i) {
        const ZelkThreadListItem* item = zelk_thread_list_get_at(list, i);
        // An item may have no name, so that is checked before comparing. With equal names the
        // first item in the list wins.
        if(item->name && strcmp(item->name, name) == 0) return item;
    }
    return nullptr;
}

TEST_F(Thread, ListShowsTheKernelTasksAndThreadFigures) {
    struct Seen {
        // Copies of the figures, since the list and its items are freed before the checks run.
        bool found;
        ZelkThreadPriority priority;
        uint32_t stack_size;
        uint32_t stack_min_free;
        std::string app_id;
        std::string state;
    };
    static Seen idle, timers, worker;
    static bool enumerated;
    kernel_test::run_in_task([] {
        ZelkThread* thread = zelk_thread_alloc_ex(
            "listed", 262140,
            [](void*) -> int32_t {
                zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, ZelkWaitForever);
                return 0;
            },
            nullptr);
        zelk_thread_set_appid(thread, "kivo");
        zelk_thread_start(thread);
        // Let it reach its wait.
        kernel_test::wait_until_blocked(static_cast<KernTaskHandle>(zelk_thread_get_id(thread)));
        ZelkThreadList* list = zelk_thread_list_alloc();
        enumerated = zelk_thread_enumerate(list);
        auto fill = [&](Seen& seen, const char* name) {
            const ZelkThreadListItem* item = find_item(list, name);
            seen.found = item != nullptr;
            // Leaves the other fields as they are when the item is missing; the checks on "found"
            // then stop the test before those are read.
            if(!item) return;
            seen.priority = item->priority;
            seen.stack_size = item->stack_size;
            seen.stack_min_free = item->stack_min_free;
            seen.app_id = item->app_id;
            seen.state = item->state;
        };
        fill(idle, "(-_-)");
        fill(timers, "TimersSrv");
        fill(worker, "listed");
        zelk_thread_list_free(list);
        // Released only after the enumeration, because the worker has to be listed while it is
        // blocked.
        zelk_thread_flags_set(zelk_thread_get_id(thread), 0x1);
        zelk_thread_join(thread);
        zelk_thread_free(thread);
    });
    EXPECT_TRUE(enumerated);
    ASSERT_TRUE(idle.found);
    EXPECT_EQ(idle.stack_size, 512u);
    EXPECT_EQ(idle.priority, ZelkThreadPriorityIdle);
    EXPECT_EQ(idle.app_id, "system");
    ASSERT_TRUE(timers.found);
    EXPECT_EQ(timers.stack_size, 1024u);
    EXPECT_EQ(timers.priority, 2);
    ASSERT_TRUE(worker.found);
    EXPECT_EQ(worker.stack_size, 262140u);
    EXPECT_GT(worker.stack_min_free, 0u);
    EXPECT_LE(worker.stack_min_free, 262140u);
    EXPECT_EQ(worker.app_id, "kivo");
    EXPECT_EQ(worker.state, "Blocked");
}

TEST_F(Thread, ListGivesTheCpuShareAndDropsVanishedThreads) {
    static float spinner_cpu = -1, own_cpu = -1, total_cpu, isr_time;
    static bool present_at_first, gone_at_second;
    // Volatile because the spinner polls it in a loop while another task changes it.
    static volatile bool stop;
    stop = false;
    kernel_test::run_in_task(
        [] {
            auto spin = [](void*) -> int32_t {
                while(!stop) kern_busy_wait_us(500);
                return 0;
            };
            ZelkThread* spinner = zelk_thread_alloc_ex("spinner", 1024, spin, nullptr);
            zelk_thread_start(spinner);
            // Lets the spinner collect some run time before the first reading. A previous counter
            // of 0 counts as first sight and would give a share of 0.
            zelk_delay_ms(10);
            ZelkThreadList* list = zelk_thread_list_alloc();
            // The share is the difference between two readings, so this first enumeration only
            // sets the baseline for the one after the delay.
            zelk_thread_enumerate(list);
            zelk_delay_ms(100);
            zelk_thread_enumerate(list);
            // Used without a null check, so the spinner must still be running at this point; it is
            // stopped only further down.
            spinner_cpu = find_item(list, "spinner")->cpu;
            own_cpu = find_item(list, kern_task_name(kern_task_current()))->cpu;
            total_cpu = 0;
            for(size_t i = 0; i < zelk_thread_list_size(list); ++i) total_cpu += zelk_thread_list_get_at(list, i)->cpu;
            isr_time = zelk_thread_list_get_isr_time(list);
            // Looks at the list as the second enumeration left it, while the spinner still runs.
            present_at_first = find_item(list, "spinner") != nullptr;
            stop = true;
            zelk_thread_join(spinner);
            zelk_thread_free(spinner);
            // Reuses the same list after the thread is freed, so its item has to be dropped by
            // this pass.
            zelk_thread_enumerate(list);
            gone_at_second = find_item(list, "spinner") == nullptr;
            zelk_thread_list_free(list);
        },
        17);
    // The spinner had the CPU while the test slept: nearly all of the
    // interval that the test's own task did not hold. That task holds the
    // CPU from its wake-up until it sleeps again, however long the host
    // takes to run its thread meanwhile: on a loaded host, most of the
    // interval.
    EXPECT_GT(spinner_cpu, 0.0f);
    // If the test's own task had 10 % of a total of 100 %, the spinner would need more than 81 %.
    // Comparing with the rest, and not with a fixed share, keeps the check valid on a loaded host.
    EXPECT_GT(spinner_cpu, 0.9f * (total_cpu - own_cpu)) << "the test's own task had " << own_cpu << " %";
    EXPECT_LE(spinner_cpu, 101.0f);
    EXPECT_LE(total_cpu, 105.0f);
    EXPECT_GE(isr_time, 0.0f);
    EXPECT_LT(isr_time, 0.5f);
    EXPECT_TRUE(present_at_first);
    EXPECT_TRUE(gone_at_second);
}

TEST_F(Thread, ListProcessingWithoutElapsedRunTimeGivesZeroNotNan) {
    static float isr_time, cpu;
    static size_t size_after;
    static bool same_item;
    kernel_test::run_in_task([] {
        ZelkThreadList* list = zelk_thread_list_alloc();
        // The ids are made up and no thread stands behind them; the list uses them as keys, so
        // asking twice for 0x10 must give the same item.
        ZelkThreadListItem* kept = zelk_thread_list_get_or_insert(list, (ZelkThreadId)0x10);
        ZelkThreadListItem* again = zelk_thread_list_get_or_insert(list, (ZelkThreadId)0x10);
        ZelkThreadListItem* stale = zelk_thread_list_get_or_insert(list, (ZelkThreadId)0x20);
        same_item = kept == again;
        (void)stale;
        // Matches the tick passed to the processing below. Items with another tick count as
        // vanished and are removed, which is what happens to 0x20.
        kept->tick = 6;
        kept->counter_previous = 100;
        kept->counter_current = 600;
        zelk_thread_list_process(list, 1000, 6);
        // Repeats the same run time, so the interval is 0. The counters still differ by 500, so a
        // plain division would give infinity for the item and NaN for the interrupt share of 0 /
        // 0.
        zelk_thread_list_process(list, 1000, 6);
        isr_time = zelk_thread_list_get_isr_time(list);
        cpu = kept->cpu;
        size_after = zelk_thread_list_size(list);
        zelk_thread_list_free(list);
    });
    EXPECT_TRUE(same_item);
    EXPECT_FALSE(std::isnan(isr_time));
    EXPECT_EQ(isr_time, 0.0f);
    EXPECT_EQ(cpu, 0.0f);
    // The item not seen at tick 6 is gone.
    EXPECT_EQ(size_after, 1u);
}

TEST_F(Thread, ListInterruptTimeIsTheHardwareLayersFigure) {
    static float fraction;
    kernel_test::run_in_task([] {
        ZelkThreadList* list = zelk_thread_list_alloc();
        g_isr_time_total = 100;
        // Sets the baseline of run time 1000 and interrupt time 100; the second pass measures
        // against it.
        zelk_thread_list_process(list, 1000, 1);
        g_isr_time_total = 350;
        zelk_thread_list_process(list, 2000, 2);
        fraction = zelk_thread_list_get_isr_time(list);
        zelk_thread_list_free(list);
        g_isr_time_total = 0;
    });
    // (350 - 100) / (2000 - 1000) is 0.25. This figure is a fraction, unlike the items' cpu, which
    // is in percent.
    EXPECT_FLOAT_EQ(fraction, 0.25f);  // 250 us of 1000
}

TEST_F(Thread, ListCpuFigureFromTheCounters) {
    struct CpuCase {
        uint32_t counter_previous, counter_current;
        float expected;
    };
    // clang-format off
    static const CpuCase cases[] = {
        {100, 600, 50.0f},   // half of the 1000 us interval
        {100, 100, 0.0f},    // did not run
        {0, 600, 0.0f},      // first sight: no previous reading
        {100, 2200, 0.0f},   // 210 %: a glitch, not a figure
    };
    // clang-format on
    static float got[4];
    kernel_test::run_in_task([] {
        ZelkThreadList* list = zelk_thread_list_alloc();
        // Runs on the empty list only to note the run time 5000, so that the pass at 6000 has an
        // interval of 1000.
        zelk_thread_list_process(list, 5000, 1);
        for(int i = 0; i < 4; ++i) {
            ZelkThreadListItem* item = zelk_thread_list_get_or_insert(list, (ZelkThreadId)(uintptr_t)(0x100 + i));
            // Must equal the tick of the pass below, or the item would be removed before its share
            // is read.
            item->tick = 2;
            item->counter_previous = cases[i].counter_previous;
            item->counter_current = cases[i].counter_current;
        }
        zelk_thread_list_process(list, 6000, 2);
        // Reads by position, which relies on the list keeping the order in which the items were
        // inserted.
        for(int i = 0; i < 4; ++i) got[i] = zelk_thread_list_get_at(list, i)->cpu;
        zelk_thread_list_free(list);
    });
    // For the first row, (600 - 100) / 1000 gives 50 %. The index is printed on failure to show
    // which row is wrong.
    for(int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], cases[i].expected) << i;
}

}  // namespace
