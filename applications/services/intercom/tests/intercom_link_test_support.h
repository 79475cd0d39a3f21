// One device's link per test process: the hardware layer over the chip
// models, the service "intercom" started as on the device, a test peer on
// USART1, and recorders for the link's events, the log and the channels'
// deliveries.
#pragma once

#include "intercom.h"
#include "intercom_test_peer.h"

#include <kernel/kernel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace intercom_test {

struct TimedEvent {
    IntercomEvent event;
    int64_t ms;     // host steady clock
    uint32_t tick;  // device time (behind host time while the host holds the device up)
};

struct LogLine {
    std::string text;
    int64_t ms;
    int64_t tick;  // the device's own stamp at the head of the line (-1: none)
};

struct Delivery {
    uint8_t channel;
    std::vector<uint8_t> data;
};

int64_t now_ms();

// Brings up the device and starts "IntercomSrv"; the peer answers attempt n
// with answer(n). Returns once the record "intercom" exists and the test has
// subscribed to its hub (before the first attempt can have succeeded only if
// answer() holds it back).
Intercom* start_link(Peer& peer, std::function<SyncAnswer(int attempt)> answer);

// The same with the co-processor simulator behind USART1, started as the
// device starts it (with `simulator_args` as KIVO_COPROCESSOR_SIM_ARGS when
// not empty). Returns once the record "intercom" exists.
Intercom* start_link_with_simulator(const std::string& simulator_args = "");
// One line to the simulator's control socket: the reply lines, or a failed
// test assertion (and no lines) on "error: ...".
std::vector<std::string> control(const std::string& line);
// The same, for lines that are meant to be refused: true when they were.
bool control_refused(const std::string& line);

std::vector<TimedEvent> events();
bool wait_event(const std::function<bool(const std::vector<TimedEvent>&)>& done, int timeout_ms);
size_t count_events(IntercomEventType type, bool in_sync = false);
// The same over a list (for wait_event's predicate, which runs under the lock).
size_t count_in(const std::vector<TimedEvent>& events, IntercomEventType type, bool in_sync = false);

std::vector<LogLine> log_lines();
std::string log_text();
// Waits for a log line containing `needle`; returns its time or -1.
int64_t wait_log(const std::string& needle, int timeout_ms, size_t occurrence = 1);
// The same, returning the device's tick stamped on the line, or -1.
int64_t wait_log_tick(const std::string& needle, int timeout_ms, size_t occurrence = 1);
size_t count_log(const std::string& needle);

// The events a service's hub publishes, with the host time of each, for
// the services behind the link. Written on the publishing thread only (the
// callback's context is the recorder), read below the published count.
template <typename Event, size_t Capacity = 256>
class HubRecorder {
public:
    struct Seen {
        Event event;
        uint32_t tick;  // the device's time when it was published
    };
    static void record(const void* message, void* context) {
        auto* self = static_cast<HubRecorder*>(context);
        const size_t n = self->count_.load();
        if(n >= Capacity) return;
        memcpy(&self->seen_[n].event, message, sizeof(Event));
        self->seen_[n].tick = kern_tick_count();
        self->count_.store(n + 1);
    }
    size_t count() const { return count_.load(); }
    const Seen& at(size_t index) const { return seen_[index]; }
    bool wait(size_t count, int timeout_ms = 3000) const {
        const int64_t end = now_ms() + timeout_ms;
        while(count_.load() < count && now_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count_.load() >= count;
    }

private:
    Seen seen_[Capacity];
    std::atomic<size_t> count_{0};
};

// A receive callback that records each delivery; the context is the channel id.
void record_delivery(const uint8_t* data, size_t size, void* context);
std::vector<Delivery> deliveries();
bool wait_deliveries(size_t count, int timeout_ms);
void clear_deliveries();

// Runs the call in a fresh task and returns its result and duration.
struct TxResult {
    size_t sent;
    int64_t ms;  // of the device's time
};
TxResult tx(IntercomChannel* channel, const std::vector<uint8_t>& data, uint32_t timeout_ms);
IntercomChannel* open_channel(Intercom* intercom, IntercomChannelId id, bool with_callback = true);

}  // namespace intercom_test
