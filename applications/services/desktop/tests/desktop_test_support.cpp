/*
 * Runs a real loader and a real desktop on threads of their own for each test, over applications
 * that do little more than record their start. start_desktop brings the switch state up first,
 * then the loader, then the desktop; each service thread publishes its pointer in the shared `s`
 * once it is built, and the test thread polls for it. Applications append to a start log that the
 * test reads back through starts and wait_starts. TearDown takes the services down in the opposite
 * order, so that no desktop is left to start another application.
 */
#include "desktop_test_support.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>

#include <iterator>

namespace desktop_test {

Hold g_hold_about_to_exit;
Hold g_hold_stopped;

namespace {

// Written by the running application (one at a time), read below the count.
constexpr size_t kMaxStarts = 64;
struct StartEntry {
    char name[32];
    char args[96];
};
StartEntry s_starts[kMaxStarts];
std::atomic<size_t> s_start_count{0};
std::atomic<size_t> s_about_to_exit{0};
std::atomic<ZelkThreadId> s_running_thread{nullptr};

// Ends an echo application the way ZelkSignalExit does, but is sent by end_running_app, so the
// desktop sees an end it did not ask for.
constexpr uint32_t kEndBySelf = ZelkSignalCustom;

// The count is stored last: a test that sees n + 1 starts finds entry n complete and
// s_running_thread already set. A plain load and store is enough because one application runs at a
// time. With 64 entries the 65th start fails the check.
void note_start(void* context) {
    const size_t n = s_start_count.load();
    zelk_check(n < kMaxStarts);
    snprintf(s_starts[n].name, sizeof s_starts[n].name, "%s", zelk_thread_get_name(zelk_thread_get_current_id()));
    // Arguments beyond 95 characters are cut, and a null context is recorded as "-".
    snprintf(s_starts[n].args, sizeof s_starts[n].args, "%s", context ? static_cast<const char*>(context) : "-");
    s_running_thread = zelk_thread_get_current_id();
    s_start_count.store(n + 1);
}

bool echo_signal(uint32_t signal, void* arg, void* context) {
    (void)arg;
    auto* loop = static_cast<ZelkEventLoop*>(context);
    switch(signal) {
    case ZelkSignalExit:
    case kEndBySelf: zelk_event_loop_stop(loop); return true;
    case ZelkSignalAboutToExit:
        s_about_to_exit++;
        g_hold_about_to_exit.reach();
        return true;
    default: return false;
    }
}

int32_t echo_app(void* context) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    // Installed before the start is noted, so a test that has seen the start can signal the
    // application at once. It is cleared again before the loop is freed, since the loop is the
    // callback's context.
    zelk_thread_set_signal_callback(zelk_thread_get_current(), echo_signal, loop);
    note_start(context);
    zelk_event_loop_run(loop);
    zelk_thread_set_signal_callback(zelk_thread_get_current(), nullptr, nullptr);
    zelk_event_loop_free(loop);
    return 0;
}

// No signal callback: only thread flag 0x1 ends it.
int32_t stubborn_app(void* context) {
    note_start(context);
    zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, ZelkWaitForever);
    return 0;
}

const VarnockInternalApplication kSettings[] = {
    {echo_app, "Settings menu", "settings_menu", 2048, VarnockInternalApplicationFlagDefault},
};
const VarnockInternalApplication kSystem[] = {
    {echo_app, "AppsMenu", "apps_menu", 2048, VarnockInternalApplicationFlagDefault},
    {echo_app, "Power On", "power_on", 2048, VarnockInternalApplicationFlagDefault},
    {echo_app, "Message", "message", 2048, VarnockInternalApplicationFlagDefault},
    {echo_app, "Software Power Off", "soft_off", 2048, VarnockInternalApplicationFlagDefault},
};
const VarnockInternalApplication kDebug[] = {
    {stubborn_app, "Stubborn", "stubborn", 2048, VarnockInternalApplicationFlagDefault},
};
const VarnockInternalApplication kApps[] = {
    {echo_app, "Kivo", "kivo", 2048, VarnockInternalApplicationFlagDefault},
};
const LoaderAppTable kTables[kLoaderAppTableCount] = {
    {kSettings, std::size(kSettings)},
    {kSystem, std::size(kSystem)},
    {kDebug, std::size(kDebug)},
    {kApps, std::size(kApps)},
};

void overlay_lock(void*) { lv_lock(); }
void overlay_unlock(void*) { lv_unlock(); }

// Shared by the test, loader and desktop threads. Only the two pointers the test polls for are
// atomic; `overlay` is written before `desktop` is stored, so whoever has seen `desktop` set may
// read it.
struct Services {
    ZelkState* switch_state = nullptr;
    ZelkThread* loader_thread = nullptr;
    ZelkThread* desktop_thread = nullptr;
    lv_display_t* front = nullptr;
    std::atomic<Loader*> loader{nullptr};
    std::atomic<Desktop*> desktop{nullptr};
    DesktopOverlay* overlay = nullptr;
    ZelkPubSubSubscription* stopped_hold = nullptr;
};
Services s;

int32_t loader_body(void*) {
    Loader* loader = loader_alloc(kTables);
    s.loader = loader;
    zelk_event_loop_run(loader->event_loop);
    loader_free(loader);
    return 0;
}

int32_t desktop_body(void*) {
    lv_lock();
    Widget* root = reinterpret_cast<Widget*>(lv_display_get_layer_sys(s.front));
    lv_unlock();
    s.overlay = desktop_overlay_alloc_on(root, {overlay_lock, overlay_unlock, nullptr});
    Desktop* desktop = desktop_alloc_with(s.loader, s.overlay);
    desktop_follow_switch(desktop, s.switch_state);
    // Published only after the desktop follows the switch, so a set_switch made once start_desktop
    // has returned is not missed.
    s.desktop = desktop;
    zelk_event_loop_run(desktop->event_loop);
    desktop_free(desktop);
    desktop_overlay_free(s.overlay);
    return 0;
}

void stopped_hold_callback(const void* message, void*) {
    if(static_cast<const LoaderEvent*>(message)->type == LoaderEventTypeApplicationStopped) g_hold_stopped.reach();
}

// Takes the pointer by reference to null it, which is how TearDown knows that no desktop is
// running.
void join(ZelkThread*& thread) {
    zelk_thread_join(thread);
    zelk_thread_free(thread);
    thread = nullptr;
}

}  // namespace

// Returns at once unless armed. A release that falls between the two checks is not lost, because
// `released` stays set until the next arm.
void Hold::reach() {
    if(!armed.load()) return;
    holding = true;
    while(!released.load()) zelk_delay_ms(1);
    holding = false;
}

std::vector<Start> starts() {
    std::vector<Start> out;
    for(size_t i = 0; i < s_start_count.load(); ++i) out.push_back({s_starts[i].name, s_starts[i].args});
    return out;
}
size_t start_count() { return s_start_count.load(); }
size_t about_to_exit_count() { return s_about_to_exit.load(); }

bool wait_until(const std::function<bool()>& condition, uint32_t timeout_ms) {
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
    // 32 ticks. The condition is tested before the time, so one that already holds succeeds even
    // with a timeout of 0.
    const uint32_t start = zelk_get_tick();
    while(!condition()) {
        if(zelk_get_tick() - start > timeout_ms) return false;
        zelk_delay_ms(1);
    }
    return true;
}

void DesktopTest::SetUp() {
    AnimTest::SetUp();
    put(DESKTOP_OVERLAY_MASK_PATH, host_file(DESKTOP_MASK_FILE));
    // Resetting the count is enough: old entries stay in the array, but readers stop at the count.
    s_start_count = 0;
    s_about_to_exit = 0;
    g_hold_about_to_exit.release();
    g_hold_stopped.release();
    log_ = std::make_unique<log_capture::LogCapture>(ZelkLogLevelDebug);
}

void DesktopTest::start_desktop(uint8_t position) {
    s.front = front;
    s.switch_state = zelk_state_alloc(sizeof(uint8_t));
    zelk_state_set(s.switch_state, &position);
    // Cleared before the threads start, or the waits below would be met at once by pointers left
    // from an earlier round.
    s.loader = nullptr;
    s.desktop = nullptr;
    s.loader_thread = zelk_thread_alloc_ex("LoaderSrv", 2048, loader_body, nullptr);
    zelk_thread_set_appid(s.loader_thread, "loader");
    zelk_thread_start(s.loader_thread);
    ASSERT_TRUE(wait_until([] { return s.loader.load() != nullptr; }));
    // Older than the desktop's subscription, so called after it.
    s.stopped_hold = zelk_pubsub_subscribe(loader_get_pubsub(s.loader), stopped_hold_callback, nullptr);
    s.desktop_thread = zelk_thread_alloc_ex("DesktopSrv", 8192, desktop_body, nullptr);
    zelk_thread_set_appid(s.desktop_thread, "desktop");
    zelk_thread_start(s.desktop_thread);
    ASSERT_TRUE(wait_until([] { return s.desktop.load() != nullptr; }));
}

void DesktopTest::TearDown() {
    g_hold_about_to_exit.release();
    g_hold_stopped.release();
    // Null when start_desktop has not run since the last TearDown, as after a test that calls
    // TearDown and SetUp itself in a loop.
    if(s.desktop_thread) {
        zelk_event_loop_stop(s.desktop.load()->event_loop);
        join(s.desktop_thread);
        // Nothing restarts applications now: end the running one.
        Loader* loader = s.loader;
        // Echo applications stop on the loader's signal; Stubborn has no handler and needs its
        // thread flag instead.
        if(loader_stop(loader) == LoaderStatusErrorNoSignalHandler) zelk_thread_flags_set(s_running_thread, 0x1);
        EXPECT_TRUE(wait_until([loader] { return !loader_is_locked(loader); })) << "an application is still running";
        zelk_pubsub_unsubscribe(loader_get_pubsub(loader), s.stopped_hold);
        zelk_event_loop_stop(loader->event_loop);
        join(s.loader_thread);
        // Freed only after the desktop thread, which follows this state, has been joined.
        zelk_state_free(s.switch_state);
        s.switch_state = nullptr;
    }
    log_.reset();
    AnimTest::TearDown();
}

void DesktopTest::set_switch(uint8_t position) { zelk_state_set(s.switch_state, &position); }

Start DesktopTest::wait_starts(size_t count) {
    if(!wait_until([count] { return start_count() >= count; })) {
        ADD_FAILURE() << "only " << start_count() << " of " << count << " starts";
        return {};
    }
    // Let the desktop finish what it does after a start.
    wait_until([this] { return !transition_shown(); });
    // The start asked for, not the newest: with count 3 and four starts logged, this is index 2. A
    // timeout returns an empty Start, so the caller's name check fails as well.
    return starts()[count - 1];
}

bool DesktopTest::transition_shown() { return desktop_overlay_show_requested(s.overlay); }

// Only Stubborn waits for this flag, so it must be the application that started last.
void DesktopTest::end_stubborn_app() { zelk_thread_flags_set(s_running_thread, 0x1); }

void DesktopTest::end_running_app() { ASSERT_TRUE(loader_send_signal(s.loader, kEndBySelf, nullptr)); }

bool DesktopTest::debug_logged_within(const std::string& line, uint32_t timeout_ms) {
    return wait_until([this, &line] { return log_->has('D', "Desktop", line); }, timeout_ms);
}

Desktop* DesktopTest::desktop() const { return s.desktop; }
Loader* DesktopTest::loader() const { return s.loader; }
DesktopOverlay* DesktopTest::overlay() const { return s.overlay; }

}  // namespace desktop_test
