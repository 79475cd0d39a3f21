/*
 * Plays the power source at the far end of the board's USB cable and speaks Power Delivery with
 * the simulated port. Bench calls and the port's callbacks queue events, and one detached thread
 * takes them in order, runs the state machine and acts on its deadlines. That thread releases the
 * shared lock around calls into the chip and charger models, whose callbacks may need it to post.
 * A plug leads to offers, a request to Accept, a short transition, PS_RDY and then a contract;
 * failures on the way mostly end in a hard reset and new offers. board_usb_attach must have run
 * for queued events to be handled.
 */
#include <board/charger.h>
#include <board/usb_pd_source.h>

#include <chip/models.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <kernel/kernel.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using std::chrono::milliseconds;

// The source keeps the device's time (the kernel's tick, in ms), the clock
// the sink's own timers count: it stands still while the host holds the
// device up (a loaded machine, a sanitizer build), so the sink's answers
// are never late only because its host threads ran late. Device time never
// runs ahead of host time, so a wait of the device time left, in host time,
// never sleeps past a deadline; the waiter looks at the tick again after.
using DeviceMs = uint32_t;
DeviceMs device_now() { return kern_tick_count(); }
// Whether `at` has come (wrap-safe).
bool device_reached(DeviceMs at) { return (int32_t)(device_now() - at) >= 0; }

// The wait before the first offer after a plug, and between offers that got no GoodCRC.
constexpr DeviceMs kCapsInterval = 150;
// Offers without a GoodCRC before the source goes Idle; the pauses between them alone come to over
// 7 s (49 x 150 ms).
constexpr uint32_t kCapsCount = 50;
// Counted for each attempt, so a revision 3 message with three attempts can take 150 ms to fail.
constexpr DeviceMs kGoodCrcWait = 50;
constexpr DeviceMs kResponseWait = 1000;
constexpr DeviceMs kSupplyTransition = 30;
constexpr DeviceMs kHardResetRecovery = 100;
constexpr DeviceMs kPpsTimeout = 15000;
constexpr DeviceMs kNoDeadline = 0;  // with `armed` false
// Lines kept in the log; note() drops the oldest beyond this.
constexpr size_t kLogLength = 500;

// Message types.
constexpr uint8_t kCtrlGoodCrc = 1, kCtrlAccept = 3, kCtrlReject = 4, kCtrlPing = 5, kCtrlPsRdy = 6,
                  kCtrlGetSinkCap = 8, kCtrlSoftReset = 13, kCtrlNotSupported = 16;
constexpr uint8_t kDataSourceCap = 1, kDataRequest = 2, kDataSinkCap = 4;

// A message header taken apart. A count of zero means a control message, otherwise a data message
// with that many 32-bit objects, so the same type number has two meanings.
struct Header {
    uint8_t type, revision, id, count;
    bool source, dfp, extended;
};

// Reads two bytes, low byte first, so the caller must have checked the size. Bytes 42 10 give
// 0x1042: type 2, revision bits 1, id 0, count 1, which is a Request.
Header parse_header(const uint8_t* data) {
    uint16_t h = (uint16_t)(data[0] | (data[1] << 8));
    return {(uint8_t)(h & 0x1F), (uint8_t)((h >> 6) & 3), (uint8_t)((h >> 9) & 7), (uint8_t)((h >> 12) & 7),
            (bool)(h & 0x100),   (bool)(h & 0x20),        (bool)(h & 0x8000)};
}

const char* control_name(uint8_t type) {
    switch(type) {
    case 1: return "GoodCRC";
    case 2: return "GotoMin";
    case 3: return "Accept";
    case 4: return "Reject";
    case 5: return "Ping";
    case 6: return "PS_RDY";
    case 7: return "Get_Source_Cap";
    case 8: return "Get_Sink_Cap";
    case 13: return "Soft_Reset";
    case 16: return "Not_Supported";
    default: return "control";
    }
}

const char* data_name(uint8_t type) {
    switch(type) {
    case 1: return "Source_Capabilities";
    case 2: return "Request";
    case 4: return "Sink_Capabilities";
    default: return "data";
    }
}

// The name tables return a bare "control" or "data" for a type they lack, and the number is added
// here: control type 9 becomes "control 9".
std::string message_name(const Header& h) {
    std::string name = h.count ? data_name(h.type) : control_name(h.type);
    if(name == "control" || name == "data") name += " " + std::to_string(h.type);
    return name;
}

// Offering, WaitRequest, Transition, WaitSoftResetAnswer and Recovering are entered with a
// deadline, Ready with one for a PPS contract; the others wait for an event.
enum class State { Detached, NoCc, Offering, WaitRequest, Transition, Ready, WaitSoftResetAnswer, Recovering, Idle };

const char* state_name(State s) {
    switch(s) {
    case State::Detached: return "detached";
    case State::NoCc: return "no_cc";
    case State::Offering: return "offering";
    case State::WaitRequest: return "waiting_request";
    case State::Transition: return "transition";
    case State::Ready: return "ready";
    case State::WaitSoftResetAnswer: return "soft_reset";
    case State::Recovering: return "hard_reset";
    case State::Idle: return "idle";
    }
    return "?";
}

enum class EventType { Plug, Unplug, PortMessage, PortHardReset, HardReset, SoftReset, Ping, GetSinkCap };

// `bytes` is filled for PortMessage, `line` and `level` for Plug; the other types leave them at
// their defaults.
struct Event {
    EventType type;
    std::vector<uint8_t> bytes;
    int line = 0, level = 0;
};

// What the sink was granted. `mv` 0 means no contract, and `position` counts from 1 as in the
// request.
struct Contract {
    uint32_t mv = 0, ma = 0, position = 0;
    bool pps = false;
};

struct Source {
    std::mutex lock;  // everything below
    // Notified by post(), so the thread wakes for an event before its deadline.
    std::condition_variable wake;
    std::deque<Event> events;
    // Set by the first board_usb_attach and not cleared, so there is one source thread.
    bool attached = false;
    // Configuration.
    std::vector<BoardPdObject> caps = {{BoardPdObjectKind::Fixed, 5000, 5000, 3000}};
    // 2 or 3; decides the header's revision bits and the number of retries.
    int revision = 3;
    // How many matching GoodCRCs wait_goodcrc still has to ignore, to provoke retries.
    uint32_t drop_goodcrc = 0;
    // Protocol and policy state (the source thread's).
    int line = 0, level = 0;
    State state = State::Detached;
    bool armed = false;  // the state has a deadline
    DeviceMs deadline = kNoDeadline;
    uint32_t caps_tries = 0;
    // Id of the next message sent, 0 to 7; moves on only when a GoodCRC came for it.
    uint8_t tx_id = 0;
    // Id of the last message taken from the port; -1 matches no id, so the next message cannot
    // count as a repeat.
    int last_rx_id = -1;
    // `pending` holds an accepted request until the port has acknowledged PS_RDY, and then becomes
    // `contract`.
    Contract contract, pending;
    DeviceMs last_request = 0;
    // Holds the counts, the last answer and the sink's objects; board_pd_status fills the other
    // fields into a copy.
    BoardPdStatus counters;
    std::deque<std::string> log;
};

// Made on first use and not deleted, so the detached thread can use it for as long as the process
// runs.
Source& source() {
    static Source* s = [] {
        KernHostHeapScope host_heap;
        return new Source();
    }();
    return *s;
}

// Called with the lock held.
void note(Source& s, const std::string& line) {
    s.log.push_back(line);
    if(s.log.size() > kLogLength) s.log.pop_front();
}

// Must be called without the source's lock, which it takes itself and which is not recursive.
void post(Event event) {
    KernHostHeapScope host_heap;  // also called from the port's interrupt path
    Source& s = source();
    std::lock_guard<std::mutex> guard(s.lock);
    s.events.push_back(std::move(event));
    s.wake.notify_all();
}

// The header field is one less than the revision: 1 for revision 2, 2 for revision 3.
uint32_t rev_bits(const Source& s) { return s.revision == 2 ? 1u : 2u; }

// Sets the source and DFP role bits and writes header and objects low byte first. A
// Source_Capabilities with id 3 and one object in revision 3 has the header 0x17A1, sent as A1 17.
std::vector<uint8_t> build(Source& s, uint8_t type, uint8_t id, const std::vector<uint32_t>& objects) {
    uint16_t h = (uint16_t)(type | (1u << 5) | (rev_bits(s) << 6) | (1u << 8) | ((uint32_t)id << 9) |
                            ((uint32_t)objects.size() << 12));
    std::vector<uint8_t> bytes = {(uint8_t)h, (uint8_t)(h >> 8)};
    for(uint32_t o : objects) {
        for(int i = 0; i < 4; ++i) bytes.push_back((uint8_t)(o >> (8 * i)));
    }
    return bytes;
}

// Enters a state that waits for events alone; a deadline left from the old state is dropped.
void set_state(Source& s, State state) {
    s.state = state;
    s.armed = false;
    s.deadline = kNoDeadline;
}

// Enters a state whose deadline is `in` ms of device time from now; 0 makes it due on the thread's
// next pass without events.
void set_state(Source& s, State state, DeviceMs in) {
    s.state = state;
    s.armed = true;
    s.deadline = device_now() + in;
}

// Waits for an event or for device time to reach `at`, whichever comes
// first; may come back before either (the caller looks again).
void wait_until_device(Source& s, std::unique_lock<std::mutex>& guard, DeviceMs at) {
    // The signed difference survives the tick's wrap: `at` 5 with the tick at 0xFFFFFFFB leaves 10
    // ms.
    int32_t left = (int32_t)(at - device_now());
    if(left > 0) s.wake.wait_for(guard, milliseconds(left));
}

// VBUS at `mv`. The charger model takes the chip's lock, which the port's
// callbacks hold while they post here: never called with the lock held.
void supply(std::unique_lock<std::mutex>& guard, uint32_t mv) {
    // Once the unplug has been handled, VBUS must not be switched on again.
    if(source().state == State::Detached) return;
    guard.unlock();
    board_charger_set_vbus(true, mv);
    guard.lock();
}

// Waits for the port's GoodCRC with `id`; other events wait in `deferred`.
// Runs with the lock held (released while waiting).
bool wait_goodcrc(Source& s, std::unique_lock<std::mutex>& guard, uint8_t id, std::deque<Event>& deferred) {
    // One deadline for the whole wait: other messages coming in do not extend it.
    const DeviceMs until = device_now() + kGoodCrcWait;
    for(;;) {
        while(!s.events.empty()) {
            Event e = std::move(s.events.front());
            s.events.pop_front();
            if(e.type == EventType::PortMessage && e.bytes.size() >= 2) {
                Header h = parse_header(e.bytes.data());
                if(h.count == 0 && h.type == kCtrlGoodCrc) {
                    // A GoodCRC for another id is used up here, not deferred, and the wait goes
                    // on.
                    if(h.id != id) {
                        note(s, "port> GoodCRC id=" + std::to_string(h.id) + " (expected " + std::to_string(id) + ")");
                        continue;
                    }
                    // The dropped GoodCRC does not end the wait, so the attempt times out and
                    // transmit sends the message again.
                    if(s.drop_goodcrc > 0) {
                        s.drop_goodcrc--;
                        note(s, "port> GoodCRC id=" + std::to_string(h.id) + " (missed on purpose)");
                        continue;
                    }
                    return true;
                }
            }
            deferred.push_back(std::move(e));
        }
        // Looked at only after the queue is empty, so a GoodCRC already queued still counts when
        // this thread ran late.
        if(device_reached(until)) return false;
        wait_until_device(s, guard, until);
    }
}

// Sends a message and waits for its GoodCRC, with the revision's retries.
bool transmit(Source& s, std::unique_lock<std::mutex>& guard, uint8_t type, const std::vector<uint32_t>& objects,
              std::deque<Event>& deferred) {
    // Built once, so each retry carries the same id and the port can tell it is a repeat.
    std::vector<uint8_t> bytes = build(s, type, s.tx_id, objects);
    Header h = parse_header(bytes.data());
    // Four attempts in revision 2, three in revision 3.
    int tries = 1 + (s.revision == 2 ? 3 : 2);
    for(int attempt = 0; attempt < tries; ++attempt) {
        // The port may post its answer during the delivery, which needs the lock.
        guard.unlock();
        bool taken = chip_ucpd_deliver(bytes.data(), bytes.size());
        guard.lock();
        if(!taken) {
            // Nobody listens: no GoodCRC can come.
            if(attempt == 0)
                note(s, std::string("src> ") + message_name(h) + " id=" + std::to_string(h.id) + " (not received)");
            guard.unlock();
            std::this_thread::sleep_for(milliseconds(1));
            guard.lock();
            continue;
        }
        note(s, std::string("src> ") + message_name(h) + " id=" + std::to_string(h.id) +
                    (attempt ? " (retry " + std::to_string(attempt) + ")" : ""));
        if(wait_goodcrc(s, guard, h.id, deferred)) {
            // Wraps from 7 to 0. After a failure the id stays, and the next message uses it again
            // unless the protocol was reset.
            s.tx_id = (uint8_t)((s.tx_id + 1) % 8);
            return true;
        }
    }
    return false;
}

// Echoes the id of the received message, not tx_id, and is sent once: a GoodCRC is not itself
// acknowledged.
void acknowledge(Source& s, std::unique_lock<std::mutex>& guard, uint8_t id) {
    std::vector<uint8_t> bytes = build(s, kCtrlGoodCrc, id, {});
    guard.unlock();
    chip_ucpd_deliver(bytes.data(), bytes.size());
    guard.lock();
}

void reset_protocol(Source& s) {
    s.tx_id = 0;
    s.last_rx_id = -1;
}

void start_offering(Source& s, DeviceMs after) {
    s.caps_tries = 0;
    set_state(s, State::Offering, after);
}

// Source-side hard reset: signalled on the wire, then the source starts over.
void hard_reset(Source& s, std::unique_lock<std::mutex>& guard, const std::string& why) {
    // The ids, the contract and VBUS go back to their starting values before the recovery time
    // begins; when that ends, on_deadline starts the offers again.
    note(s, "src> Hard Reset (" + why + ")");
    s.counters.hard_resets_sent++;
    guard.unlock();
    chip_ucpd_deliver_hard_reset();
    guard.lock();
    reset_protocol(s);
    s.contract = Contract{};
    supply(guard, 5000);
    set_state(s, State::Recovering, kHardResetRecovery);
}

std::vector<uint32_t> cap_objects(const Source& s) {
    std::vector<uint32_t> objects;
    for(size_t i = 0; i < s.caps.size(); ++i) objects.push_back(board_pd_object_encode(s.caps[i], i == 0));
    return objects;
}

// Checks a request against the offer; fills the contract it asks for.
bool evaluate_request(const Source& s, uint32_t rdo, Contract* c, std::string* text) {
    // The top four bits select the object, counted from 1; 0 or a number past the list is refused
    // before it can index the list.
    uint32_t position = rdo >> 28;
    char line[160];
    if(position == 0 || position > s.caps.size()) {
        snprintf(line, sizeof(line), "Request pos=%u (no such object)", position);
        *text = line;
        return false;
    }
    const BoardPdObject& o = s.caps[position - 1];
    if(o.kind == BoardPdObjectKind::Pps) {
        // Voltage in 20 mV steps and current in 50 mA steps. 0x2003843C asks for object 2 with 450
        // x 20 = 9000 mV and 60 x 50 = 3000 mA.
        uint32_t mv = ((rdo >> 9) & 0xFFFu) * 20, ma = (rdo & 0x7Fu) * 50;
        snprintf(line, sizeof(line), "Request pos=%u PPS %u mV %u mA (rdo 0x%08X)", position, mv, ma, rdo);
        *text = line;
        *c = {mv, ma, position, true};
        return mv >= o.min_mv && mv <= o.max_mv && ma <= o.max_ma;
    }
    // Both currents are in 10 mA steps: 0x1004B12C asks object 1 for 3000 mA, with a maximum of
    // 3000 mA. The maximum is only logged, and the contract takes the object's highest voltage.
    uint32_t ma = ((rdo >> 10) & 0x3FFu) * 10, max_ma = (rdo & 0x3FFu) * 10;
    snprintf(line, sizeof(line), "Request pos=%u fixed %u mA (max %u mA) (rdo 0x%08X)", position, ma, max_ma, rdo);
    *text = line;
    *c = {o.max_mv, ma, position, false};
    // A battery object encodes this field as power, so a current cannot be compared with it and no
    // request is refused for its current.
    uint32_t offered = o.kind == BoardPdObjectKind::Battery ? 0xFFFFFFFFu : o.max_ma;
    return ma <= offered;
}

// Answers one message from the port, with the lock held on entry and return. Events that arrive
// while a reply waits for its GoodCRC go to `deferred`.
void port_message(Source& s, std::unique_lock<std::mutex>& guard, const std::vector<uint8_t>& bytes,
                  std::deque<Event>& deferred) {
    if(bytes.size() < 2) return;
    Header h = parse_header(bytes.data());
    // Expected GoodCRCs are taken by wait_goodcrc; one that gets here came too late or unasked,
    // and must not be acknowledged.
    if(h.count == 0 && h.type == kCtrlGoodCrc) {
        note(s, "port> GoodCRC id=" + std::to_string(h.id) + " (unexpected)");
        return;
    }
    if(h.source || h.dfp) note(s, "port> message with source or DFP roles in its header");
    // Comes before the check for repeats: a port that missed the first GoodCRC sends the same id
    // again and needs another.
    acknowledge(s, guard, h.id);
    // A Soft_Reset restarts the ids, so its id may equal the last one without being a repeat.
    bool soft_reset = h.count == 0 && h.type == kCtrlSoftReset;
    if((int)h.id == s.last_rx_id && !soft_reset) {
        s.counters.duplicates++;
        note(s, "port> " + message_name(h) + " id=" + std::to_string(h.id) + " (repeated id, ignored)");
        return;
    }
    s.last_rx_id = h.id;
    std::vector<uint32_t> objects;
    // Takes only whole objects that are really there, so a count larger than the message does not
    // read past its end.
    for(size_t i = 0; i < h.count && 2 + 4 * i + 3 < bytes.size(); ++i) {
        const uint8_t* p = bytes.data() + 2 + 4 * i;
        objects.push_back((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
    }
    if(h.count > 0 && h.type == kDataRequest && !objects.empty()) {
        s.last_request = device_now();
        Contract c;
        std::string text;
        bool ok = evaluate_request(s, objects[0], &c, &text);
        note(s, "port> " + text + " id=" + std::to_string(h.id));
        if(!ok) {
            s.counters.rejects++;
            transmit(s, guard, kCtrlReject, {}, deferred);
            // A contract outlives a soft reset, so a refused request after the new offer goes back
            // to Ready; without a contract the source goes Idle.
            if(s.state == State::WaitRequest) set_state(s, s.contract.mv ? State::Ready : State::Idle);
            return;
        }
        // If the Accept gets no GoodCRC, the state and any deadline it has stay as they were.
        if(transmit(s, guard, kCtrlAccept, {}, deferred)) {
            s.counters.requests++;
            s.pending = c;
            set_state(s, State::Transition, kSupplyTransition);
        }
        return;
    }
    if(h.count > 0 && h.type == kDataSinkCap) {
        s.counters.sink_caps = objects;
        s.counters.last_answer = "Sink_Capabilities";
        char text[64];
        std::string line = "port> Sink_Capabilities";
        for(uint32_t o : objects) {
            snprintf(text, sizeof(text), " 0x%08X", o);
            line += text;
        }
        note(s, line);
        return;
    }
    note(s, "port> " + message_name(h) + " id=" + std::to_string(h.id));
    if(h.count == 0) s.counters.last_answer = control_name(h.type);
    // The ids are reset first, so the Accept goes out with id 0. The contract is kept while the
    // offers start again.
    if(soft_reset) {
        reset_protocol(s);
        s.last_rx_id = -1;
        if(transmit(s, guard, kCtrlAccept, {}, deferred)) start_offering(s, 0);
        return;
    }
    // Of the messages that get this far, only Accept completes the source's own soft reset.
    if(s.state == State::WaitSoftResetAnswer) {
        if(h.count == 0 && h.type == kCtrlAccept) {
            start_offering(s, 0);
        } else {
            hard_reset(s, guard, "soft reset not accepted");
        }
    }
}

// Called once the deadline has passed. Each case must change the state, move the deadline or
// disarm it, or the thread would come straight back here without sleeping.
void on_deadline(Source& s, std::unique_lock<std::mutex>& guard, std::deque<Event>& deferred) {
    switch(s.state) {
    case State::Recovering: start_offering(s, 0); break;
    case State::Offering:
        // An acknowledged offer has 1000 ms to bring a request; an unacknowledged one counts
        // towards the limit.
        if(transmit(s, guard, kDataSourceCap, cap_objects(s), deferred)) {
            s.counters.caps_offered++;
            set_state(s, State::WaitRequest, kResponseWait);
        } else if(++s.caps_tries >= kCapsCount) {
            note(s, "src: no partner answered; Power Delivery off until a hard reset");
            set_state(s, State::Idle);
        } else {
            set_state(s, State::Offering, kCapsInterval);
        }
        break;
    case State::WaitRequest: hard_reset(s, guard, "no request"); break;
    case State::WaitSoftResetAnswer: hard_reset(s, guard, "no answer to Soft_Reset"); break;
    case State::Transition:
        if(transmit(s, guard, kCtrlPsRdy, {}, deferred)) {
            s.contract = s.pending;
            char text[96];
            snprintf(text, sizeof(text), "src: contract %u mV %u mA (object %u%s)", s.contract.mv, s.contract.ma,
                     s.contract.position, s.contract.pps ? ", PPS" : "");
            note(s, text);
            supply(guard, s.contract.mv);
            if(s.contract.pps) {
                set_state(s, State::Ready, kPpsTimeout);
            } else {
                set_state(s, State::Ready);
            }
        } else {
            hard_reset(s, guard, "PS_RDY not acknowledged");
        }
        break;
    case State::Ready:
        if(s.contract.pps) {
            // Time is measured from the last request, not from entering Ready. With a request at
            // 9000 and the deadline at 16000, 7000 ms have passed, so the deadline moves to 24000.
            if(device_now() - s.last_request >= kPpsTimeout) {
                hard_reset(s, guard, "PPS contract not renewed");
            } else {
                s.deadline = s.last_request + kPpsTimeout;
            }
        } else {
            s.armed = false;
        }
        break;
    default: s.armed = false; break;
    }
}

// Carries out one event with the lock held; it may be released on the way, but only this thread
// changes the state.
void handle(Source& s, std::unique_lock<std::mutex>& guard, Event& e, std::deque<Event>& deferred) {
    switch(e.type) {
    case EventType::Plug:
        s.line = e.line;
        s.level = e.level;
        reset_protocol(s);
        s.contract = Contract{};
        note(s, "src: plugged, Rp on CC" + std::to_string(e.line) + " level " + std::to_string(e.level));
        if(e.line == 0) {
            set_state(s, State::NoCc);
        } else {
            start_offering(s, kCapsInterval);
        }
        break;
    case EventType::Unplug:
        note(s, "src: unplugged");
        s.contract = Contract{};
        set_state(s, State::Detached);
        break;
    case EventType::PortMessage:
        if(s.state == State::Detached || s.state == State::NoCc) break;
        port_message(s, guard, e.bytes, deferred);
        break;
    case EventType::PortHardReset:
        if(s.state == State::Detached || s.state == State::NoCc) break;
        note(s, "port> Hard Reset");
        // The same return to the start as hard_reset, but with nothing signalled back to the port.
        s.counters.hard_resets_from_port++;
        reset_protocol(s);
        s.contract = Contract{};
        supply(guard, 5000);
        set_state(s, State::Recovering, kHardResetRecovery);
        break;
    case EventType::HardReset:
        if(s.state == State::Detached || s.state == State::NoCc) break;
        hard_reset(s, guard, "bench");
        break;
    case EventType::SoftReset:
        if(s.state == State::Detached || s.state == State::NoCc) break;
        // Cleared so that the status shows no older answer as the reply to this message.
        s.counters.last_answer.clear();
        reset_protocol(s);
        if(transmit(s, guard, kCtrlSoftReset, {}, deferred)) {
            set_state(s, State::WaitSoftResetAnswer, kResponseWait);
        } else {
            hard_reset(s, guard, "Soft_Reset not acknowledged");
        }
        break;
    case EventType::Ping:
    case EventType::GetSinkCap:
        if(s.state == State::Detached || s.state == State::NoCc) break;
        s.counters.last_answer.clear();
        // The result is not used: an unacknowledged message changes no state, and an answer
        // arrives later as an ordinary port message.
        transmit(s, guard, e.type == EventType::Ping ? kCtrlPing : kCtrlGetSinkCap, {}, deferred);
        break;
    }
}

void source_thread() {
    kern_host_thread_realtime();
    Source& s = source();
    std::unique_lock<std::mutex> guard(s.lock);
    std::deque<Event> deferred;
    for(;;) {
        // Sleeps only with nothing queued or deferred. An early wake does no harm, as the events
        // and the deadline are checked again below.
        if(s.events.empty() && deferred.empty()) {
            if(!s.armed) {
                s.wake.wait(guard);
            } else {
                wait_until_device(s, guard, s.deadline);
            }
        }
        if(!deferred.empty()) {
            // Events that arrived while a transmission waited come first, in order.
            while(!deferred.empty()) {
                // Taken from the back and pushed to the front, which keeps the order: deferred A,
                // B before a queued C gives A, B, C.
                s.events.push_front(std::move(deferred.back()));
                deferred.pop_back();
            }
        }
        if(!s.events.empty()) {
            Event e = std::move(s.events.front());
            s.events.pop_front();
            handle(s, guard, e, deferred);
            // Queued events go before a deadline, so a request that is already here is handled
            // before the wait for it can end in a hard reset.
            continue;
        }
        if(s.armed && device_reached(s.deadline)) on_deadline(s, guard, deferred);
    }
}

}  // namespace

// The final %c catches trailing text: "fixed:9000:3000" converts two values and is taken,
// "fixed:9000:3000x" converts three and is refused. On false, `object` is left unchanged.
bool board_pd_parse_object(const std::string& text, BoardPdObject* object) {
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    if(sscanf(text.c_str(), "fixed:%u:%u%c", &a, &b, &tail) == 2) {
        *object = {BoardPdObjectKind::Fixed, a, a, b};
        return true;
    }
    if(sscanf(text.c_str(), "pps:%u:%u:%u%c", &a, &b, &c, &tail) == 3 && a <= b) {
        *object = {BoardPdObjectKind::Pps, a, b, c};
        return true;
    }
    if(sscanf(text.c_str(), "var:%u:%u:%u%c", &a, &b, &c, &tail) == 3 && a <= b) {
        *object = {BoardPdObjectKind::Variable, a, b, c};
        return true;
    }
    if(sscanf(text.c_str(), "battery:%u:%u:%u%c", &a, &b, &c, &tail) == 3 && a <= b) {
        *object = {BoardPdObjectKind::Battery, a, b, c};
        return true;
    }
    return false;
}

// Writes the form that board_pd_parse_object reads.
std::string board_pd_object_text(const BoardPdObject& o) {
    switch(o.kind) {
    case BoardPdObjectKind::Fixed: return "fixed:" + std::to_string(o.max_mv) + ":" + std::to_string(o.max_ma);
    case BoardPdObjectKind::Pps:
        return "pps:" + std::to_string(o.min_mv) + ":" + std::to_string(o.max_mv) + ":" + std::to_string(o.max_ma);
    case BoardPdObjectKind::Variable:
        return "var:" + std::to_string(o.min_mv) + ":" + std::to_string(o.max_mv) + ":" + std::to_string(o.max_ma);
    case BoardPdObjectKind::Battery:
        return "battery:" + std::to_string(o.min_mv) + ":" + std::to_string(o.max_mv) + ":" + std::to_string(o.max_ma);
    }
    return "";
}

// Values are rounded down to the field's step and cut to its width. Fixed 5000 mV, 3000 mA as the
// first object gives 100 << 10 | 300 with bit 26 set, 0x0401912C.
uint32_t board_pd_object_encode(const BoardPdObject& o, bool first) {
    switch(o.kind) {
    case BoardPdObjectKind::Fixed: {
        uint32_t pdo = ((o.max_mv / 50) & 0x3FFu) << 10 | ((o.max_ma / 10) & 0x3FFu);
        if(first) pdo |= 1u << 26;  // USB communications capable
        return pdo;
    }
    case BoardPdObjectKind::Pps:
        // Voltages in 100 mV and current in 50 mA steps: 3300 to 11000 mV at 3000 mA gives
        // 0xC0DC213C.
        return (3u << 30) | (((o.max_mv / 100) & 0xFFu) << 17) | (((o.min_mv / 100) & 0xFFu) << 8) |
               ((o.max_ma / 50) & 0x7Fu);
    case BoardPdObjectKind::Variable:
        return (2u << 30) | (((o.max_mv / 50) & 0x3FFu) << 20) | (((o.min_mv / 50) & 0x3FFu) << 10) |
               ((o.max_ma / 10) & 0x3FFu);
    case BoardPdObjectKind::Battery:
        // The last field is power in steps of 250, unlike the 10 mA steps of the fixed and
        // variable objects.
        return (1u << 30) | (((o.max_mv / 50) & 0x3FFu) << 20) | (((o.min_mv / 50) & 0x3FFu) << 10) |
               ((o.max_ma / 250) & 0x3FFu);
    }
    return 0;
}

void board_usb_attach() {
    Source& s = source();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // A second call must not add another thread on the same queue.
        if(s.attached) return;
        s.attached = true;
    }
    ChipUcpdPeer peer;
    peer.on_message = [](const uint8_t* data, size_t size) {
        KernHostHeapScope host_heap;
        // The bytes are copied into the event, because the source thread reads them after this
        // callback has returned.
        post({EventType::PortMessage, std::vector<uint8_t>(data, data + size)});
    };
    peer.on_hard_reset = [] { post({EventType::PortHardReset, {}}); };
    chip_ucpd_attach_peer(std::move(peer));
    KernHostHeapScope host_heap;
    std::thread([] {
        kern_host_thread_name("sim-usb-pd");
        source_thread();
    }).detach();
}

void board_usb_plug(int line, int level) {
    if(line < 0 || line > 2) line = 1;
    if(level < 1 || level > 3) level = 1;
    board_charger_set_vbus(true, 5000);
    // The level appears on the chosen line alone; the other one reads 0.
    chip_ucpd_set_cc(line == 1 ? (uint8_t)level : 0, line == 2 ? (uint8_t)level : 0);
    Event e{EventType::Plug, {}};
    e.line = line;
    e.level = level;
    post(std::move(e));
}

void board_usb_unplug() {
    chip_ucpd_set_cc(0, 0);
    board_charger_set_vbus(false, 0);
    post({EventType::Unplug, {}});
}

bool board_pd_set_capabilities(const std::vector<BoardPdObject>& objects) {
    // The header's count field has three bits, so at most seven objects fit in one message.
    if(objects.empty() || objects.size() > 7) return false;
    if(objects[0].kind != BoardPdObjectKind::Fixed || objects[0].max_mv != 5000) return false;
    KernHostHeapScope host_heap;
    std::lock_guard<std::mutex> guard(source().lock);
    // Does not start a new offer by itself; the list goes out with the next one.
    source().caps = objects;
    return true;
}

void board_pd_set_revision(int revision) {
    std::lock_guard<std::mutex> guard(source().lock);
    // Any value other than 2 selects revision 3.
    source().revision = revision == 2 ? 2 : 3;
}

// These four only queue the event and return; the thread ignores it while the source is unplugged
// or has no CC.
void board_pd_send_hard_reset() { post({EventType::HardReset, {}}); }
void board_pd_send_soft_reset() { post({EventType::SoftReset, {}}); }
void board_pd_send_ping() { post({EventType::Ping, {}}); }
void board_pd_send_get_sink_cap() { post({EventType::GetSinkCap, {}}); }

void board_pd_drop_goodcrc(uint32_t count) {
    std::lock_guard<std::mutex> guard(source().lock);
    // Replaces the count left over. In revision 3, 1 costs a message one retry, while 3 uses up
    // all its attempts and makes it fail.
    source().drop_goodcrc = count;
}

BoardPdStatus board_pd_status() {
    KernHostHeapScope host_heap;
    Source& s = source();
    std::lock_guard<std::mutex> guard(s.lock);
    BoardPdStatus st = s.counters;
    // Follows the state of the source thread, so it changes once the plug or unplug event has been
    // handled, not when it was posted.
    st.plugged = s.state != State::Detached;
    st.line = s.line;
    st.level = s.level;
    st.revision = s.revision;
    st.state = state_name(s.state);
    st.contract_mv = s.contract.mv;
    st.contract_ma = s.contract.ma;
    st.contract_position = s.contract.position;
    st.contract_pps = s.contract.pps;
    st.capabilities = s.caps;
    return st;
}

std::vector<std::string> board_pd_describe() {
    // Works on a copy taken under the lock, so the lines agree with one another.
    BoardPdStatus st = board_pd_status();
    std::vector<std::string> lines;
    lines.push_back("state " + st.state);
    lines.push_back("line " + std::to_string(st.line));
    lines.push_back("level " + std::to_string(st.level));
    lines.push_back("revision " + std::to_string(st.revision));
    std::string caps = "capabilities";
    for(const auto& o : st.capabilities) caps += " " + board_pd_object_text(o);
    lines.push_back(caps);
    lines.push_back("contract_mv " + std::to_string(st.contract_mv));
    lines.push_back("contract_ma " + std::to_string(st.contract_ma));
    lines.push_back("contract_position " + std::to_string(st.contract_position));
    lines.push_back(std::string("contract_pps ") + (st.contract_pps ? "1" : "0"));
    lines.push_back("requests " + std::to_string(st.requests));
    lines.push_back("rejects " + std::to_string(st.rejects));
    lines.push_back("caps_offered " + std::to_string(st.caps_offered));
    lines.push_back("hard_resets_from_port " + std::to_string(st.hard_resets_from_port));
    lines.push_back("hard_resets_sent " + std::to_string(st.hard_resets_sent));
    lines.push_back("duplicates " + std::to_string(st.duplicates));
    lines.push_back("last_answer " + (st.last_answer.empty() ? std::string("-") : st.last_answer));
    std::string sink = "sink_caps";
    for(uint32_t o : st.sink_caps) {
        char text[16];
        snprintf(text, sizeof(text), " 0x%08X", o);
        sink += text;
    }
    lines.push_back(sink);
    return lines;
}

std::vector<std::string> board_pd_log(bool clear) {
    KernHostHeapScope host_heap;
    Source& s = source();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<std::string> lines(s.log.begin(), s.log.end());
    // Cleared under the same lock as the copy, so no line added in between is lost.
    if(clear) s.log.clear();
    return lines;
}
