// The loader on its own thread over test tables: the table search order,
// starting, refusing, stopping and signalling applications, what the
// application gets, insomnia, the hub and the log, the start-up hooks and
// the autorun application, and the scrubber never waiting on the loader.
#include "loader_test_support.h"

#include "kernel_test_support.h"

#include <zelk_hal_cortex.h>

#include <zelk/core/kernel.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using loader_test::LogCapture;
using loader_test::Rig;
using loader_test::trace;
using loader_test::wait_until;

struct Lookup {
    const char* name;
    const char* found_appid;  // nullptr: not found
};

// Settings, system, debug, then applications, each from its first row;
// name or application id, exact and case-sensitive; the first match wins.
TEST(LoaderLookup, SearchesTheTablesInOrderByNameOrAppId) {
    // clang-format off
    const Lookup cases[] = {
        {"power_on", "power_on"},             // by application id
        {"Power On", "power_on"},             // by name
        {"Shared Name", "settings_shared"},   // settings before applications
        {"app_shared", "app_shared"},         // the shadowed row by its own id
        {"Echo", "echo"},                     // a system name before a debug app id
        {"Quick", "quick"},
        {"power_On", nullptr},
        {"Power On ", nullptr},
        {"", nullptr},
        {"nope", nullptr},
    };
    // clang-format on
    for(const Lookup& c : cases) {
        // The lookup is a plain function over the tables, so this test needs neither a running
        // loader nor the runtime.
        const VarnockInternalApplication* row = loader_find_application(loader_test::kTables, c.name);
        if(!c.found_appid) {
            EXPECT_EQ(row, nullptr) << c.name;
        } else {
            // Must be an ASSERT, because the next line reads through the row.
            ASSERT_NE(row, nullptr) << c.name;
            // Compares application ids, since a name cannot tell two rows apart: "Shared Name"
            // stands in two tables, and only the id "settings_shared" proves that the settings row
            // was taken.
            EXPECT_STREQ(row->appid, c.found_appid) << c.name;
        }
    }
}

// Inside this namespace Loader means the fixture and hides the service's type, so the tests reach
// the service through rig.loader() and do not name its type.
class Loader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loader_test::start_runtime(); }
};

// Copies the text, so the result can be checked after the ZelkString has been freed.
std::string str(ZelkString* s) { return zelk_string_get_cstr(s); }

TEST_F(Loader, StartsOneApplicationAtATimeAndStopsItBySignal) {
    // The task's lambda captures nothing, so the results leave it through static variables. They
    // are checked after the task, when the rig is gone.
    static LoaderStatus first, second, stop, stop_again;
    static std::string first_text, second_text, name, log;
    static bool locked_running, locked_after, named_running, named_after, sleep_running, sleep_after;
    static std::string name_after;
    static std::vector<LoaderEventType> events_running, events_after;
    static std::string app_name, app_appid;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        LogCapture capture;
        capture.start();
        ZelkString* text = zelk_string_alloc();
        ZelkString* app = zelk_string_alloc();

        first = loader_start(rig.loader(), "power_on", nullptr, text);
        first_text = str(text);
        // The application runs in its own thread, so the return of loader_start does not tell how
        // far it has got. The trace does.
        wait_until([] { return trace().running.load(); });
        app_name = trace().name;
        app_appid = trace().appid;
        // Uses the same text as the first start. The exact comparison below shows that the result
        // replaces the old content and is not appended to it.
        second = loader_start(rig.loader(), "Echo", nullptr, text);
        second_text = str(text);
        locked_running = loader_is_locked(rig.loader());
        named_running = loader_get_application_name(rig.loader(), app);
        name = str(app);
        // Sampled while the application runs, and again after its end, to see the insomnia request
        // both taken and given back.
        sleep_running = zelk_hal_power_sleep_available();
        events_running = rig.events();

        stop = loader_stop(rig.loader());
        // loader_stop returns before the application has ended. The second event marks the end,
        // and only then do the checks for "nothing runs" hold.
        rig.wait_events(2);
        // The Stopped event comes after the thread has been freed.
        events_after = rig.events();
        locked_after = loader_is_locked(rig.loader());
        // A marker that must survive the next call, which returns false and may not touch the
        // caller's text.
        zelk_string_set_str(app, "untouched");
        named_after = loader_get_application_name(rig.loader(), app);
        name_after = str(app);
        sleep_after = zelk_hal_power_sleep_available();
        stop_again = loader_stop(rig.loader());
        zelk_delay_ms(20);  // no second Stopped may follow
        events_after = rig.events();

        log = capture.stop();
        zelk_string_free(text);
        zelk_string_free(app);
        rig.stop();
    });
    EXPECT_EQ(first, LoaderStatusOk);
    EXPECT_EQ(first_text, "App started");
    EXPECT_EQ(app_name, "Power On");
    EXPECT_EQ(app_appid, "power_on");  // its "/data" and "/assets" are its own
    EXPECT_EQ(second, LoaderStatusErrorAppStarted);
    EXPECT_EQ(second_text, "Loader is locked, please close the \"Power On\" first");
    EXPECT_TRUE(locked_running);
    EXPECT_TRUE(named_running);
    EXPECT_EQ(name, "Power On");
    EXPECT_FALSE(sleep_running);  // insomnia is held while it runs
    EXPECT_EQ(events_running, (std::vector<LoaderEventType>{LoaderEventTypeApplicationBeforeLoad}));

    EXPECT_EQ(stop, LoaderStatusOk);
    // Two stops were asked for but only one signal arrived: the second found no application to
    // send it to.
    EXPECT_EQ(trace().signals.size(), 1u);
    EXPECT_EQ(trace().signals.at(0).first, (uint32_t)ZelkSignalExit);
    EXPECT_EQ(events_after,
              (std::vector<LoaderEventType>{LoaderEventTypeApplicationBeforeLoad, LoaderEventTypeApplicationStopped}));
    EXPECT_FALSE(locked_after);
    EXPECT_FALSE(named_after);
    EXPECT_EQ(name_after, "untouched");
    EXPECT_TRUE(sleep_after);
    EXPECT_EQ(stop_again, LoaderStatusErrorAppNotRunning);

    EXPECT_NE(log.find("[I][Loader] Starting Power On\r\n"), std::string::npos) << log;
    // The number in brackets is the LoaderStatus, here 1 for LoaderStatusErrorAppStarted.
    EXPECT_NE(log.find("[E][Loader] Status [1]: Loader is locked, please close the \"Power On\" first\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[I][Loader] App returned: 0\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[I][Loader] Application stopped. Free heap: "), std::string::npos) << log;
}

TEST_F(Loader, UnknownNamesAreReportedWithAndWithoutAText) {
    static LoaderStatus with_text, without_text;
    static std::string text_out, log;
    static std::vector<LoaderEventType> events;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        LogCapture capture;
        capture.start();
        ZelkString* text = zelk_string_alloc();
        with_text = loader_start(rig.loader(), "Missing App", "x", text);
        text_out = str(text);
        // Differs from the application id "power_on" only in one capital letter, which is enough
        // to make it unknown.
        without_text = loader_start(rig.loader(), "power_On", nullptr, nullptr);
        log = capture.stop();
        events = rig.events();
        zelk_string_free(text);
        rig.stop();
    });
    EXPECT_EQ(with_text, LoaderStatusErrorUnknownApp);
    EXPECT_EQ(text_out, "Application \"Missing App\" not found");
    EXPECT_EQ(without_text, LoaderStatusErrorUnknownApp);
    EXPECT_NE(log.find("[E][Loader] Status [3]: Application \"Missing App\" not found\r\n"), std::string::npos) << log;
    // The line break right after the bracket makes this match only the line without a text; the
    // one for "Missing App" goes on with a colon.
    EXPECT_NE(log.find("[E][Loader] Status [3]\r\n"), std::string::npos) << log;
    // A failed lookup is told to the caller and the log alone: neither BeforeLoad nor LoadFailed
    // reaches the hub.
    EXPECT_TRUE(events.empty());
}

// What is passed to loader_start, and what the application must then find: whether its argument is
// NULL, and its text, which is empty for NULL.
struct ArgsCase {
    const char* given;
    bool null;
    const char* seen;
};

TEST_F(Loader, TheApplicationGetsItsOwnCopyOfTheArgumentOrNull) {
    static const ArgsCase cases[] = {
        {nullptr, true, ""},
        {"", true, ""},
        {"custom", false, "custom"},
        {" two words ", false, " two words "},
    };
    static std::vector<std::pair<bool, std::string>> seen;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        for(const ArgsCase& c : cases) {
            // The caller's text is gone once the call returns.
            char* copy = c.given ? strdup(c.given) : nullptr;
            // The rig counts events over its whole life and each round adds two, so the four
            // rounds wait for 2, 4, 6 and 8.
            size_t stops = rig.events().size() + 2;
            loader_start(rig.loader(), "Echo", copy, nullptr);
            free(copy);
            wait_until([] { return trace().running.load(); });
            // The flag travels with the text, because NULL and an empty text would look alike in
            // the string alone. Both are read before reset_trace clears them.
            seen.emplace_back(trace().args_null.load(), trace().args);
            loader_stop(rig.loader());
            // The next round may start only when this application is gone, or it would be refused
            // as already locked.
            rig.wait_events(stops);
            // Without this, the next round's wait for running could be met by what the last
            // application left behind.
            loader_test::reset_trace();
        }
        rig.stop();
    });
    ASSERT_EQ(seen.size(), std::size(cases));
    for(size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, cases[i].null) << i;
        EXPECT_EQ(seen[i].second, cases[i].seen) << i;
    }
}

TEST_F(Loader, AnApplicationWithoutSignalCallbackCannotBeStopped) {
    static LoaderStatus stop;
    static bool signalled, locked;
    static std::string log;
    static std::vector<LoaderEventType> events;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        LogCapture capture;
        capture.start();
        loader_start(rig.loader(), "Stubborn", nullptr, nullptr);
        wait_until([] { return trace().running.load(); });
        stop = loader_stop(rig.loader());
        // A false result alone does not tell a missing callback from no running application, so
        // the lock is read as well.
        signalled = loader_send_signal(rig.loader(), ZelkSignalAboutToExit, nullptr);
        locked = loader_is_locked(rig.loader());
        // It ends by itself; the loader notices.
        zelk_thread_flags_set(trace().thread.load(), 0x1);
        // BeforeLoad and Stopped. The failed stop and the unanswered signal add no event of their
        // own.
        rig.wait_events(2);
        log = capture.stop();
        events = rig.events();
        rig.stop();
    });
    EXPECT_EQ(stop, LoaderStatusErrorNoSignalHandler);
    EXPECT_FALSE(signalled);
    // A refused stop changes nothing: the application goes on and still blocks other starts.
    EXPECT_TRUE(locked);
    EXPECT_EQ(events.back(), LoaderEventTypeApplicationStopped);
    // The 3 is what the application itself returned, so its end went through the usual closing
    // path although the loader could not ask for it.
    EXPECT_NE(log.find("[I][Loader] App returned: 3\r\n"), std::string::npos) << log;
}

TEST_F(Loader, SignalsReachTheRunningApplicationOnTheLoaderThread) {
    static bool none_running, about, custom, unknown;
    static void* custom_arg;
    // Only its address matters: it is unique, so finding it in the trace proves that the argument
    // arrived unchanged. The static pointer carries it into the lambda, which captures nothing.
    int token = 0;
    static int* token_address;
    token_address = &token;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        // Asked before any start, to get the false that stands for "none runs".
        none_running = loader_send_signal(rig.loader(), ZelkSignalCustom, nullptr);
        loader_start(rig.loader(), "Echo", nullptr, nullptr);
        wait_until([] { return trace().running.load(); });
        about = loader_send_signal(rig.loader(), ZelkSignalAboutToExit, nullptr);
        custom = loader_send_signal(rig.loader(), ZelkSignalCustom, token_address);
        // No wait is needed: loader_send_signal returns only after the callback has run, so the
        // last recorded signal is the one just sent.
        custom_arg = trace().signals.back().second;
        unknown = loader_send_signal(rig.loader(), 555, nullptr);
        loader_stop(rig.loader());
        rig.wait_events(2);
        rig.stop();
    });
    EXPECT_FALSE(none_running);
    EXPECT_TRUE(about);
    EXPECT_TRUE(custom);
    EXPECT_EQ(custom_arg, &token);
    EXPECT_FALSE(unknown);  // the callback's own answer
}

TEST_F(Loader, AnApplicationThatReturnsIsClosedOnceAndInsomniaFollowsItsFlags) {
    static std::vector<LoaderEventType> events;
    static std::string log;
    static bool safe_sleep, safe_after;
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        LogCapture capture;
        capture.start();
        loader_start(rig.loader(), "Quick", nullptr, nullptr);
        rig.wait_events(2);
        // Leaves time for a wrongly repeated closing to show up in the events and in the log.
        zelk_delay_ms(20);
        events = rig.events();
        // The capture ends before the second application starts. The log therefore holds one
        // application's lines, which the search for a second stop line below relies on.
        log = capture.stop();

        loader_start(rig.loader(), "Insomnia Safe", nullptr, nullptr);
        wait_until([] { return trace().running.load(); });
        // Here sleep stays available during the run, unlike with "Power On" in the first test,
        // because no insomnia request is taken for this application.
        safe_sleep = zelk_hal_power_sleep_available();
        loader_stop(rig.loader());
        // Two events from "Quick" and two from this application.
        rig.wait_events(4);
        // Shows that the end does not give back a request that was never taken.
        safe_after = zelk_hal_power_sleep_available();
        rig.stop();
    });
    EXPECT_EQ(events,
              (std::vector<LoaderEventType>{LoaderEventTypeApplicationBeforeLoad, LoaderEventTypeApplicationStopped}));
    EXPECT_NE(log.find("[I][Loader] App returned: 7\r\n"), std::string::npos) << log;
    size_t first = log.find("Application stopped. Free heap: ");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching from one character past the first hit finds a second line if there is one; npos
    // proves that the application was closed once.
    EXPECT_EQ(log.find("Application stopped. Free heap: ", first + 1), std::string::npos) << log;
    EXPECT_TRUE(safe_sleep);
    EXPECT_TRUE(safe_after);
}

TEST_F(Loader, TheAutorunApplicationStartsBeforeTheLoopRuns) {
    static std::string started;
    static std::string log;
    kernel_test::run_in_task([] {
        // Starts before the rig, unlike in the other tests, because the autorun line is logged
        // before the loop runs and would otherwise be missed.
        LogCapture capture;
        capture.start();
        Rig rig;
        rig.start("Echo");
        wait_until([] { return trace().running.load(); });
        started = trace().name;
        loader_stop(rig.loader());
        rig.wait_events(2);
        rig.stop();
        // The same rig is started a second time, which is possible only because stop() has taken
        // down the first loader.
        rig.start("");  // an empty name starts nothing
        zelk_delay_ms(20);
        // Adds a suffix if anything runs after all, so the single comparison with "Echo" covers
        // both starts.
        started += loader_is_locked(rig.loader()) ? " and more" : "";
        rig.stop();
        log = capture.stop();
    });
    EXPECT_EQ(started, "Echo");
    EXPECT_NE(log.find("[I][Loader] Starting autorun app: Echo\r\n"), std::string::npos) << log;
    // The capture spans both starts, so this also proves that the empty name is not even
    // announced.
    EXPECT_EQ(log.find("Starting autorun app: \r\n"), std::string::npos) << log;
}

// Hooks -----------------------------------------------------------------------

std::atomic<int> s_hooks_running{0};
std::atomic<int> s_hooks_done{0};
// Stays false until the test has seen all five hooks running, or has given up waiting.
std::atomic<bool> s_hooks_release{false};
// One slot for each hook, written by that hook's thread alone. The test reads them after the
// counters have reached five, so no lock is needed.
std::string s_hook_names[5];
std::string s_hook_appids[5];

// A hook is a plain function without a context, so its index comes as a template argument:
// blocking_hook<2> fills slot 2.
template <int N>
void blocking_hook() {
    s_hook_names[N] = zelk_thread_get_name(zelk_thread_get_current_id());
    s_hook_appids[N] = zelk_thread_get_appid(zelk_thread_get_current_id());
    // Raised after the two slots are written, so a hook that is counted has already left its name
    // and application id.
    s_hooks_running++;
    while(!s_hooks_release.load()) zelk_delay_ms(1);
    s_hooks_done++;
}

TEST_F(Loader, StartHooksRunConcurrentlyEachInItsOwnThread) {
    static const VarnockInternalOnStartHook hooks[] = {blocking_hook<0>, blocking_hook<1>, blocking_hook<2>,
                                                       blocking_hook<3>, blocking_hook<4>};
    static bool all_at_once, all_done;
    static std::string log;
    kernel_test::run_in_task([] {
        LogCapture capture;
        capture.start();
        // Must return while all the hooks are still blocked. If it waited for the first one, the
        // release below would never be reached.
        loader_run_start_hooks(hooks, std::size(hooks));
        // Each hook holds its thread: they can only all be running together
        // when none waits for another.
        all_at_once = wait_until([] { return s_hooks_running.load() == 5; });
        // Set even when the wait has failed, so that the hook threads can end.
        s_hooks_release = true;
        all_done = wait_until([] { return s_hooks_done.load() == 5; });
        log = capture.stop();
    });
    EXPECT_TRUE(all_at_once);
    EXPECT_TRUE(all_done);
    for(int i = 0; i < 5; ++i) {
        EXPECT_EQ(s_hook_names[i], "Hook thread") << i;
        EXPECT_EQ(s_hook_appids[i], "loader") << i;
    }
    EXPECT_NE(log.find("[I][Loader] Executing 5 system start hooks\r\n"), std::string::npos) << log;
}

// The scrubber ("Init") tells the loader that an application has ended. It
// must not wait for the loader: while the loader thread is held (here in an
// application's signal callback) and its one-message queue is full, every
// other thread's end still gets scrubbed.
int32_t ends_at_once(void*) { return 0; }

TEST_F(Loader, TheScrubberNeverWaitsForABusyLoader) {
    static bool held, other_scrubbed, queued_answered, stopped_after;
    static std::atomic<bool> queued_done{false};
    kernel_test::run_in_task([] {
        Rig rig;
        rig.start();
        // The lambdas given to spawn capture nothing either, so they find the rig through this
        // pointer.
        static Rig* r;
        r = &rig;
        loader_start(rig.loader(), "Echo", nullptr, nullptr);
        wait_until([] { return trace().running.load(); });

        // The loader thread is held in the application's callback ...
        kernel_test::spawn([] { loader_send_signal(r->loader(), ZelkSignalCustom + 1, nullptr); }, 16, "holder");
        held = wait_until([] { return trace().holding.load(); });
        // ... its queue is filled by a caller that now waits ...
        kernel_test::spawn(
            [] {
                // The queue takes one message, so this single call fills it while the loader
                // thread is held. It returns only once the loader is free again.
                loader_is_locked(r->loader());
                queued_done = true;
            },
            16, "queued");
        // Without this wait the application could end while the queue still has room, and the case
        // under test would not arise.
        wait_until([] { return zelk_message_queue_get_space(r->loader()->queue) == 0; });
        // ... and the application ends: its end reaches "Init".
        zelk_event_loop_stop(trace().loop.load());
        wait_until([] { return !trace().running.load(); });

        // A thread that has nothing to do with the loader. If "Init" were stuck on the full queue,
        // nobody would scrub this one and the wait below would run out.
        ZelkThread* other = zelk_thread_alloc_ex("other", 1024, ends_at_once, nullptr);
        zelk_thread_start(other);
        other_scrubbed = wait_until([other] { return zelk_thread_get_state(other) == ZelkThreadStateStopped; });
        // Freed only when it has stopped. After a failed wait it is left alone, so that the test
        // can still release the loader and report.
        if(other_scrubbed) zelk_thread_free(other);

        // Comes after the check on the other thread, which means something only while the loader
        // is still held.
        trace().release_hold = true;
        // Once free, the loader must answer the call that was waiting in its queue.
        queued_answered = wait_until([] { return queued_done.load(); });
        // The end that was reported while the loader was busy must not be lost: Stopped arrives
        // late, as the second event.
        stopped_after = rig.wait_events(2);
        rig.stop();
    });
    EXPECT_TRUE(held);
    EXPECT_TRUE(other_scrubbed);
    EXPECT_TRUE(queued_answered);
    EXPECT_TRUE(stopped_after);
}

}  // namespace
