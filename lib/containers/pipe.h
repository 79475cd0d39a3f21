// Pipes: a two-way byte channel between two threads, made of two stream
// buffers, one per direction. Its ends are the sides Alice and Bob. A side
// can be read and written with blocking calls, installed as the calling
// thread's standard input and output, or attached to an event loop that
// calls back when data arrives, when room is freed, or when the other side
// goes away.
//
// Ownership: each side is freed by its own user. Freeing the first side
// breaks the pipe; the survivor notices it (its blocking calls stop waiting,
// its broken callback fires) and frees the shared parts when it is freed in
// turn.
//
// Threading rules:
//   - each side is used by one thread (or one event loop) at a time; the two
//     sides may be used by two threads at once;
//   - the blocking calls wait in steps of `state_check_period` (100 ms), so a
//     reader or writer notices a broken pipe within one step;
//   - misuse (a NULL side, attaching twice, freeing an attached side, a
//     callback setter on a detached side or with In/Out in `event`) halts.
#pragma once

#include <zelk/core/event_loop.h>

#include <cstddef>
#include <cstdint>

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

// One side's receiving buffer, in bytes.
typedef struct {
    size_t capacity;
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

// Both directions alike.
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
// Alice's receiving buffer (written by Bob) takes `alice`, Bob's takes `bob`.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
// The side must be detached from any event loop.
void pipe_free(PipeSide* pipe);

PipeState pipe_state(PipeSide* pipe);

// Blocking: moves all `length` bytes unless the pipe breaks; the result is
// less than `length` only then.
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
// Bytes waiting to be read by this side, free room in the direction it writes.
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

// The calling thread's standard output writes to the side and its standard
// input reads from it (blocking, the read's own timeout is not used).
void pipe_install_as_stdio(PipeSide* pipe);

// Owner thread of `loop` only.
void pipe_attach_to_event_loop(PipeSide* pipe, ZelkEventLoop* loop);
// Unsubscribes whatever the side has subscribed and forgets the loop.
void pipe_detach_from_event_loop(PipeSide* pipe);

void pipe_set_callback_context(PipeSide* pipe, void* context);
// `event` may hold only the modifier flags (Edge, Once). A NULL callback only
// unsubscribes. Called on the loop's thread with the side and its context.
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, ZelkEventLoopEvent event);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, ZelkEventLoopEvent event);
// Fires once the other side has been freed.
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, ZelkEventLoopEvent event);

// Forwards bytes from `source` to `dest` (NULL discards them) until the
// terminator has been read; the terminator itself is not forwarded. The
// matcher does not back-track. False when a read or a send came up short.
bool pipe_copy_until(PipeSide* source, PipeSide* dest, const char* terminator);
// The same, also false once `timeout` ticks have passed since the call
// began without the terminator (ZelkWaitForever: no limit), for peers that
// may fall silent.
bool pipe_copy_until_timeout(PipeSide* source, PipeSide* dest, const char* terminator, uint32_t timeout);
