// The graphics library's threads, mutexes and thread signals on the runtime.
#include <lvgl.h>
#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/mutex.h>
#include <zelk/core/thread.h>

// The library's five priorities, lowest to highest, on the runtime's.
// clang-format off
constexpr ZelkThreadPriority lv_prio_map[] = {
    ZelkThreadPriorityLowest, ZelkThreadPriorityLow, ZelkThreadPriorityNormal,
    ZelkThreadPriorityHigh,   ZelkThreadPriorityHighest,
};
// clang-format on

namespace {

constexpr uint32_t kSyncFlag = 1;

int32_t thread_body(void* context) {
    auto* thread = static_cast<lv_thread_t*>(context);
    thread->callback(thread->user_data);
    return 0;
}

}  // namespace

extern "C" {

// The record must outlive the thread: its body reads the callback from it.
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data) {
    zelk_assert(thread);
    zelk_assert(unsigned(prio) < sizeof lv_prio_map / sizeof lv_prio_map[0]);
    thread->callback = callback;
    thread->user_data = user_data;
    thread->zelk_thread = zelk_thread_alloc_ex(name, uint32_t(stack_size), thread_body, thread);
    zelk_thread_set_priority(thread->zelk_thread, lv_prio_map[prio]);
    zelk_thread_start(thread->zelk_thread);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    zelk_assert(thread);
    zelk_crash("ZelkOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    zelk_assert(mutex);
    *mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    zelk_assert(mutex);
    return zelk_mutex_acquire(*mutex, ZelkWaitForever) == ZelkStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    zelk_assert(mutex);
    return zelk_mutex_release(*mutex) == ZelkStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    zelk_assert(sync);
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    zelk_assert(sync);
    ZelkThreadId self = zelk_thread_get_current_id();
    ZELK_CRITICAL_ENTER();
    bool pending = sync->sync_pending;
    sync->sync_pending = false;
    if (!pending) sync->sync_thread = self;
    ZELK_CRITICAL_EXIT();
    if (pending) return LV_RESULT_OK;
    // A signal between leaving the critical section and the wait leaves the flag set, so the wait
    // returns at once. The flag is an ordinary thread flag: one set by anybody else does not end
    // the wait, only the signal that took this thread off the record.
    while (true) {
        zelk_thread_flags_wait(kSyncFlag, ZelkFlagWaitAny, ZelkWaitForever);
        ZELK_CRITICAL_ENTER();
        bool signalled = sync->sync_thread != self;
        ZELK_CRITICAL_EXIT();
        if (signalled) return LV_RESULT_OK;
    }
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    zelk_assert(sync);
    ZELK_CRITICAL_ENTER();
    ZelkThreadId waiter = sync->sync_thread;
    sync->sync_thread = nullptr;
    if (!waiter) sync->sync_pending = true;
    ZELK_CRITICAL_EXIT();
    if (waiter) zelk_thread_flags_set(waiter, kSyncFlag);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    zelk_assert(sync);
    return LV_RESULT_OK;
}

}  // extern "C"
