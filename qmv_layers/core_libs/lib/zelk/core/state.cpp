/*
 * Stores one value of fixed size behind the object and a doubly linked list of subscribers, both
 * guarded by one mutex. Setting copies a new value in and runs the callbacks before unlocking.
 * Acquire and release split that sequence in two: the caller edits the stored bytes in between,
 * and the lock stays taken from one call to the other, so each acquire needs its release.
 */
#include "state.h"

#include "base.h"
#include "check.h"
#include "kernel.h"
#include "mutex.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A subscriber that keeps the lock this long is stuck, not slow.
constexpr uint32_t kStateLockTimeoutMs = 5000;

}  // namespace

struct ZelkStateSub {
    ZelkState* state;
    ZelkStateCallback callback;
    void* context;
    ZelkStateSub* prev;
    ZelkStateSub* next;
};

struct ZelkState {
    ZelkMutex* mutex;
    ZelkStateSub* sub_head;  // subscription order
    ZelkStateSub* sub_tail;
    size_t item_size;
    // Aligned to 8 because zelk_state_acquire hands out this address for direct access to the
    // caller's type.
    alignas(8) uint8_t item[];
};

namespace {

void lock(ZelkState* state) {
    zelk_check(zelk_mutex_acquire(state->mutex, zelk_ms_to_ticks(kStateLockTimeoutMs)) == ZelkStatusOk);
}

void unlock(ZelkState* state) { zelk_check(zelk_mutex_release(state->mutex) == ZelkStatusOk); }

// Call with the lock held, which keeps both the value and the list unchanged during the walk.
void notify_locked(ZelkState* state) {
    for(ZelkStateSub* sub = state->sub_head; sub; sub = sub->next) sub->callback(state->item, sub->context);
}

}  // namespace

ZelkState* zelk_state_alloc(size_t item_size) {
    zelk_check(item_size > 0);
    auto* state = static_cast<ZelkState*>(calloc(1, sizeof(ZelkState) + item_size));
    state->mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    state->item_size = item_size;
    return state;
}

void zelk_state_free(ZelkState* state) {
    zelk_check(state);
    zelk_check(state->sub_head == nullptr);
    zelk_mutex_free(state->mutex);
    free(state);
}

void zelk_state_set(ZelkState* state, const void* value) {
    zelk_check(state);
    zelk_check(value);
    lock(state);
    memcpy(state->item, value, state->item_size);
    // The new value is not compared with the old one, so setting equal bytes still calls the
    // subscribers.
    notify_locked(state);
    unlock(state);
}

void zelk_state_get(ZelkState* state, void* out) {
    zelk_check(state);
    zelk_check(out);
    lock(state);
    memcpy(out, state->item, state->item_size);
    unlock(state);
}

void* zelk_state_acquire(ZelkState* state) {
    zelk_check(state);
    lock(state);
    return state->item;
}

void zelk_state_release(ZelkState* state) {
    zelk_check(state);
    // Checked before the callbacks run, so a release while nobody holds the lock halts without
    // notifying.
    zelk_check(zelk_mutex_get_owner(state->mutex) != nullptr);
    notify_locked(state);
    unlock(state);
}

ZelkStateSub* zelk_state_subscribe(ZelkState* state, ZelkStateCallback callback, void* context) {
    zelk_check(state);
    zelk_check(callback);
    auto* sub = static_cast<ZelkStateSub*>(calloc(1, sizeof(ZelkStateSub)));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    lock(state);
    sub->prev = state->sub_tail;
    if(state->sub_tail) {
        state->sub_tail->next = sub;
    } else {
        state->sub_head = sub;
    }
    state->sub_tail = sub;
    // Linking and this first call share one locked section, so no change can fall between the
    // value seen here and later notifications.
    callback(state->item, context);
    unlock(state);
    return sub;
}

void zelk_state_unsubscribe(ZelkStateSub* subscription) {
    zelk_check(subscription);
    ZelkState* state = subscription->state;
    lock(state);
    // Removing B from A, B, C sets A's `next` to C and C's `prev` to A; removing the sole entry
    // leaves head and tail null.
    if(subscription->prev) {
        subscription->prev->next = subscription->next;
    } else {
        state->sub_head = subscription->next;
    }
    if(subscription->next) {
        subscription->next->prev = subscription->prev;
    } else {
        state->sub_tail = subscription->prev;
    }
    unlock(state);
    // The node was unlinked under the lock, so no later walk can reach it.
    free(subscription);
}
