// A caller blocked on a service's request: it puts a message carrying a
// fresh lock on the service's queue and waits; the service unlocks it once
// the request is done (results are in the message's pointers by then).
#pragma once

#include "event_flag.h"

typedef ZelkEventFlag* ZelkApiLock;

#define ZELK_API_LOCK_DONE 0x1u

inline ZelkApiLock zelk_api_lock_alloc() { return zelk_event_flag_alloc(); }

// Waits for the service and frees the lock.
inline void zelk_api_lock_wait_and_free(ZelkApiLock lock) {
    zelk_event_flag_wait(lock, ZELK_API_LOCK_DONE, ZelkFlagWaitAny, ZelkWaitForever);
    zelk_event_flag_free(lock);
}

// The service's side; a NULL lock (nobody waits) is skipped.
inline void zelk_api_lock_unlock(ZelkApiLock lock) {
    if(lock) zelk_event_flag_set(lock, ZELK_API_LOCK_DONE);
}
