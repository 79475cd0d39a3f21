// Misuse of the OS port that halts the device (run by osal_crash_test.cpp in child processes).
#include "crash_cases.h"
#include "lvgl.h"

// The record exists, so no null check can trip: the halt has to come from the refusal to delete,
// which has its own message.
CRASH_CASE(osal_thread_delete, InTask) {
    lv_thread_t thread{};
    lv_thread_delete(&thread);
}
CRASH_CASE(osal_thread_init_null, InTask) {
    // Everything but the record is usable, so the null record alone can cause the halt.
    lv_thread_init(
        nullptr, "x", LV_THREAD_PRIO_MID, [](void*) {}, 1024, nullptr);
}
// Expects the assertion's message, not the deletion one.
CRASH_CASE(osal_thread_delete_null, InTask) { lv_thread_delete(nullptr); }
CRASH_CASE(osal_mutex_init_null, InTask) { lv_mutex_init(nullptr); }
CRASH_CASE(osal_mutex_lock_null, InTask) { lv_mutex_lock(nullptr); }
CRASH_CASE(osal_mutex_unlock_null, InTask) { lv_mutex_unlock(nullptr); }
CRASH_CASE(osal_sync_init_null, InTask) { lv_thread_sync_init(nullptr); }
CRASH_CASE(osal_sync_wait_null, InTask) { lv_thread_sync_wait(nullptr); }
CRASH_CASE(osal_sync_signal_null, InTask) { lv_thread_sync_signal(nullptr); }
CRASH_CASE(osal_sync_delete_null, InTask) { lv_thread_sync_delete(nullptr); }
