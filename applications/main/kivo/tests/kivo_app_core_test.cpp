// The application's queues on its own thread: requests that other threads
// post (ShowTimer, RequestExit) and their drops when the queue is full,
// custom events from other threads, and Back presses handed to the scene
// manager. The scenes here only record what reaches them.
#include "kivo_app_i.h"

#include <runtime_test_support.h>

#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const char* const kNames[KivoAppSceneIdMax] = {"Start",  "Overview", "Timer",      "Next",       "Progress", "Ending",
                                               "Finish", "Setup",    "SetupTimer", "SetupTheme", "ShowTimer"};

struct Trace {
    std::vector<std::string> lines;
    // Ends the application once this many lines are recorded (0: never).
    size_t stop_after = 0;
    bool consume = true;
} g_trace;

KivoApp* g_app = nullptr;

void record(const std::string& line) {
    g_trace.lines.push_back(line);
    if(g_trace.stop_after && g_trace.lines.size() >= g_trace.stop_after) kivo_exit(g_app);
}

template <int Id>
void enter(void*) {
    record(std::string("enter ") + kNames[Id]);
}
template <int Id>
void leave(void*) {
    record(std::string("exit ") + kNames[Id]);
}
template <int Id>
bool event(const SceneManagerEvent* e, void*) {
    record(std::string(kNames[Id]) + (e->type == SceneManagerEventTypeBack ? " back" : " custom ") +
           (e->type == SceneManagerEventTypeBack ? "" : std::to_string(e->event)));
    return g_trace.consume;
}

template <int... Ids>
struct SceneTable {
    static constexpr Scene scenes[] = {{enter<Ids>, leave<Ids>, event<Ids>, 0}...};
    static constexpr const Scene* table[] = {&scenes[Ids]...};
};
using Scenes = SceneTable<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10>;

// Runs `body` in a new thread of the runtime at `priority` and waits for it.
void start_and_join(const char* name, uint32_t priority, const std::function<void()>& body) {
    ZelkThread* thread = zelk_thread_alloc_ex(
        name, 4096,
        [](void* context) -> int32_t {
            (*static_cast<const std::function<void()>*>(context))();
            return 0;
        },
        const_cast<std::function<void()>*>(&body));
    zelk_thread_set_priority(thread, ZelkThreadPriority(priority));
    zelk_thread_start(thread);
    zelk_thread_join(thread);
    zelk_thread_free(thread);
}

// Runs `body` as the application thread would.
void run_thread(const std::function<void()>& body) {
    kernel_test::run_in_task([&] { start_and_join("kivo", 16, body); });
}

// From the application thread: runs `body` at once in another thread that
// takes the CPU from it, and waits for it to end.
void from_other_thread(const std::function<void()>& body) { start_and_join("other", 20, body); }

class KivoAppQueues : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_test::start(); }
    void SetUp() override { g_trace = Trace{}; }

    // Builds the application's queues on the application thread, enters
    // `scenes`, runs `before` (which may post from other threads), then the
    // event loop until a scene ends it, and frees everything.
    void run(KivoAppRunMode run_mode, std::initializer_list<uint32_t> scenes, const std::function<void()>& before) {
        run_thread([&] {
            KivoApp app;
            memset(&app, 0, sizeof(app));
            app.run_mode = run_mode;
            g_app = &app;
            kivo_queues_alloc(&app, Scenes::table);
            const size_t stop_after = g_trace.stop_after;
            g_trace.stop_after = 0;
            for(uint32_t id : scenes) scene_manager_next_scene(app.scene_manager, id);
            g_trace.lines.clear();
            g_trace.stop_after = stop_after;
            before();
            zelk_event_loop_run(app.event_loop);
            show_timer_requested = app.show_timer_requested;
            kivo_queues_free(&app);
            g_app = nullptr;
        });
    }
    bool show_timer_requested = false;
    using Lines = std::vector<std::string>;
};

TEST_F(KivoAppQueues, ShowTimerGoesToTheShowTimerSceneUnlessTheTimerIsShown) {
    g_trace.stop_after = 2;
    run(KivoAppRunModeNormal, {KivoAppSceneIdStart}, [] { from_other_thread([] { kivo_show_timer(g_app); }); });
    EXPECT_EQ(g_trace.lines, (Lines{"exit Start", "enter ShowTimer", "exit ShowTimer"}));
    EXPECT_TRUE(show_timer_requested);

    // On the Timer scene the request changes nothing; the RequestExit after
    // it (from the mode switch: run mode Normal) reaches the scene as the
    // return-to-start event.
    g_trace = Trace{};
    g_trace.stop_after = 1;
    run(KivoAppRunModeNormal, {KivoAppSceneIdStart, KivoAppSceneIdTimer}, [] {
        from_other_thread([] { kivo_show_timer(g_app); });
        // Handled here, on the application thread, before the next request.
        kivo_api_queue_callback(g_app->api_queue, g_app);
        EXPECT_TRUE(g_trace.lines.empty());
        from_other_thread([] { kivo_request_exit(g_app); });
    });
    EXPECT_EQ(g_trace.lines, (Lines{"Timer custom 141", "exit Timer"}));
    EXPECT_FALSE(show_timer_requested);
}

TEST_F(KivoAppQueues, RequestExitEndsTheApplicationStartedForARunningTimer) {
    run(KivoAppRunModeTimer, {KivoAppSceneIdTimer}, [] { from_other_thread([] { kivo_request_exit(g_app); }); });
    // The loop ended without any scene being told; freeing exits the scene.
    EXPECT_EQ(g_trace.lines, (Lines{"exit Timer"}));
}

// The timer service never waits for the application: a second request
// that finds the one-message queue full is dropped, not queued or waited for.
TEST_F(KivoAppQueues, ARequestFindingTheQueueFullIsDropped) {
    g_trace.stop_after = 2;
    run(KivoAppRunModeNormal, {KivoAppSceneIdStart}, [] {
        from_other_thread([] {
            kivo_show_timer(g_app);
            kivo_show_timer(g_app);
            kivo_request_exit(g_app);
        });
    });
    // Only the first request was handled (a second ShowTimer would have
    // entered the scene again, a RequestExit sent 141).
    EXPECT_EQ(g_trace.lines, (Lines{"exit Start", "enter ShowTimer", "exit ShowTimer"}));
}

TEST_F(KivoAppQueues, CustomEventsFromOtherThreadsAreDroppedWhenTheQueueIsFull) {
    g_trace.stop_after = KIVO_APP_EVENT_QUEUE_SIZE;
    run(KivoAppRunModeNormal, {KivoAppSceneIdStart}, [] {
        from_other_thread([] {
            for(uint32_t i = 0; i < KIVO_APP_EVENT_QUEUE_SIZE + 3; ++i) kivo_send_custom_event(g_app, i);
        });
    });
    Lines expected;
    for(uint32_t i = 0; i < KIVO_APP_EVENT_QUEUE_SIZE; ++i) expected.push_back("Start custom " + std::to_string(i));
    expected.push_back("exit Start");
    EXPECT_EQ(g_trace.lines, expected);
}

// Back presses from the GUI's input callback go to the scene manager; one
// that no scene consumes steps back, and one that empties the stack ends
// the application.
// Back presses reach the scene manager through the GUI's input callback,
// which takes nothing else; one that no scene consumes steps back, and one
// that empties the stack ends the application.
TEST_F(KivoAppQueues, OnlyShortBackPressesGoToTheScenesAndAnEmptyStackEndsTheApplication) {
    g_trace.consume = false;
    run(KivoAppRunModeNormal, {KivoAppSceneIdStart, KivoAppSceneIdSetup}, [] {
        from_other_thread([] {
            struct Case {
                InputKey key;
                InputType type;
                bool consumed;
            };
            for(const Case& c :
                {Case{InputKeyBack, InputTypePress, false}, Case{InputKeyBack, InputTypeLong, false},
                 Case{InputKeyOk, InputTypeShort, false}, Case{InputKeyBack, InputTypeShort, true},
                 Case{InputKeyBack, InputTypeRelease, false}, Case{InputKeyBack, InputTypeShort, true}}) {
                const InputEvent event = {c.key, c.type, 0, 0};
                EXPECT_EQ(kivo_gui_input_callback(&event, g_app), c.consumed) << int(c.key) << " " << int(c.type);
            }
        });
    });
    EXPECT_EQ(g_trace.lines, (Lines{"Setup back", "exit Setup", "enter Start", "Start back", "exit Start"}));
}

// The GUI thread holds the GUI lock when it calls: a press that finds the
// queue full is dropped, never waited for.
TEST_F(KivoAppQueues, BackPressesFindingTheInputQueueFullAreDropped) {
    run(KivoAppRunModeNormal, {KivoAppSceneIdStart}, [] {
        from_other_thread([] {
            const InputEvent back = {InputKeyBack, InputTypeShort, 0, 0};
            for(int i = 0; i < KIVO_APP_INPUT_QUEUE_SIZE + 4; ++i) EXPECT_TRUE(kivo_gui_input_callback(&back, g_app));
        });
        g_trace.stop_after = KIVO_APP_INPUT_QUEUE_SIZE;
    });
    Lines expected(KIVO_APP_INPUT_QUEUE_SIZE, "Start back");
    expected.push_back("exit Start");
    EXPECT_EQ(g_trace.lines, expected);
}

}  // namespace

namespace {

// The application thread is the event queue's only reader: an event it
// sends while the queue is full must neither wait for room (for ever) nor
// be lost, and comes after the queued ones.
TEST_F(KivoAppQueues, TheApplicationThreadsOwnEventsFindingTheQueueFullComeAfterIt) {
    g_trace.stop_after = KIVO_APP_EVENT_QUEUE_SIZE + 2;
    run(KivoAppRunModeNormal, {KivoAppSceneIdStart}, [] {
        from_other_thread([] {
            for(uint32_t i = 0; i < KIVO_APP_EVENT_QUEUE_SIZE; ++i) kivo_send_custom_event(g_app, i);
        });
        kivo_send_custom_event(g_app, KivoCustomEventReturnToStart);
        kivo_send_custom_event(g_app, KivoCustomEventAnimationCompleted);
    });
    Lines expected;
    for(uint32_t i = 0; i < KIVO_APP_EVENT_QUEUE_SIZE; ++i) expected.push_back("Start custom " + std::to_string(i));
    expected.push_back("Start custom 141");
    expected.push_back("Start custom 142");
    expected.push_back("exit Start");
    EXPECT_EQ(g_trace.lines, expected);
}

}  // namespace
