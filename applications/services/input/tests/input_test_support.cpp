/*
 * Runs the input service on its own thread, feeds it link messages from the calling task and keeps
 * a list of what comes back. A message goes straight into the service's receive callback; the
 * resulting hub events and switch-state changes reach two recorders, which append to one array
 * that wait_for, count and take read. The array, the service pointer and the log text are
 * file-level, so only one Rig and one LogCapture can be active at a time.
 */
#include "input_test_support.h"

#include "runtime_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace input_test {

namespace {

// Written on "InputSrv" only; read by the test task below the published
// count.
constexpr size_t kMaxSeen = 1024;
Seen s_seen[kMaxSeen];
std::atomic<size_t> s_seen_count{0};

// The entry is written before the count that covers it, so a reader never sees a half-filled slot.
// Entries past 1024 are dropped and not counted.
void record(const Seen& seen) {
    size_t n = s_seen_count.load();
    if(n >= kMaxSeen) return;
    s_seen[n] = seen;
    s_seen_count.store(n + 1);
}

void record_event(const void* message, void*) {
    InputEvent event;
    memcpy(&event, message, sizeof(event));
    record({false, event.key, event.type, event.sequence_number, 0, zelk_get_tick()});
}

void record_state(const void* value, void*) {
    record({true, InputKeyMAX, InputTypeMAX, 0, *static_cast<const uint8_t*>(value), zelk_get_tick()});
}

std::atomic<Input*> s_service{nullptr};

// Allocates, runs and frees the service on one thread; input_free is reached once Rig::stop() ends
// the loop.
int32_t service_body(void*) {
    Input* input = input_alloc();
    s_service.store(input);
    zelk_event_loop_run(input->event_loop);
    input_free(input);
    return 0;
}

// Log text, appended under the log's own lock.
std::string s_log;
void capture_log(const uint8_t* data, size_t size, void*) { s_log.append(reinterpret_cast<const char*>(data), size); }
const ZelkLogHandler kCapture = {capture_log, nullptr};

}  // namespace

std::string describe(const Seen& seen) {
    if(seen.is_state) return "State " + std::to_string(seen.position);
    // "InputKeyOk" -> "Ok", "InputTypePress" -> "Press".
    return std::string(input_get_type_name(seen.type) + strlen("InputType")) + " " +
           (input_get_key_name(seen.key) + strlen("InputKey"));
}

void Rig::start() {
    s_seen_count.store(0);
    taken_ = 0;
    // Cleared first, or the wait below would accept the pointer left by an earlier run.
    s_service.store(nullptr);
    ZelkThread* thread = zelk_thread_alloc_ex("InputSrv", 1024, service_body, nullptr);
    zelk_thread_set_appid(thread, "input");
    zelk_thread_start(thread);
    thread_ = thread;
    while(!s_service.load()) zelk_delay_ms(1);
    input_ = s_service.load();
    state_subscription_ = zelk_state_subscribe(input_get_switch_pos(input_), record_state, nullptr);
    subscription_ = zelk_pubsub_subscribe(input_->event_pubsub, record_event, nullptr);
}

void Rig::stop() {
    // Unsubscribing comes first: once the loop stops, the service thread frees the object these
    // calls read.
    zelk_pubsub_unsubscribe(input_->event_pubsub, static_cast<ZelkPubSubSubscription*>(subscription_));
    zelk_state_unsubscribe(static_cast<ZelkStateSub*>(state_subscription_));
    zelk_event_loop_stop(input_->event_loop);
    auto* thread = static_cast<ZelkThread*>(thread_);
    zelk_thread_join(thread);
    zelk_thread_free(thread);
    input_ = nullptr;
}

void Rig::button(uint8_t button, uint8_t action) { message({0, 0, button, action}); }
void Rig::switch_to(uint8_t position) { message({1, 0, position, 0}); }
// Low byte first, two's complement: -2 becomes 0xFFFE and goes out as 0xFE, 0xFF.
void Rig::encoder(int16_t delta) {
    uint16_t raw = static_cast<uint16_t>(delta);
    message({2, 0, static_cast<uint8_t>(raw & 0xFF), static_cast<uint8_t>(raw >> 8)});
}
void Rig::message(const std::vector<uint8_t>& bytes) { input_intercom_rx_callback(bytes.data(), bytes.size(), input_); }

bool Rig::wait_for(size_t count, uint32_t timeout_ms) {
    uint32_t start = zelk_get_tick();
    while(s_seen_count.load() < count) {
        if(zelk_get_tick() - start > timeout_ms) return false;
        zelk_delay_ms(1);
    }
    return true;
}

void Rig::settle(uint32_t ms) { zelk_delay_ms(ms); }

std::vector<Seen> Rig::take() {
    size_t n = s_seen_count.load();
    // Deliveries that arrive after the count was read stay for the next call.
    std::vector<Seen> out(s_seen + taken_, s_seen + n);
    taken_ = n;
    return out;
}

size_t Rig::count() const { return s_seen_count.load(); }

void LogCapture::start() {
    s_log.clear();
    zelk_log_add_handler(kCapture);
}

std::string LogCapture::stop() {
    zelk_log_remove_handler(kCapture);
    return s_log;
}

void start_runtime() { runtime_test::start(); }

}  // namespace input_test
