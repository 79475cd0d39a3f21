// Single-threaded stand-ins for the runtime's kernel objects, for fuzz
// targets that build a service's code from its sources without the kernel:
// the tick, delays and critical sections; event flags, semaphores, mutexes;
// message queues and stream buffers; event loops (custom events, message
// queues, stream buffers and semaphores) and their timers; hubs, states and
// records; thread handles that never run. Everything happens on the fuzzing
// thread, and the target itself plays the other threads:
//   - a semaphore acquire that would block succeeds, as if its other thread
//     had released it meanwhile; a mutex is always free;
//   - custom events, queue callbacks and timers run only when the target
//     calls fuzz_event_loop_dispatch and fuzz_event_loop_fire_timers;
//   - a queue put or get that would block fails at once with a timeout
//     (the tick advances by the timeout), as if no other thread came; a
//     stream buffer send or receive moves what it can at once, and the
//     tick advances by the timeout when that falls short;
//   - a flag wait that cannot be met at once, a thread flag wait, a loop
//     run and a thread's standard input or output abort: the code under
//     test must not reach them.
#pragma once

#include <zelk/core/event_loop.h>

#include <cstdint>

// Tick 0 and no records: call before each input, after the objects of the
// previous one were freed.
void fuzz_runtime_reset();
// Advances the tick (1 ms) as zelk_delay_ms does.
void fuzz_tick_advance(uint32_t ms);

// Runs the loop's custom event callback once with the bits set since the
// last dispatch (nothing when none are pending), then the callback of each
// subscribed message queue while it holds messages and the callback takes
// them, then those of stream buffers and semaphores while any is due.
void fuzz_event_loop_dispatch(ZelkEventLoop* loop);
// Fires every running timer of the loop once, in creation order; a
// one-shot timer stops first. Returns how many fired.
int fuzz_event_loop_fire_timers(ZelkEventLoop* loop);
