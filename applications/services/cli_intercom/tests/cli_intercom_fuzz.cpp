// The Cli channel's messages as the co-processor sends them, through the
// bridge's receive callback, its stream buffer and its loop, mixed with
// callers that spawn, join, read, write and free their pipe sides. The
// bridge's source is built into this file so that the fuzzer drives its own
// receive callback and loop without the service thread. Whatever arrives:
//   - a caller reads only text that the co-processor sent after the Spawn
//     of that caller's connection went out and before the next one did, in
//     the order it was sent (dropping is allowed, a swap or a mix is not);
//     a side whose Spawn never went out gets nothing;
//   - every Data message on the link is well formed and carries the next
//     bytes that the open connection's caller wrote, unchanged;
//   - every request is answered once the loop has nothing more to do and
//     the co-processor's answer to a Disconnect has come or timed out.
//
// Input: records of one operation byte and its bytes.
//   bits 0..2 = 0: a message: a size byte, then (when the size is not 0)
//     its header byte; its payload is text numbered by the target.
//   bits 0..2 = 1: a burst: a count byte, that many full Data messages.
//   bits 0..2 = 2: the service runs what is due.
//   bits 0..2 = 3: a spawn on a new pipe (a size byte: 1..128 bytes each
//     way); bit 3: the link refuses the Spawn.
//   bits 0..2 = 4: a join (while fewer than the bridge's limit wait).
//   bits 0..2 = 5: the newest caller reads (a count byte).
//   bits 0..2 = 6: the newest caller writes (a count byte).
//   bits 0..2 = 7: bit 3: the newest caller frees its side; bit 4: the
//     link starts or stops refusing status messages; else timers fire.
#include "../cli_intercom.cpp"

#include <zelk/core/tests/fuzz/fuzz_input.h>
#include <zelk/core/tests/fuzz/fuzz_runtime_objects.h>

#include <deque>
#include <memory>
#include <vector>

namespace {

struct Session {
    PipeSide* caller = nullptr;  // freed by the caller
    PipeSide* bridge_side = nullptr;
    uint32_t link_id = 0;  // set when its Spawn goes out
    ZelkEventFlag* spawn_lock = nullptr;
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    bool answered = false;
    bool ended = false;
    std::deque<uint8_t> written;  // by the caller, not yet on the link
};

struct Link {
    IntercomRxCallback rx = nullptr;
    void* rx_context = nullptr;
    bool refuse_spawn = false;
    bool refuse_status = false;
    uint32_t spawned = 0;
    uint32_t open_id = 0;  // the connection the co-processor serves, 0 for none
    uint8_t text_counter = 0;
} fake_link;

CliIntercom* bridge = nullptr;
std::vector<std::unique_ptr<Session>> sessions;
std::vector<ZelkEventFlag*> joins;
// Per connection (index = link id), the text sent to it and not yet read or skipped.
std::vector<std::deque<uint8_t>> sent;

Session* session_of_bridge_side(PipeSide* side) {
    for(auto& s : sessions) {
        if(s->bridge_side == side) return s.get();
    }
    return nullptr;
}

void receive(const std::vector<uint8_t>& message) {
    // A copy of exactly the message, so that a read past it is caught.
    const auto copy = std::make_unique<uint8_t[]>(message.size() + !message.size());
    std::copy(message.begin(), message.end(), copy.get());
    fake_link.rx(copy.get(), message.size(), fake_link.rx_context);
}

// A message with the given header and `size` bytes in all; the payload is
// numbered text, recorded as sent to the open connection when the header
// makes it Data of the right length.
std::vector<uint8_t> message_of(uint8_t header, size_t size) {
    std::vector<uint8_t> message;
    if(size == 0) return message;
    message.push_back(header);
    const bool data = header >> 6 == CliIntercomMessageTypeData && (header & 0x3F) + 1u == size;
    for(size_t i = 1; i < size; i++) {
        const uint8_t value = fake_link.text_counter++;
        message.push_back(value);
        if(data) sent[fake_link.open_id].push_back(value);
    }
    return message;
}

// The caller's reads: each byte is the next one sent to its connection,
// or one after it.
void check_read(Session& s, const uint8_t* bytes, size_t length) {
    if(length == 0) return;
    if(s.link_id == 0) abort();  // text for a side whose Spawn never went out
    std::deque<uint8_t>& pending = sent[s.link_id];
    for(size_t i = 0; i < length; i++) {
        while(!pending.empty() && pending.front() != bytes[i]) pending.pop_front();
        if(pending.empty()) abort();  // not sent to this connection, or out of order
        pending.pop_front();
    }
}

void caller_reads(Session& s, size_t count) {
    uint8_t bytes[256];
    const size_t wanted = std::min({count, sizeof bytes, pipe_bytes_available(s.caller)});
    const size_t length = pipe_receive(s.caller, bytes, wanted);
    check_read(s, bytes, length);
}

void caller_writes(Session& s, size_t count) {
    uint8_t bytes[256];
    const size_t length = std::min({count, sizeof bytes, pipe_spaces_available(s.caller)});
    for(size_t i = 0; i < length; i++) {
        bytes[i] = fake_link.text_counter++;
        s.written.push_back(bytes[i]);
    }
    if(pipe_send(s.caller, bytes, length) != length) abort();
}

void free_caller_side(Session& s) {
    if(!s.caller) return;
    while(pipe_bytes_available(s.caller) > 0) caller_reads(s, 256);
    pipe_free(s.caller);
    s.caller = nullptr;
}

// Requests answered, connections ended: the callers take back their sides.
void settle() {
    for(auto& s : sessions) {
        if(s->ended) continue;
        if(!s->answered) {
            if(!(zelk_event_flag_get(s->spawn_lock) & ZELK_API_LOCK_DONE)) continue;
            s->answered = true;
            zelk_event_flag_free(s->spawn_lock);
            s->spawn_lock = nullptr;
            if(s->status == CliIntercomSpawnStatusOk && s->link_id == 0) abort();  // Ok, yet no Spawn went out
        }
        if(s->status == CliIntercomSpawnStatusOk && bridge->own_pipe == s->bridge_side) continue;
        s->ended = true;
        free_caller_side(*s);
        pipe_free(s->bridge_side);
        s->bridge_side = nullptr;
    }
    for(auto it = joins.begin(); it != joins.end();) {
        if(zelk_event_flag_get(*it) & ZELK_API_LOCK_DONE) {
            zelk_event_flag_free(*it);
            it = joins.erase(it);
        } else {
            ++it;
        }
    }
}

void run_service() {
    fuzz_event_loop_dispatch(bridge->event_loop);
    settle();
}

void request(CliIntercomInternalEvent event) {
    if(zelk_message_queue_put(bridge->msg_queue, &event, 0) != ZelkStatusOk) abort();
}

void spawn(FuzzInput& in, uint8_t operation) {
    if(zelk_message_queue_get_space(bridge->msg_queue) == 0) return;  // a caller would wait
    const size_t capacity = 1 + in.byte() % 128;
    auto s = std::make_unique<Session>();
    const PipeSideBundle bundle = pipe_alloc(capacity, 1);
    s->caller = bundle.alices_side;
    s->bridge_side = bundle.bobs_side;
    s->spawn_lock = zelk_event_flag_alloc();
    fake_link.refuse_spawn = operation & 8;
    request({CliIntercomInternalEventTypeApiSpawn, s->spawn_lock, s->bridge_side, &s->status});
    sessions.push_back(std::move(s));
}

void join() {
    if(zelk_message_queue_get_space(bridge->msg_queue) == 0) return;
    if(joins.size() >= kJoinsMax) return;  // that many callers at most wait in join
    ZelkEventFlag* lock = zelk_event_flag_alloc();
    joins.push_back(lock);
    request({CliIntercomInternalEventTypeApiJoin, lock, nullptr, nullptr});
}

Session* newest_caller() {
    for(auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        if((*it)->caller) return it->get();
    }
    return nullptr;
}

void teardown() {
    if(bridge->own_pipe) pipe_detach_from_event_loop(bridge->own_pipe);
    for(auto& s : sessions) {
        if(s->spawn_lock) zelk_event_flag_free(s->spawn_lock);
        if(s->bridge_side) {
            free_caller_side(*s);
            pipe_free(s->bridge_side);
        }
    }
    sessions.clear();
    for(ZelkEventFlag* lock : joins) zelk_event_flag_free(lock);
    joins.clear();
    zelk_event_loop_timer_free(bridge->closing_timer);
    zelk_event_loop_unsubscribe(bridge->event_loop, bridge->msg_queue);
    if(zelk_event_loop_is_subscribed(bridge->event_loop, bridge->intercom_rx_stream)) {
        zelk_event_loop_unsubscribe(bridge->event_loop, bridge->intercom_rx_stream);
    }
    zelk_message_queue_free(bridge->msg_queue);
    zelk_stream_buffer_free(bridge->intercom_rx_stream);
    zelk_event_loop_free(bridge->event_loop);
    free(bridge);
    bridge = nullptr;
}

}  // namespace

// The link's channel, as the bridge uses it.
IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId id, IntercomRxCallback callback, void* context) {
    if(id != IntercomChannelIdCli) abort();
    fake_link.rx = callback;
    fake_link.rx_context = context;
    return reinterpret_cast<IntercomChannel*>(&fake_link);
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t) {
    if(channel != reinterpret_cast<IntercomChannel*>(&fake_link) || size == 0) abort();
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint8_t type = bytes[0] >> 6;
    const size_t length = bytes[0] & 0x3F;
    if(size != length + 1) abort();
    switch(type) {
    case CliIntercomMessageTypeSpawn:
    case CliIntercomMessageTypeDisconnect: {
        if(length != 0) abort();
        const bool refused = type == CliIntercomMessageTypeSpawn ? fake_link.refuse_spawn : fake_link.refuse_status;
        if(refused) return 0;
        if(type == CliIntercomMessageTypeDisconnect) {
            fake_link.open_id = 0;
            return size;
        }
        Session* s = session_of_bridge_side(bridge->own_pipe);
        if(!s || s->link_id != 0) abort();  // a Spawn for no new connection
        s->link_id = fake_link.open_id = ++fake_link.spawned;
        sent.emplace_back();
        return size;
    }
    case CliIntercomMessageTypeData: {
        if(length == 0) abort();
        Session* s = session_of_bridge_side(bridge->own_pipe);
        if(!s || s->link_id == 0) abort();  // Data outside a connection
        for(size_t i = 0; i < length; i++) {
            if(s->written.empty() || s->written.front() != bytes[1 + i]) abort();  // not what the caller wrote
            s->written.pop_front();
        }
        return size;
    }
    default: abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_runtime_reset();
    static int intercom_record;
    static int cli_record;
    zelk_record_create(RECORD_INTERCOM, &intercom_record);
    zelk_record_create(RECORD_CLI, &cli_record);
    fake_link = Link{};
    sent.assign(1, {});
    bridge = cli_intercom_alloc();

    FuzzInput in{data, size};
    while(!in.done()) {
        const uint8_t operation = in.byte();
        switch(operation & 7) {
        case 0: {
            const size_t length = in.byte();
            const uint8_t header = length ? in.byte() : 0;
            receive(message_of(header, length));
            break;
        }
        case 1:
            for(size_t n = in.byte(); n > 0; n--) {
                receive(message_of(message_header(CliIntercomMessageTypeData, kPayloadMax), kPayloadMax + 1));
            }
            break;
        case 2: run_service(); break;
        case 3: spawn(in, operation); break;
        case 4: join(); break;
        case 5:
            if(Session* s = newest_caller()) caller_reads(*s, in.byte());
            break;
        case 6:
            if(Session* s = newest_caller()) caller_writes(*s, in.byte());
            break;
        default:
            if(operation & 8) {
                if(Session* s = newest_caller()) free_caller_side(*s);
            } else if(operation & 16) {
                fake_link.refuse_status = !fake_link.refuse_status;
            } else {
                fuzz_event_loop_fire_timers(bridge->event_loop);
                settle();
            }
            break;
        }
    }
    // Every request is answered once the loop is idle and the co-processor's
    // answer to a Disconnect has timed out.
    fake_link.refuse_status = false;
    run_service();
    fuzz_event_loop_fire_timers(bridge->event_loop);
    run_service();
    for(auto& s : sessions) {
        if(!s->answered) abort();
    }
    if(!bridge->own_pipe && !joins.empty()) abort();
    teardown();
    return 0;
}
