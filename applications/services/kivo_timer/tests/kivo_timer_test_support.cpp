/*
 * Runs the focus-timer service against in-memory files, a settable clock and counted application
 * calls, and turns what it publishes into text that a test can compare. start_runtime puts the
 * fakes in place once; Rig then starts a service thread and subscribes record_event. A test moves
 * the clock through Rig, which can wait until the service has read it, and take() hands over the
 * recorded events as text. The threads share the clock's atomics and the event buffer, whose count
 * is raised after an entry is complete. Rig::start must come before the calls that reach the
 * service.
 */
#include "kivo_timer_test_support.h"

#include "runtime_test_support.h"

#include <desktop.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstring>
#include <mutex>

namespace kivo_timer_test {

namespace {

FakeFiles s_files;
FakeClock s_clock;
FakeApp s_app;

// One open file, passed to the service as an opaque KivoTimerSettingsFile pointer. It holds the
// path rather than the data, so size and read look the content up afresh on each call.
struct FileHandle {
    std::string path;
    size_t position = 0;
    bool write = false;
};

// A missing path gives null and is not counted, so opens and closes match once the handles given
// out are closed.
KivoTimerSettingsFile* open_read(const char* path, void*) {
    auto it = s_files.files.find(path);
    if(it == s_files.files.end()) return nullptr;
    s_files.opens++;
    return reinterpret_cast<KivoTimerSettingsFile*>(new FileHandle{path, 0, false});
}

FileHandle* handle(KivoTimerSettingsFile* file) { return reinterpret_cast<FileHandle*>(file); }

uint64_t size(KivoTimerSettingsFile* file, void*) { return s_files.files[handle(file)->path].size(); }

size_t read(KivoTimerSettingsFile* file, void* buffer, size_t count, void*) {
    FileHandle* h = handle(file);
    const std::string& data = s_files.files[h->path];
    // Cut first to what is left after the position, then shortened by the fault setting, with zero
    // as the floor. With 10 bytes left, a request for 64 and short_read_by at 3, 7 bytes are
    // copied and the position moves by 7.
    size_t n = std::min(count, data.size() - h->position);
    n = n > s_files.short_read_by ? n - s_files.short_read_by : 0;
    memcpy(buffer, data.data() + h->position, n);
    h->position += n;
    return n;
}

void close(KivoTimerSettingsFile* file, void*) {
    s_files.closes++;
    delete handle(file);
}

// As the card does it: a failed write leaves the target as it was.
bool replace(const char* path, const char* text, size_t count, void*) {
    // Either fault refuses the whole save before the map is touched; how large short_write_by is
    // makes no difference here.
    if(s_files.fail_open_write || s_files.short_write_by > 0) return false;
    s_files.files[path].assign(text, count);
    return true;
}

// Moves the content stored under the path plus ".tmp" onto the path itself. Without such an entry
// it returns false and the target stays as it is.
bool restore(const char* path, void*) {
    auto temp = s_files.files.find(std::string(path) + ".tmp");
    if(temp == s_files.files.end()) return false;
    s_files.files[path] = temp->second;
    // Inserting into a std::map leaves other iterators valid, so temp still points at its entry
    // after the line above.
    s_files.files.erase(temp);
    return true;
}

const KivoTimerSettingsFileIo kFakeIo = {open_read, size, read, close, replace, restore, nullptr};

int64_t clock_now(void*) {
    // Counted before the time is loaded. Rig::at stores the time and then samples the count, so a
    // read counted after that sample loads the new time; in the reverse order a poll could be
    // counted with the old one.
    s_clock.reads.fetch_add(1);
    return s_clock.now_ms.load();
}

void app_show(void*) { s_app.show_calls++; }
void app_exit(void*) { s_app.exit_calls++; }
// A refused request counts as a call too, but leaves last_replace alone. With replace_refusals at
// 2, the third request is the first one accepted, and replace_calls is then 3.
bool desktop_replace(void*, const char* name, const char* args) {
    s_app.replace_calls++;
    if(s_app.replace_refusals.load() > 0) {
        s_app.replace_refusals--;
        return false;
    }
    s_app.last_replace = std::string(name) + " " + args;
    return true;
}
const KivoTimerAppLink kFakeLink = {app_show, app_exit, desktop_replace};

// Recorded hub events: written by the service thread only, read by the test
// task below the published count.
constexpr size_t kMaxEvents = 4096;
KivoTimerEvent s_events[kMaxEvents];
std::atomic<size_t> s_event_count{0};

void record_event(const void* message, void*) {
    size_t n = s_event_count.load();
    // Once the buffer is full, later events are dropped and the first 4096 are kept.
    if(n >= kMaxEvents) return;
    memcpy(&s_events[n], message, sizeof(KivoTimerEvent));
    // Raised after the copy, so a reader that sees the new count finds the entry complete.
    s_event_count.store(n + 1);
}

const char* snapshot_type_name(KivoTimerSnapshotType type) {
    switch(type) {
    case KivoTimerSnapshotTypeNotStarted: return "NOT_STARTED";
    case KivoTimerSnapshotTypeInfinite: return "INFINITE";
    case KivoTimerSnapshotTypeSimple: return "SIMPLE";
    case KivoTimerSnapshotTypeInterval: return "INTERVAL";
    default: return "?";
    }
}

// The timer is allocated, run and freed on this one thread. The loop returns after Rig::stop has
// stopped it, and the free is done before the join there ends.
int32_t service_body(void* context) {
    auto* slot = static_cast<std::atomic<KivoTimer*>*>(context);
    KivoTimer* timer = kivo_timer_alloc();
    slot->store(timer);
    zelk_event_loop_run(timer->event_loop);
    kivo_timer_free(timer);
    return 0;
}

std::atomic<KivoTimer*> s_service{nullptr};

}  // namespace

FakeFiles& fake_files() { return s_files; }
FakeClock& fake_clock() { return s_clock; }
FakeApp& fake_app() { return s_app; }

void FakeFiles::install() { kivo_timer_settings_set_file_io(&kFakeIo); }
// Clears contents, faults and counts but leaves the installed functions in place, so no new
// install is needed afterwards.
void FakeFiles::reset() {
    files.clear();
    fail_open_write = false;
    short_read_by = short_write_by = 0;
    opens = closes = 0;
}
void FakeClock::install() { kivo_timer_set_clock(clock_now, nullptr); }
void FakeApp::install() { kivo_timer_set_app_link(&kFakeLink); }
void FakeApp::reset() {
    show_calls = exit_calls = replace_calls = replace_refusals = 0;
    last_replace.clear();
}

std::string describe(const KivoTimerEvent& event) {
    char text[64];
    switch(event.type) {
    case KivoTimerEventTypeTick:
        snprintf(text, sizeof(text), "Tick(%u/%u)", (unsigned)event.time.elapsed_s, (unsigned)event.time.remain_s);
        break;
    case KivoTimerEventTypeModeChanged:
        snprintf(text, sizeof(text), "Mode(%s)", kivo_timer_get_mode_name(event.mode));
        break;
    case KivoTimerEventTypeStateChanged:
        snprintf(text, sizeof(text), "State(%s)", kivo_timer_get_state_name(event.state));
        break;
    case KivoTimerEventTypeIntervalEnded:
        snprintf(text, sizeof(text), "Ended(%s)", event.is_force_ended ? "true" : "false");
        break;
    case KivoTimerEventTypeTimerPaused:
        snprintf(text, sizeof(text), "Paused(%s)", event.timer_paused.is_paused ? "true" : "false");
        break;
    case KivoTimerEventTypeUserInteracted:
        snprintf(text, sizeof(text), "User(%s)", snapshot_type_name(event.user_interacted.snapshot.type));
        break;
    // An unknown type keeps its number in the text, so a failed comparison still shows what
    // arrived.
    default: snprintf(text, sizeof(text), "Unknown(%d)", (int)event.type); break;
    }
    return text;
}

void Rig::start() {
    // The count and the clock are set before the thread starts, because the service reads that
    // clock and its events are stored from index zero.
    s_event_count.store(0);
    taken_ = 0;
    s_clock.now_ms.store(start_ms_);
    s_service.store(nullptr);
    ZelkThread* thread = zelk_thread_alloc_ex("KivoTimer", 16384, service_body, &s_service);
    zelk_thread_set_appid(thread, "kivo_timer");
    zelk_thread_start(thread);
    thread_ = thread;
    timer_ = static_cast<KivoTimer*>(zelk_record_open(RECORD_KIVO_TIMER));
    // Events published before this point are not recorded.
    subscription_ = zelk_pubsub_subscribe(kivo_timer_get_pubsub(timer_), record_event, nullptr);
}

void Rig::stop() {
    // The recorder leaves first, so events from the shutdown stay out of the recording.
    zelk_pubsub_unsubscribe(kivo_timer_get_pubsub(timer_), static_cast<ZelkPubSubSubscription*>(subscription_));
    // Fetched while the record is still held, since the service frees the timer on its own thread
    // once the loop stops.
    ZelkEventLoop* loop = timer_->event_loop;
    zelk_record_close(RECORD_KIVO_TIMER);
    zelk_event_loop_stop(loop);
    auto* thread = static_cast<ZelkThread*>(thread_);
    zelk_thread_join(thread);
    zelk_thread_free(thread);
    timer_ = nullptr;
}

std::vector<std::string> Rig::take() {
    // Read once: an event that arrives during the loop is left for the next take.
    size_t n = s_event_count.load();
    std::vector<std::string> out;
    for(size_t i = taken_; i < n; ++i) out.push_back(describe(s_events[i]));
    taken_ = n;
    return out;
}

// Searches the whole recording, including events already taken, and lets a later match overwrite
// an earlier one. With no match the snapshot is all zeros.
KivoTimerSnapshot Rig::last_user_snapshot() {
    KivoTimerSnapshot snapshot{};
    size_t n = s_event_count.load();
    for(size_t i = 0; i < n; ++i) {
        if(s_events[i].type == KivoTimerEventTypeUserInteracted) snapshot = s_events[i].user_interacted.snapshot;
    }
    return snapshot;
}

// The state is dropped; the call is made for its round trip to the service, which lets a poll
// under way finish.
void Rig::barrier() { (void)kivo_timer_get_state(timer_); }

bool Rig::wait_for_poll() {
    uint32_t seen = s_clock.reads.load();
    // A poll comes every 33 ms while counting; 20 periods is plenty.
    for(int i = 0; i < 660; ++i) {
        // The count rises while the poll is still running, so the barrier has to follow before the
        // test looks at results.
        if(s_clock.reads.load() != seen) {
            barrier();
            return true;
        }
        zelk_delay_ms(1);
    }
    return false;
}

// Times count from the rig's start, not from the previous call: at(1000) and then at(3000) ends
// 3000 ms after the start.
bool Rig::at(int64_t ms) {
    s_clock.now_ms.store(start_ms_ + ms);
    return wait_for_poll();
}

bool Rig::poll() { return wait_for_poll(); }

void Rig::at_idle(int64_t ms, uint32_t settle_ms) {
    s_clock.now_ms.store(start_ms_ + ms);
    zelk_delay_ms(settle_ms);
    barrier();
}

KivoTimerConfig simple_config(uint32_t time_mn, bool demo) {
    KivoTimerConfig config{};
    config.mode = KivoTimerModeSimple;
    config.time_mn = time_mn;
    // The interval values are filled in although the mode is simple; fields not set here are zero
    // or false from the braces.
    config.work_time_mn = 20;
    config.rest_time_mn = 5;
    config.cycle_count = 3;
    config.enable_demo_mode = demo;
    return config;
}

KivoTimerConfig interval_config(uint32_t cycles, uint32_t work_mn, uint32_t rest_mn, bool autostart) {
    KivoTimerConfig config{};
    config.mode = KivoTimerModeInterval;
    config.time_mn = 20;
    config.work_time_mn = work_mn;
    config.rest_time_mn = rest_mn;
    config.cycle_count = cycles;
    config.enable_autostart = autostart;
    return config;
}

void start_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime_test::start();
        // The desktop's record, found by the service when it asks for the
        // application; its calls go through the fake link.
        static int desktop = 0;
        // The record needs only an address, and a static int gives one that outlasts this call.
        kernel_test::run_in_task([] { zelk_record_create(RECORD_DESKTOP, &desktop); });
        s_files.install();
        s_clock.install();
        s_app.install();
    });
}

}  // namespace kivo_timer_test
