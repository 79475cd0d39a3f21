/*
 * Joins two threads by a pair of crossed stream buffers: what one side sends, the other receives.
 * Both sides point to one shared block whose two semaphores start at 1 and are taken by the first
 * free, which is how the survivor learns of the break. Blocking calls look at that state between
 * short waits, while event-loop users hear of it through a subscription. A side must be attached
 * before its callbacks are set and detached before it is freed.
 */
#include "pipe.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/mutex.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/stream_buffer.h>
#include <zelk/core/thread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Shared by both sides. The pipe is Open while `instance_count` holds 1. The
// second semaphore carries the same information so that each side can wait
// on an object of its own: Alice on `instance_count`, Bob on
// `bobs_instance_count`.
struct PipeShared {
    ZelkSemaphore* instance_count;
    ZelkSemaphore* bobs_instance_count;
    ZelkMutex* state_transition;  // serialises the two frees
};

// One end of the pipe. `sending` is the same buffer as `receiving` on the other side, and
// `event_loop` is null while the side is detached.
struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    ZelkStreamBuffer* sending;
    ZelkStreamBuffer* receiving;
    ZelkEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period;  // ticks
};

namespace {

constexpr uint32_t kStateCheckPeriodMs = 100;

PipeSide* side_alloc(PipeRole role, PipeShared* shared, ZelkStreamBuffer* sending, ZelkStreamBuffer* receiving) {
    auto* side = static_cast<PipeSide*>(calloc(1, sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = zelk_ms_to_ticks(kStateCheckPeriodMs);
    return side;
}

// The broken callback subscribes on this object and detach looks up the same one, so both go
// through here.
ZelkSemaphore* own_semaphore(const PipeSide* side) {
    return side->role == PipeRoleAlice ? side->shared->instance_count : side->shared->bobs_instance_count;
}

// Callers pass modifier flags only; each setter adds its own In or Out, so a direction passed in
// halts here.
void check_attached(const PipeSide* side, ZelkEventLoopEvent event) {
    zelk_check(side);
    zelk_check(side->event_loop);
    zelk_check((event & ZelkEventLoopEventMask) == 0);
}

void unsubscribe_if_subscribed(ZelkEventLoop* loop, void* object) {
    if(zelk_event_loop_is_subscribed(loop, object)) zelk_event_loop_unsubscribe(loop, object);
}

void on_receiving_ready(void*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    if(side->on_data_arrived) side->on_data_arrived(side, side->callback_context);
}

void on_sending_ready(void*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    if(side->on_space_freed) side->on_space_freed(side, side->callback_context);
}

void on_semaphore_freed(void*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    if(side->on_pipe_broken) side->on_pipe_broken(side, side->callback_context);
}

void stdout_write(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

// Returns early only on a break: a read of 5 with 2 bytes waiting blocks for the other 3.
size_t stdin_read(char* buffer, size_t size, uint32_t, void* context) {
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

}  // namespace

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    auto* shared = static_cast<PipeShared*>(calloc(1, sizeof(PipeShared)));
    // A count of 1 in both means open. Nothing gives a count back, so a broken pipe stays broken.
    shared->instance_count = zelk_semaphore_alloc(1, 1);
    shared->bobs_instance_count = zelk_semaphore_alloc(1, 1);
    shared->state_transition = zelk_mutex_alloc(ZelkMutexTypeNormal);

    // Sizes belong to the reader: with 16 for Alice and 64 for Bob, Alice has room to send 64
    // bytes and Bob 16.
    ZelkStreamBuffer* to_alice = zelk_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    ZelkStreamBuffer* to_bob = zelk_stream_buffer_alloc(bob.capacity, bob.trigger_level);

    return PipeSideBundle{
        side_alloc(PipeRoleAlice, shared, to_bob, to_alice),
        side_alloc(PipeRoleBob, shared, to_alice, to_bob),
    };
}

void pipe_free(PipeSide* pipe) {
    zelk_check(pipe);
    zelk_check(pipe->event_loop == nullptr);

    PipeShared* shared = pipe->shared;
    // Makes the two takes one step. Without it, two frees at once could each get one count, and
    // both would fail the check below.
    zelk_check(zelk_mutex_acquire(shared->state_transition, ZelkWaitForever) == ZelkStatusOk);
    const bool took_alices = zelk_semaphore_acquire(shared->instance_count, 0) == ZelkStatusOk;
    const bool took_bobs = zelk_semaphore_acquire(shared->bobs_instance_count, 0) == ZelkStatusOk;
    zelk_check(zelk_mutex_release(shared->state_transition) == ZelkStatusOk);

    if(took_alices && took_bobs) {
        // First side freed: the survivor now sees a Broken pipe and owns the rest.
        free(pipe);
        return;
    }
    // One count taken and the other not can only mean damaged state.
    zelk_check(!took_alices && !took_bobs);

    // On the second free the other side is gone, so the buffers and the shared block have no other
    // user. `shared` goes after the objects reached through it.
    zelk_stream_buffer_free(pipe->sending);
    zelk_stream_buffer_free(pipe->receiving);
    zelk_semaphore_free(shared->instance_count);
    zelk_semaphore_free(shared->bobs_instance_count);
    zelk_mutex_free(shared->state_transition);
    free(shared);
    free(pipe);
}

PipeState pipe_state(PipeSide* pipe) {
    zelk_check(pipe);
    return zelk_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen : PipeStateBroken;
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    zelk_check(pipe);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while(sent < length) {
        const size_t step =
            zelk_stream_buffer_send(pipe->sending, bytes + sent, length - sent, pipe->state_check_period);
        sent += step;
        // A broken state alone does not end the loop; a step that moved nothing must come with it.
        // With 8 bytes free and no reader, a send of 16 stores 8, then gets an empty step and
        // returns 8.
        if(step == 0 && pipe_state(pipe) == PipeStateBroken) break;
    }
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    zelk_check(pipe);
    auto* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while(received < length) {
        const size_t step =
            zelk_stream_buffer_receive(pipe->receiving, bytes + received, length - received, pipe->state_check_period);
        received += step;
        // Bytes buffered before the other side went can still be read, since the state matters
        // only after an empty step.
        if(step == 0 && pipe_state(pipe) == PipeStateBroken) break;
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* pipe) {
    zelk_check(pipe);
    return zelk_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    zelk_check(pipe);
    return zelk_stream_buffer_spaces_available(pipe->sending);
}

void pipe_install_as_stdio(PipeSide* pipe) {
    zelk_check(pipe);
    zelk_thread_set_stdout_callback(stdout_write, pipe);
    zelk_thread_set_stdin_callback(stdin_read, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, ZelkEventLoop* loop) {
    zelk_check(pipe);
    zelk_check(loop);
    zelk_check(pipe->event_loop == nullptr);
    pipe->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    zelk_check(pipe);
    zelk_check(pipe->event_loop);
    // Unsubscribing needs `event_loop`, so it is cleared last. A later attach starts with no
    // subscriptions, and callbacks have to be set again.
    unsubscribe_if_subscribed(pipe->event_loop, pipe->receiving);
    unsubscribe_if_subscribed(pipe->event_loop, pipe->sending);
    unsubscribe_if_subscribed(pipe->event_loop, own_semaphore(pipe));
    pipe->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    zelk_check(pipe);
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, ZelkEventLoopEvent event) {
    check_attached(pipe, event);
    // The old subscription goes first, so a setter can replace a callback or change its flags. The
    // new pointer is stored before subscribing so that the first event finds it.
    unsubscribe_if_subscribed(pipe->event_loop, pipe->receiving);
    pipe->on_data_arrived = callback;
    if(callback) {
        zelk_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->receiving,
                                                (ZelkEventLoopEvent)(event | ZelkEventLoopEventIn), on_receiving_ready,
                                                pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, ZelkEventLoopEvent event) {
    check_attached(pipe, event);
    unsubscribe_if_subscribed(pipe->event_loop, pipe->sending);
    pipe->on_space_freed = callback;
    if(callback) {
        zelk_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->sending,
                                                (ZelkEventLoopEvent)(event | ZelkEventLoopEventOut), on_sending_ready,
                                                pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, ZelkEventLoopEvent event) {
    check_attached(pipe, event);
    ZelkSemaphore* semaphore = own_semaphore(pipe);
    unsubscribe_if_subscribed(pipe->event_loop, semaphore);
    pipe->on_pipe_broken = callback;
    if(callback) {
        // Out on a semaphore of maximum 1: its count dropped below the
        // maximum, which only the other side's free does.
        zelk_event_loop_subscribe_semaphore(
            pipe->event_loop, semaphore, (ZelkEventLoopEvent)(event | ZelkEventLoopEventOut), on_semaphore_freed, pipe);
    }
}

namespace {

// One byte, waiting in state-check steps until the pipe breaks or `timeout`
// ticks have passed since `start`.
bool receive_byte(PipeSide* pipe, char* byte, uint32_t start, uint32_t timeout) {
    for(;;) {
        uint32_t step = pipe->state_check_period;
        if(timeout != ZelkWaitForever) {
            // Unsigned subtraction stays right when the tick counter wraps. A limit of 0 returns
            // before any read, even with bytes waiting.
            const uint32_t elapsed = zelk_get_tick() - start;
            if(elapsed >= timeout) return false;
            // Shortens the last wait to fit the limit: with a period of 100 ticks and a limit of
            // 250, the waits are 100, 100 and 50.
            step = std::min(step, timeout - elapsed);
        }
        if(zelk_stream_buffer_receive(pipe->receiving, byte, 1, step) == 1) return true;
        if(pipe_state(pipe) == PipeStateBroken) return false;
    }
}

}  // namespace

bool pipe_copy_until(PipeSide* source, PipeSide* dest, const char* terminator) {
    return pipe_copy_until_timeout(source, dest, terminator, ZelkWaitForever);
}

bool pipe_copy_until_timeout(PipeSide* source, PipeSide* dest, const char* terminator, uint32_t timeout) {
    zelk_check(source);
    zelk_check(terminator);
    const size_t terminator_length = strlen(terminator);
    zelk_check(terminator_length > 0);
    // Taken once, so the limit covers the whole copy and incoming bytes do not extend it.
    const uint32_t start = zelk_get_tick();

    size_t matched = 0;
    for(;;) {
        char byte;
        if(!receive_byte(source, &byte, start, timeout)) return false;

        size_t to_flush = 0;
        if(byte == terminator[matched]) {
            matched++;
        } else {
            // The held bytes equal the start of the terminator, so they are flushed from there and
            // need no buffer. With ">: " and input "a>b>: ", the first '>' is held, then 'b'
            // flushes it and follows it out.
            to_flush = matched;
            // Only the current byte is tried as a new start: "aab" in "aaab" is missed, because
            // the third 'a' drops the match from 2 to 1.
            matched = (byte == terminator[0]) ? 1 : 0;
        }
        if(matched == terminator_length) return true;

        if(dest) {
            // Held bytes leave before the current one to keep the input's order; the current byte
            // is itself held while it begins a match.
            if(to_flush && pipe_send(dest, terminator, to_flush) != to_flush) return false;
            if(matched == 0 && pipe_send(dest, &byte, 1) != 1) return false;
        }
    }
}
