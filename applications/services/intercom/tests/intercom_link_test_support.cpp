/*
 * Starts the link under test on a simulated device and records what it does, so that test code on
 * host threads can wait for it and inspect it. Callbacks for log output, published events and
 * received frames append to lists guarded by one mutex and wake waiters through one condition
 * variable. The wait functions recheck their condition under that mutex, while the plain readers
 * return copies. Calls into the device's API are wrapped in a device task, and their results come
 * back through variables captured by reference. A start function has to run first, since it
 * installs the log handler and the event subscription.
 */
#include "intercom_link_test_support.h"

#include <zelk/core/log.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>
#include <zelk_hal.h>

#include <board/coprocessor.h>
#include <chip/models.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace intercom_test {

namespace {

// Never destroyed: the device's tasks go on logging and publishing while
// the process's exit handlers run.
std::mutex s_m;
std::condition_variable& s_cv = *new std::condition_variable;
std::vector<TimedEvent>& s_events = *new std::vector<TimedEvent>;
std::vector<LogLine>& s_log = *new std::vector<LogLine>;
std::string& s_partial = *new std::string;
std::string& s_all = *new std::string;
std::vector<Delivery>& s_deliveries = *new std::vector<Delivery>;

void on_event(const void* message, void*) {
    KernHostHeapScope host_heap;
    std::lock_guard<std::mutex> guard(s_m);
    // Stamped with both clocks: host milliseconds for comparison with now_ms(), device ticks for
    // periods that must not stretch when the host is slow.
    s_events.push_back({*static_cast<const IntercomEvent*>(message), now_ms(), (uint32_t)kern_tick_count()});
    s_cv.notify_all();
}

// A device log line starts with the tick it was written at.
int64_t device_stamp(const std::string& line) {
    // A line without a leading digit has no stamp and yields -1. Parsing stops at the first
    // non-digit, so "1234 [x]" yields 1234.
    if(line.empty() || line[0] < '0' || line[0] > '9') return -1;
    return std::strtoll(line.c_str(), nullptr, 10);
}

// Output may arrive in pieces that do not match lines. With "12 a\r\n13 b", "12 a" is stored as a
// line and "13 b" stays in s_partial until its newline comes. s_all keeps the raw bytes, line ends
// included, for searches that span lines.
void on_log(const uint8_t* data, size_t size, void*) {
    KernHostHeapScope host_heap;
    std::lock_guard<std::mutex> guard(s_m);
    s_all.append(reinterpret_cast<const char*>(data), size);
    s_partial.append(reinterpret_cast<const char*>(data), size);
    size_t end;
    while((end = s_partial.find('\n')) != std::string::npos) {
        std::string line = s_partial.substr(0, end);
        if(!line.empty() && line.back() == '\r') line.pop_back();
        s_log.push_back({line, now_ms(), device_stamp(line)});
        s_partial.erase(0, end + 1);
    }
    s_cv.notify_all();
}

}  // namespace

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// The handler is added before the service exists, so the lines of the first sync attempts are
// captured too. mkdtemp fills in the template in place, so folder holds the real path from then
// on.
std::string make_device_folder() {
    char folder[] = "/tmp/intercom_link_test_XXXXXX";
    if(!mkdtemp(folder)) abort();
    chip_set_state_folder(folder);
    chip_set_reset_handler([] {});
    runtime_test::start();
    // Inside a task: the log's mutex taken from a host thread would belong
    // to whichever task held the CPU.
    kernel_test::run_in_task([] { zelk_log_add_handler({on_log, nullptr}); });
    return folder;
}

Intercom* start_service() {
    Intercom* intercom = nullptr;
    kernel_test::run_in_task([] {
        zelk_hal_init_early();
        zelk_hal_init();
        zelk_log_set_level(ZelkLogLevelDebug);  // the channel announcements
        ZelkThread* service = zelk_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        zelk_thread_start(service);
    });
    // Events published before this subscription are not in s_events, so a peer that answers at
    // once can make the first sync event go unseen.
    kernel_test::run_in_task([&] {
        intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
        zelk_pubsub_subscribe(intercom_get_pubsub(intercom), on_event, nullptr);
    });
    return intercom;
}

}  // namespace

Intercom* start_link(Peer& peer, std::function<SyncAnswer(int attempt)> answer) {
    make_device_folder();
    // The peer has to be attached before the service starts, because the service begins its
    // handshake without waiting for the test.
    peer.attach(std::move(answer));
    return start_service();
}

Intercom* start_link_with_simulator(const std::string& simulator_args) {
    const std::string folder = make_device_folder();
    // Must precede the config call below, which reads its settings from the process. Empty
    // arguments leave any inherited value in place.
    if(!simulator_args.empty()) setenv("KIVO_COPROCESSOR_SIM_ARGS", simulator_args.c_str(), 1);
    board_coprocessor_start(board_coprocessor_config_from_process(folder));
    return start_service();
}

std::vector<std::string> control(const std::string& line) {
    std::vector<std::string> reply;
    std::string error;
    if(!board_coprocessor_control(line, &reply, &error)) {
        // The failure is non-fatal: the test goes on with an empty reply.
        ADD_FAILURE() << "simulator refused \"" << line << "\": " << error;
        return {};
    }
    return reply;
}

bool control_refused(const std::string& line) {
    std::vector<std::string> reply;
    std::string error;
    // A refusal without an error text does not count as one.
    return !board_coprocessor_control(line, &reply, &error) && !error.empty();
}

std::vector<TimedEvent> events() {
    std::lock_guard<std::mutex> guard(s_m);
    return s_events;
}

bool wait_event(const std::function<bool(const std::vector<TimedEvent>&)>& done, int timeout_ms) {
    std::unique_lock<std::mutex> lock(s_m);
    // The predicate runs with s_m held, so it must work on the list it is given; calling events()
    // or count_events() from it would deadlock. Events recorded before the call count as well, as
    // the list is never cleared.
    return s_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done(s_events); });
}

size_t count_events(IntercomEventType type, bool in_sync) { return count_in(events(), type, in_sync); }

size_t count_in(const std::vector<TimedEvent>& list, IntercomEventType type, bool in_sync) {
    size_t n = 0;
    for(const auto& e : list) {
        if(e.event.type != type) continue;
        // in_sync filters sync changes alone; for other types it has no effect.
        if(type == IntercomEventTypeSyncStateChanged && e.event.is_in_sync != in_sync) continue;
        ++n;
    }
    return n;
}

std::vector<LogLine> log_lines() {
    std::lock_guard<std::mutex> guard(s_m);
    return s_log;
}

std::string log_text() {
    std::lock_guard<std::mutex> guard(s_m);
    return s_all;
}

namespace {

// Occurrences count from 1 and per line: a line containing the needle twice counts once. Earlier
// lines are included, so a caller wanting a new one passes the old count plus one. The result
// points into s_log, where the next push_back may move the lines, so it must be read before the
// lock is released. Null means timeout.
const LogLine* wait_log_line(std::unique_lock<std::mutex>& lock, const std::string& needle, int timeout_ms,
                             size_t occurrence) {
    const LogLine* found = nullptr;
    s_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t n = 0;
        for(const auto& line : s_log) {
            if(line.text.find(needle) != std::string::npos && ++n == occurrence) {
                found = &line;
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace

int64_t wait_log(const std::string& needle, int timeout_ms, size_t occurrence) {
    std::unique_lock<std::mutex> lock(s_m);
    const LogLine* line = wait_log_line(lock, needle, timeout_ms, occurrence);
    return line ? line->ms : -1;
}

int64_t wait_log_tick(const std::string& needle, int timeout_ms, size_t occurrence) {
    std::unique_lock<std::mutex> lock(s_m);
    const LogLine* line = wait_log_line(lock, needle, timeout_ms, occurrence);
    // -1 stands for a timeout as well as for a matching line that carries no tick.
    return line ? line->tick : -1;
}

size_t count_log(const std::string& needle) {
    size_t n = 0;
    for(const auto& line : log_lines()) n += line.text.find(needle) != std::string::npos;
    return n;
}

void record_delivery(const uint8_t* data, size_t size, void* context) {
    KernHostHeapScope host_heap;
    std::lock_guard<std::mutex> guard(s_m);
    // The context is the channel id itself, stored as a pointer value by open_channel. The bytes
    // are copied, so the record does not depend on the caller's buffer.
    s_deliveries.push_back({(uint8_t)(uintptr_t)context, std::vector<uint8_t>(data, data + size)});
    s_cv.notify_all();
}

std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> guard(s_m);
    return s_deliveries;
}

bool wait_deliveries(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(s_m);
    return s_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s_deliveries.size() >= count; });
}

void clear_deliveries() {
    std::lock_guard<std::mutex> guard(s_m);
    // A frame still on its way is recorded after this and shows up among the new deliveries.
    s_deliveries.clear();
}

TxResult tx(IntercomChannel* channel, const std::vector<uint8_t>& data, uint32_t timeout_ms) {
    TxResult result{0, 0};
    kernel_test::run_in_task([&] {
        // Timed inside the task, so the wait for the task to be scheduled is not counted. The tick
        // difference is used directly as milliseconds.
        const KernTick start = kern_tick_count();
        result.sent = intercom_tx(channel, data.data(), data.size(), timeout_ms);
        result.ms = (int64_t)(kern_tick_count() - start);
    });
    return result;
}

IntercomChannel* open_channel(Intercom* intercom, IntercomChannelId id, bool with_callback) {
    IntercomChannel* channel = nullptr;
    kernel_test::run_in_task([&] {
        channel = intercom_channel_open(intercom, id, with_callback ? record_delivery : nullptr,
                                        with_callback ? (void*)(uintptr_t)id : nullptr);
    });
    return channel;
}

}  // namespace intercom_test
