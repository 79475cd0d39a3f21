/*
 * Runs a real loader on its own thread over fixed tables and lets a test watch it from outside.
 * Rig::start clears the shared statics, starts the service thread and waits until that thread
 * publishes its loader; Rig::stop ends the loop and joins the thread. Launched applications report
 * into one global AppTrace, hub events go into a counted array and log text into one string. This
 * state is file-wide, so one Rig and one LogCapture can be in use at a time.
 */
#include "loader_test_support.h"

#include "runtime_test_support.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <iterator>

namespace loader_test {

namespace {

AppTrace* s_trace = new AppTrace;

// Runs on the application's own thread. The strings are written before `running` and `starts`, so
// a test that waits on either atomic can then read them.
void note_start(void* context) {
    AppTrace& t = trace();
    ZelkThreadId self = zelk_thread_get_current_id();
    t.args_null = context == nullptr;
    t.args = context ? static_cast<const char*>(context) : "";
    t.name = zelk_thread_get_name(self);
    t.appid = zelk_thread_get_appid(self);
    t.thread = self;
    t.running = true;
    t.starts++;
}

// Records the signal before judging it, so refused signals show up too. The count rises after the
// append, which lets a test wait on it before reading the entry.
bool echo_signal(uint32_t signal, void* arg, void* context) {
    AppTrace& t = trace();
    t.signals.emplace_back(signal, arg);
    t.signal_count++;
    switch(signal) {
    case ZelkSignalExit: zelk_event_loop_stop(static_cast<ZelkEventLoop*>(context)); return true;
    case ZelkSignalAboutToExit: return true;
    case ZelkSignalCustom: return true;
    case ZelkSignalCustom + 1:
        // Handshake: the test waits for `holding`, does its work while the sender is stuck here,
        // then sets `release_hold`. While that stays set, later holds pass straight through.
        t.holding = true;
        while(!t.release_hold.load()) zelk_delay_ms(1);
        t.holding = false;
        return true;
    default: return false;
    }
}

// Runs an event loop with its own signal callback until told to exit.
int32_t echo_app(void* context) {
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    // Installed before note_start reports the application as running, so a test may signal it as
    // soon as it sees that.
    zelk_thread_set_signal_callback(zelk_thread_get_current(), echo_signal, loop);
    trace().loop = loop;
    note_start(context);
    zelk_event_loop_run(loop);
    trace().loop = nullptr;
    trace().running = false;
    // The callback's context is the loop, so it must be detached before the loop is freed.
    zelk_thread_set_signal_callback(zelk_thread_get_current(), nullptr, nullptr);
    zelk_event_loop_free(loop);
    return 0;
}

// No signal callback: only thread flag 0x1 ends it.
int32_t stubborn_app(void* context) {
    note_start(context);
    zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, ZelkWaitForever);
    trace().running = false;
    return 3;
}

// `running` is true only for a moment here; `starts` is the dependable sign that it ran.
int32_t quick_app(void* context) {
    note_start(context);
    trace().running = false;
    return 7;
}

const VarnockInternalApplication kSettings[] = {
    {echo_app, "Shared Name", "settings_shared", 2048, VarnockInternalApplicationFlagDefault},
};
const VarnockInternalApplication kSystem[] = {
    {echo_app, "Power On", "power_on", 2048, VarnockInternalApplicationFlagDefault},
    {echo_app, "Echo", "echo", 2048, VarnockInternalApplicationFlagDefault},
};
const VarnockInternalApplication kDebug[] = {
    {stubborn_app, "Stubborn", "stubborn", 2048, VarnockInternalApplicationFlagDefault},
    {echo_app, "debug_shared", "Echo", 2048, VarnockInternalApplicationFlagDefault},
};
const VarnockInternalApplication kApps[] = {
    {echo_app, "Shared Name", "app_shared", 2048, VarnockInternalApplicationFlagDefault},
    {quick_app, "Quick", "quick", 2048, VarnockInternalApplicationFlagDefault},
    {echo_app, "Insomnia Safe", "safe", 2048, VarnockInternalApplicationFlagInsomniaSafe},
};

// Hub events, written on "LoaderSrv" only; read below the published count.
constexpr size_t kMaxEvents = 256;
LoaderEventType s_events[kMaxEvents];
std::atomic<size_t> s_event_count{0};

void record_event(const void* message, void*) {
    size_t n = s_event_count.load();
    // The slot is filled before the new count is published, and with a single writer a plain load
    // and store suffice. The 257th event of a run halts here instead of writing past the array.
    zelk_check(n < kMaxEvents);
    s_events[n] = static_cast<const LoaderEvent*>(message)->type;
    s_event_count.store(n + 1);
}

// Hand-over between Rig::start and the service thread: `autorun` goes in, and a non-null `loader`
// coming back means ready.
struct ServiceStart {
    const char* autorun;
    std::atomic<Loader*> loader{nullptr};
};

int32_t service_body(void* context) {
    auto* start = static_cast<ServiceStart*>(context);
    Loader* loader = loader_alloc(kTables);
    zelk_record_create(RECORD_LOADER, loader);
    // Subscribed before anything runs, so that an autorun start is seen.
    ZelkPubSubSubscription* subscription = zelk_pubsub_subscribe(loader->pubsub, record_event, nullptr);
    loader_start_autorun(loader, start->autorun);
    // Published after the autorun call, so Rig::start does not return before that call has been
    // made.
    start->loader = loader;
    zelk_event_loop_run(loader->event_loop);
    // The hub is reached through the loader, so the subscription has to go before loader_free; the
    // record goes first too, so that it never names a freed loader.
    zelk_pubsub_unsubscribe(loader->pubsub, subscription);
    zelk_check(zelk_record_destroy(RECORD_LOADER));
    loader_free(loader);
    return 0;
}

ZelkThread* s_service_thread = nullptr;
ServiceStart s_start;

std::string s_log;
void capture_log(const uint8_t* data, size_t size, void*) { s_log.append(reinterpret_cast<const char*>(data), size); }
const ZelkLogHandler kCapture = {capture_log, nullptr};

}  // namespace

const LoaderAppTable kTables[kLoaderAppTableCount] = {
    {kSettings, std::size(kSettings)},
    {kSystem, std::size(kSystem)},
    {kDebug, std::size(kDebug)},
    {kApps, std::size(kApps)},
};

AppTrace& trace() { return *s_trace; }

// The atomics make AppTrace unassignable, so it is replaced whole. References taken from trace()
// earlier dangle afterwards.
void reset_trace() {
    delete s_trace;
    s_trace = new AppTrace;
}

bool wait_until(const std::function<bool()>& condition, uint32_t timeout_ms) {
    uint32_t start = zelk_get_tick();
    while(!condition()) {
        // Unsigned subtraction keeps the elapsed time right when the tick counter wraps. The
        // condition is tested first, so it gets one try even with a timeout of 0.
        if(zelk_get_tick() - start > timeout_ms) return false;
        zelk_delay_ms(1);
    }
    return true;
}

void Rig::start(const char* autorun) {
    s_event_count = 0;
    reset_trace();
    s_start.autorun = autorun;
    s_start.loader = nullptr;
    s_service_thread = zelk_thread_alloc_ex("LoaderSrv", 2048, service_body, &s_start);
    zelk_thread_set_appid(s_service_thread, "loader");
    zelk_thread_start(s_service_thread);
    zelk_check(wait_until([] { return s_start.loader.load() != nullptr; }));
    loader_ = s_start.loader;
}

void Rig::stop() {
    zelk_event_loop_stop(loader_->event_loop);
    // The service thread frees the loader itself, so loader_ is dead once the join returns.
    zelk_thread_join(s_service_thread);
    zelk_thread_free(s_service_thread);
    s_service_thread = nullptr;
    loader_ = nullptr;
}

std::vector<LoaderEventType> Rig::events() const {
    return std::vector<LoaderEventType>(s_events, s_events + s_event_count.load());
}

bool Rig::wait_events(size_t count, uint32_t timeout_ms) const {
    return wait_until([count] { return s_event_count.load() >= count; }, timeout_ms);
}

void LogCapture::start() {
    s_log.clear();
    zelk_log_add_handler(kCapture);
}

std::string LogCapture::stop() {
    zelk_log_remove_handler(kCapture);
    // Without the colour sequences ("\x1b[0;32m" and the like).
    std::string plain;
    for(size_t i = 0; i < s_log.size(); ++i) {
        if(s_log[i] == '\x1b') {
            // Skips to the closing 'm', and the loop's ++i steps past it: "\x1b[0;32mHi" gives
            // "Hi". An escape without a later 'm' is kept as text.
            size_t end = s_log.find('m', i);
            if(end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain.push_back(s_log[i]);
    }
    return plain;
}

void start_runtime() { runtime_test::start(); }

}  // namespace loader_test
