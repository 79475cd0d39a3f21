// Observable state: a fixed-size value behind a lock, whose subscribers are
// called on every change and once when they subscribe.
//
// Every operation takes the state's lock with a 5000 ms limit; not getting
// it in time halts with a check failure. Subscribers run with the lock held,
// in subscription order, on the thread that changes the value: they must
// not call into the same state; they copy the value and post it to their own
// thread. Tasks only.
#pragma once

#include <cstddef>

typedef struct ZelkState ZelkState;
typedef struct ZelkStateSub ZelkStateSub;

typedef void (*ZelkStateCallback)(const void* value, void* context);

// A zeroed value of `item_size` (non-zero) bytes.
ZelkState* zelk_state_alloc(size_t item_size);
// Every subscription must be gone first.
void zelk_state_free(ZelkState* state);
// Copies `item_size` bytes in and calls every subscriber.
void zelk_state_set(ZelkState* state, const void* value);
void zelk_state_get(ZelkState* state, void* out);
// Takes the lock and returns the stored value for a change in place;
// zelk_state_release calls every subscriber and releases the lock.
void* zelk_state_acquire(ZelkState* state);
void zelk_state_release(ZelkState* state);
// Calls `callback` with the current value before returning.
ZelkStateSub* zelk_state_subscribe(ZelkState* state, ZelkStateCallback callback, void* context);
void zelk_state_unsubscribe(ZelkStateSub* subscription);
