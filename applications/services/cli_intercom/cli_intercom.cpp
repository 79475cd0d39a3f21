// The bridge's service: its record, the link's receive callback and the
// connection's life on the service thread.
#include "cli_intercom.h"

#include "cli/cli_registry.h"
#include "containers/pipe.h"
#include "intercom.h"

#include <zelk/core/api_lock.h>
#include <zelk/core/check.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/event_loop_timer.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/record.h>
#include <zelk/core/stream_buffer.h>

#include <algorithm>
#include <cstdlib>

#define TAG "CliIntercom"

namespace {

// One Cli channel message: header = type << 6 | length, then `length`
// payload bytes; its size on the link is always length + 1.
typedef enum : uint8_t {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
} CliIntercomMessageType;

constexpr size_t kPayloadMax = 63;

constexpr uint8_t message_header(CliIntercomMessageType type, size_t length) { return (uint8_t)(type << 6 | length); }

typedef enum {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
    ZelkApiLock api_lock;
    PipeSide* pipe;                        // ApiSpawn
    CliIntercomSpawnStatus* spawn_status;  // ApiSpawn: where the answer goes
} CliIntercomInternalEvent;

constexpr uint32_t kQueueLength = 4;
constexpr size_t kRxStreamSize = 252;
// Text moves towards the pipe in steps of at most this many bytes.
constexpr size_t kTextStepMax = 126;
constexpr uint32_t kStatusMessageTimeoutMs = 100;
// How long the link's receive thread may wait for room for the
// co-processor's text. Longer would hold keys and every other channel;
// once a wait has run out the text is dropped without waiting until the
// buffer takes whole messages again.
constexpr uint32_t kRxRoomWaitMs = 100;
// After our Disconnect the co-processor answers with its own, behind the
// output it still had under way; until then a new connection waits, so that
// neither can reach it. A co-processor that stays silent this long on the
// channel is taken not to answer.
constexpr uint32_t kDisconnectAnswerWaitMs = 200;
constexpr size_t kJoinsMax = 4;
// Custom event of the loop: the co-processor sent Disconnect. A bit rather
// than a queue entry, so that the receive thread never waits to post it.
constexpr uint32_t kEventProtocolDisconnect = 1u << 0;

}  // namespace

struct CliIntercom {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;  // the main registry; held, not otherwise used
    ZelkMessageQueue* msg_queue;
    ZelkStreamBuffer* intercom_rx_stream;
    ZelkEventLoop* event_loop;
    PipeSide* own_pipe;  // the connection's pipe side, NULL when none is open
    ZelkApiLock join_locks[kJoinsMax];
    size_t join_count;

    // Our Disconnect is out and the co-processor's answer is still due.
    bool closing;
    ZelkEventLoopTimer* closing_timer;
    bool has_deferred_spawn;
    CliIntercomInternalEvent deferred_spawn;

    // The pipe was full: the text waits for its room, not on the buffer.
    bool text_waits_for_room;

    // Link receive thread only.
    bool rx_dropping;
    size_t rx_dropped;
};

namespace {

void on_rx_text(void* object, void* context);
void open_connection(CliIntercom* bridge, const CliIntercomInternalEvent& spawn);

// The link's receive thread ----------------------------------------------------

void rx_store_text(CliIntercom* bridge, const uint8_t* text, size_t length) {
    const uint32_t wait = bridge->rx_dropping ? 0 : zelk_ms_to_ticks(kRxRoomWaitMs);
    const size_t stored = zelk_stream_buffer_send(bridge->intercom_rx_stream, text, length, wait);
    if(stored == length) {
        if(bridge->rx_dropping) {
            ZELK_LOG_W(TAG, "Co-processor output taken again, %zu bytes were dropped", bridge->rx_dropped);
            bridge->rx_dropping = false;
            bridge->rx_dropped = 0;
        }
        return;
    }
    if(!bridge->rx_dropping) {
        ZELK_LOG_W(TAG, "Co-processor output dropped: its reader takes nothing");
        bridge->rx_dropping = true;
    }
    bridge->rx_dropped += length - stored;
}

void intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    auto* bridge = static_cast<CliIntercom*>(context);
    if(size == 0) {
        ZELK_LOG_W(TAG, "Empty message dropped");
        return;
    }
    const uint8_t type = data[0] >> 6;
    const size_t length = data[0] & 0x3F;
    if(size != length + 1) {
        ZELK_LOG_W(TAG, "Message of %zu bytes for length %zu dropped", size, length);
        return;
    }
    switch(type) {
    case CliIntercomMessageTypeData:
        if(length == 0) {
            ZELK_LOG_W(TAG, "Data message without text dropped");
            return;
        }
        rx_store_text(bridge, data + 1, length);
        return;
    case CliIntercomMessageTypeDisconnect:
        if(length != 0) {
            ZELK_LOG_W(TAG, "Disconnect with %zu payload bytes dropped", length);
            return;
        }
        zelk_event_loop_set_custom_event(bridge->event_loop, kEventProtocolDisconnect);
        return;
    case CliIntercomMessageTypeSpawn: ZELK_LOG_W(TAG, "Spawn from the co-processor dropped"); return;
    default: ZELK_LOG_W(TAG, "Message of type %u dropped", type); return;
    }
}

// Text towards the pipe (service thread) ------------------------------------------

void subscribe_rx_text(CliIntercom* bridge) {
    zelk_event_loop_subscribe_stream_buffer(bridge->event_loop, bridge->intercom_rx_stream, ZelkEventLoopEventIn,
                                            on_rx_text, bridge);
}

void text_resume(CliIntercom* bridge) {
    if(!bridge->text_waits_for_room) return;
    bridge->text_waits_for_room = false;
    subscribe_rx_text(bridge);
}

void on_pipe_room(PipeSide* pipe, void* context) {
    auto* bridge = static_cast<CliIntercom*>(context);
    pipe_set_space_freed_callback(pipe, nullptr, (ZelkEventLoopEvent)0);
    text_resume(bridge);
}

void discard_text(CliIntercom* bridge) {
    uint8_t scratch[kTextStepMax];
    size_t dropped = 0;
    size_t n;
    while((n = zelk_stream_buffer_receive(bridge->intercom_rx_stream, scratch, sizeof(scratch), 0)) > 0) dropped += n;
    if(dropped == 0) return;
    // Text still under way when we ended the connection is expected, and
    // the answer to our Disconnect comes after it.
    if(bridge->closing) {
        ZELK_LOG_D(TAG, "Dropped %zu bytes of co-processor output after Disconnect", dropped);
        zelk_event_loop_timer_start(bridge->closing_timer, zelk_ms_to_ticks(kDisconnectAnswerWaitMs));
    } else {
        ZELK_LOG_W(TAG, "Dropped %zu bytes of co-processor output: no connection is open", dropped);
    }
}

// One step: false when nothing could move (nothing waiting, or a full pipe).
bool move_text(CliIntercom* bridge) {
    const size_t waiting = zelk_stream_buffer_bytes_available(bridge->intercom_rx_stream);
    const size_t room = pipe_spaces_available(bridge->own_pipe);
    const size_t step = std::min({waiting, room, kTextStepMax});
    if(step == 0) return false;
    uint8_t text[kTextStepMax];
    const size_t taken = zelk_stream_buffer_receive(bridge->intercom_rx_stream, text, step, 0);
    // The bridge is the pipe's only writer, so the room is still there.
    pipe_send(bridge->own_pipe, text, taken);
    return taken > 0;
}

void on_rx_text(void*, void* context) {
    auto* bridge = static_cast<CliIntercom*>(context);
    if(!bridge->own_pipe) {
        discard_text(bridge);
        return;
    }
    if(move_text(bridge) || zelk_stream_buffer_bytes_available(bridge->intercom_rx_stream) == 0) return;
    // A full pipe: wait for its room instead of being called again at once.
    zelk_event_loop_unsubscribe(bridge->event_loop, bridge->intercom_rx_stream);
    bridge->text_waits_for_room = true;
    pipe_set_space_freed_callback(bridge->own_pipe, on_pipe_room, (ZelkEventLoopEvent)0);
}

// Connections (service thread) ------------------------------------------------------

void answer(ZelkApiLock lock) { zelk_api_lock_unlock(lock); }

bool send_status_message(CliIntercom* bridge, CliIntercomMessageType type) {
    const uint8_t header = message_header(type, 0);
    return intercom_tx(bridge->intercom_ch, &header, 1, kStatusMessageTimeoutMs) == 1;
}

void end_connection(CliIntercom* bridge) {
    pipe_detach_from_event_loop(bridge->own_pipe);
    bridge->own_pipe = nullptr;
    text_resume(bridge);
    for(size_t i = 0; i < bridge->join_count; i++) answer(bridge->join_locks[i]);
    bridge->join_count = 0;
}

void run_deferred_spawn(CliIntercom* bridge) {
    if(!bridge->has_deferred_spawn) return;
    bridge->has_deferred_spawn = false;
    open_connection(bridge, bridge->deferred_spawn);
}

void closing_done(CliIntercom* bridge) {
    bridge->closing = false;
    zelk_event_loop_timer_stop(bridge->closing_timer);
    run_deferred_spawn(bridge);
}

void on_closing_timeout(void* context) {
    auto* bridge = static_cast<CliIntercom*>(context);
    ZELK_LOG_D(TAG, "No Disconnect answer from the co-processor");
    closing_done(bridge);
}

// The other side of the pipe was freed: the connection ends here, and so
// does a waiting join, whether or not the co-processor answers.
void local_end_gone(CliIntercom* bridge) {
    ZELK_LOG_D(TAG, "Local end gone");
    const bool sent = send_status_message(bridge, CliIntercomMessageTypeDisconnect);
    end_connection(bridge);
    if(!sent) {
        ZELK_LOG_W(TAG, "Disconnect not taken by the link");
        return;
    }
    bridge->closing = true;
    zelk_event_loop_timer_start(bridge->closing_timer, zelk_ms_to_ticks(kDisconnectAnswerWaitMs));
}

void on_pipe_broken(PipeSide*, void* context) { local_end_gone(static_cast<CliIntercom*>(context)); }

void on_local_data(PipeSide* pipe, void* context) {
    auto* bridge = static_cast<CliIntercom*>(context);
    uint8_t message[1 + kPayloadMax];
    const size_t length = pipe_receive(pipe, message + 1, std::min(pipe_bytes_available(pipe), kPayloadMax));
    if(length == 0) return;
    message[0] = message_header(CliIntercomMessageTypeData, length);
    intercom_tx(bridge->intercom_ch, message, length + 1, ZelkWaitForever);
}

void open_connection(CliIntercom* bridge, const CliIntercomInternalEvent& spawn) {
    PipeSide* pipe = spawn.pipe;
    // Whatever the co-processor sent before our Spawn goes out belongs to no
    // connection of this caller's (an earlier one's tail, or stray output).
    discard_text(bridge);
    pipe_attach_to_event_loop(pipe, bridge->event_loop);
    pipe_set_callback_context(pipe, bridge);
    pipe_set_data_arrived_callback(pipe, on_local_data, (ZelkEventLoopEvent)0);
    pipe_set_broken_callback(pipe, on_pipe_broken, ZelkEventLoopEventFlagEdge);
    bridge->own_pipe = pipe;
    if(!send_status_message(bridge, CliIntercomMessageTypeSpawn)) {
        // Nothing reached the co-processor: the side goes back to its owner.
        ZELK_LOG_E(TAG, "Spawn not taken by the link");
        end_connection(bridge);
        *spawn.spawn_status = CliIntercomSpawnStatusTimeout;
        answer(spawn.api_lock);
        return;
    }
    *spawn.spawn_status = CliIntercomSpawnStatusOk;
    // An edge subscription misses a side freed before it was made.
    if(pipe_state(pipe) == PipeStateBroken) local_end_gone(bridge);
    answer(spawn.api_lock);
}

void api_spawn(CliIntercom* bridge, const CliIntercomInternalEvent& event) {
    ZELK_LOG_D(TAG, "ApiSpawn");
    if(bridge->own_pipe || bridge->has_deferred_spawn) {
        *event.spawn_status = CliIntercomSpawnStatusChannelTaken;
        answer(event.api_lock);
        return;
    }
    if(bridge->closing) {
        bridge->deferred_spawn = event;
        bridge->has_deferred_spawn = true;
        return;
    }
    open_connection(bridge, event);
}

void api_join(CliIntercom* bridge, const CliIntercomInternalEvent& event) {
    ZELK_LOG_D(TAG, "ApiJoin");
    if(!bridge->own_pipe) {
        answer(event.api_lock);
        return;
    }
    zelk_check(bridge->join_count < kJoinsMax);
    bridge->join_locks[bridge->join_count++] = event.api_lock;
}

void protocol_disconnect(CliIntercom* bridge) {
    if(bridge->closing) {
        ZELK_LOG_D(TAG, "Disconnect answered");
        closing_done(bridge);
        return;
    }
    if(!bridge->own_pipe) {
        ZELK_LOG_W(TAG, "Disconnect while no connection is open dropped");
        return;
    }
    ZELK_LOG_D(TAG, "ProtocolDisconnect");
    // What came before the Disconnect is passed on as far as the pipe has room.
    while(move_text(bridge)) {
    }
    end_connection(bridge);
}

void on_message(void*, void* context) {
    auto* bridge = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event;
    if(zelk_message_queue_get(bridge->msg_queue, &event, 0) != ZelkStatusOk) return;
    switch(event.type) {
    case CliIntercomInternalEventTypeApiSpawn: api_spawn(bridge, event); break;
    case CliIntercomInternalEventTypeApiJoin: api_join(bridge, event); break;
    default: zelk_crash("CliIntercom: unknown internal event");
    }
}

void on_custom_event(uint32_t events, void* context) {
    if(events & kEventProtocolDisconnect) protocol_disconnect(static_cast<CliIntercom*>(context));
}

CliIntercom* cli_intercom_alloc() {
    auto* bridge = static_cast<CliIntercom*>(calloc(1, sizeof(CliIntercom)));
    bridge->registry = static_cast<CliRegistry*>(zelk_record_open(RECORD_CLI));
    // Everything the receive callback touches exists before the channel opens.
    bridge->event_loop = zelk_event_loop_alloc();
    bridge->msg_queue = zelk_message_queue_alloc(kQueueLength, sizeof(CliIntercomInternalEvent));
    bridge->intercom_rx_stream = zelk_stream_buffer_alloc(kRxStreamSize, 1);
    bridge->closing_timer =
        zelk_event_loop_timer_alloc(bridge->event_loop, on_closing_timeout, ZelkEventLoopTimerTypeOnce, bridge);
    zelk_event_loop_subscribe_message_queue(bridge->event_loop, bridge->msg_queue, ZelkEventLoopEventIn, on_message,
                                            bridge);
    subscribe_rx_text(bridge);
    zelk_event_loop_set_custom_event_callback(bridge->event_loop, on_custom_event, bridge);
    auto* intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    bridge->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCli, intercom_rx_callback, bridge);
    zelk_record_create(RECORD_CLI_INTERCOM, bridge);
    return bridge;
}

void api_call(CliIntercom* bridge, CliIntercomInternalEvent event) {
    zelk_check(bridge);
    event.api_lock = zelk_api_lock_alloc();
    zelk_check(zelk_message_queue_put(bridge->msg_queue, &event, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(event.api_lock);
}

}  // namespace

int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* bridge = cli_intercom_alloc();
    for(;;) zelk_event_loop_run(bridge->event_loop);
    return 0;
}

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe) {
    zelk_check(pipe);
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    api_call(cli_intercom, {CliIntercomInternalEventTypeApiSpawn, nullptr, pipe, &status});
    return status;
}

void cli_intercom_join(CliIntercom* cli_intercom) {
    api_call(cli_intercom, {CliIntercomInternalEventTypeApiJoin, nullptr, nullptr, nullptr});
}
