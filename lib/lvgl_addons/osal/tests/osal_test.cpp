// The OS port on the runtime: threads with the library's priorities, the plain mutex behind the
// GUI lock, and thread signals that one thread waits on at a time. Bodies run in the GUI task
// (priority 16); helper threads run above it, so each one runs until it blocks and the test
// sees it blocked at once.
#include <gtest/gtest.h>
#include <zelk/core/kernel.h>
#include <zelk/core/mutex.h>
#include <zelk/core/thread.h>

#include <string>

#include "lvgl.h"

namespace {

// What the runtime's thread list says about one name. A count of 0 means that no thread has it,
// and the other two fields then keep their defaults.
struct Listed {
    int count = 0;
    ZelkThreadPriority priority = ZelkThreadPriorityIdle;
    uint32_t stack_size = 0;
};

// Counts all threads of that name instead of stopping at the first, so that a duplicate shows.
// With several matches, priority and stack size are those of the last one.
Listed find_thread(const char* name) {
    Listed r;
    ZelkThreadList* list = zelk_thread_list_alloc();
    zelk_thread_enumerate(list);
    for (size_t i = 0; i < zelk_thread_list_size(list); i++) {
        ZelkThreadListItem* t = zelk_thread_list_get_at(list, i);
        // The null test has to come first, as a std::string cannot be built from a null name.
        if (!t->name || std::string(t->name) != name) continue;
        r.count++;
        r.priority = t->priority;
        r.stack_size = t->stack_size;
    }
    zelk_thread_list_free(list);
    return r;
}

// Filled in by the new thread and read by the test: whether the callback ran, and on which thread.
struct Ran {
    bool ran = false;
    ZelkThreadId on = nullptr;
};

TEST(OsalThreads, NamedRuntimeThreadsWithTheLibrarysPriorities) {
    // clang-format off
    const struct {
        lv_thread_prio_t prio;
        const char* name;
        ZelkThreadPriority runtime;
    } cases[] = {
        {LV_THREAD_PRIO_LOWEST, "osal_lowest", ZelkThreadPriorityLowest},    // 14
        {LV_THREAD_PRIO_LOW, "osal_low", ZelkThreadPriorityLow},             // 15
        {LV_THREAD_PRIO_MID, "osal_mid", ZelkThreadPriorityNormal},          // 16
        {LV_THREAD_PRIO_HIGH, "osal_high", ZelkThreadPriorityHigh},          // 17
        {LV_THREAD_PRIO_HIGHEST, "osal_highest", ZelkThreadPriorityHighest}, // 18
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Threads are never deleted: the records and their threads stay for the process.
        static lv_thread_t threads[5];
        // Static like the records, because each thread keeps a pointer to its entry and outlives
        // the test body.
        static Ran ran[5];
        // The index comes from the element's address, so c has to stay a reference; a copy would
        // lie outside the array. The osal_mid entry gives 2.
        size_t i = size_t(&c - cases);
        ASSERT_EQ(lv_thread_init(
                      &threads[i], c.name, c.prio,
                      [](void* p) {
                          auto* r = static_cast<Ran*>(p);
                          r->ran = true;
                          r->on = zelk_thread_get_current_id();
                          zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, ZelkWaitForever);  // stays listed
                      },
                      2048, &ran[i]),
                  LV_RESULT_OK);
        // Looked up before waiting for the callback: a started thread is listed even if it has not
        // run yet, as with the priorities up to 16.
        Listed t = find_thread(c.name);
        EXPECT_EQ(t.count, 1);
        EXPECT_EQ(t.priority, c.runtime);
        EXPECT_EQ(t.stack_size, 2048u);
        // Lower and equal priorities run once the GUI task lets them.
        for (int n = 0; n < 2000 && !ran[i].ran; n++) zelk_delay_tick(1);
        // The wait above gives up after 2000 rounds of one tick, so a thread that never runs fails
        // here instead of hanging the test.
        EXPECT_TRUE(ran[i].ran) << "the body calls the callback with the user data";
        EXPECT_EQ(ran[i].on, zelk_thread_get_id(threads[i].zelk_thread));
    }
}

// Threads cannot be deleted, so the worker of the first lv_init outlives lv_deinit. The second
// lv_init has to make do with it: a fresh one each time would give a count of 2.
TEST(OsalThreads, InitMakesTheRenderersWorkerOnce) {
    lv_init();
    lv_deinit();
    lv_init();
    Listed t = find_thread("swdraw");
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(t.priority, ZelkThreadPriorityHigh);
    EXPECT_EQ(t.stack_size, 4096u);
    lv_deinit();
}

// Counts the waits that have ended, which lets the test tell a thread blocked in its first wait
// (0) from one in its second (1) or finished (2).
struct Waiter {
    lv_thread_sync_t* sync;
    int returned = 0;
};

int32_t wait_twice(void* p) {
    auto* w = static_cast<Waiter*>(p);
    lv_thread_sync_wait(w->sync);
    w->returned++;
    lv_thread_sync_wait(w->sync);
    w->returned++;
    return 0;
}

// Raises the priority before the start, so the thread preempts the GUI task (17 against 16) from
// its first instruction and has blocked or ended when this returns. The caller joins and frees it.
ZelkThread* start_above_gui(const char* name, ZelkThreadCallback body, void* context) {
    ZelkThread* t = zelk_thread_alloc_ex(name, 2048, body, context);
    zelk_thread_set_priority(t, ZelkThreadPriorityHigh);
    zelk_thread_start(t);  // runs until it blocks
    return t;
}

// Follows one sync through both orders: signal before wait, then wait before signal. The waiter
// outranks the test, so each effect can be checked on the next line without a delay.
TEST(OsalSync, ASignalWithNobodyWaitingIsRememberedOnce) {
    lv_thread_sync_t sync;
    ASSERT_EQ(lv_thread_sync_init(&sync), LV_RESULT_OK);
    EXPECT_EQ(sync.sync_thread, nullptr);
    EXPECT_FALSE(sync.sync_pending);
    lv_thread_sync_signal(&sync);
    // The pending mark is a bool, so the second signal adds nothing: two signals let one wait
    // through, not two.
    lv_thread_sync_signal(&sync);
    EXPECT_TRUE(sync.sync_pending);
    Waiter w{&sync};
    ZelkThread* t = start_above_gui("osal_waiter", wait_twice, &w);
    EXPECT_EQ(w.returned, 1) << "the first wait takes the remembered signal";
    EXPECT_EQ(sync.sync_thread, zelk_thread_get_id(t)) << "the second one blocks, recorded as the waiter";
    EXPECT_FALSE(sync.sync_pending);
    // Wakes the thread without going through the sync. The wait has to find that no signal came
    // and sleep again, so the count stays at 1.
    zelk_thread_flags_set(zelk_thread_get_id(t), 0x1);  // the same flag, set by someone else
    EXPECT_EQ(w.returned, 1) << "only the signal ends the wait";
    lv_thread_sync_signal(&sync);
    EXPECT_EQ(w.returned, 2);
    EXPECT_EQ(sync.sync_thread, nullptr);
    EXPECT_FALSE(sync.sync_pending) << "a signal to a waiter is not also remembered";
    // The thread uses w and sync, both on this stack, so it has to end before the test returns.
    zelk_thread_join(t);
    zelk_thread_free(t);
    EXPECT_EQ(lv_thread_sync_delete(&sync), LV_RESULT_OK);
}

// Shows from outside whether the second thread got past the lock.
struct Taker {
    lv_mutex_t* mutex;
    bool took = false;
};

int32_t take_and_release(void* p) {
    auto* t = static_cast<Taker*>(p);
    lv_mutex_lock(t->mutex);
    t->took = true;
    lv_mutex_unlock(t->mutex);
    return 0;
}

TEST(OsalMutex, APlainRuntimeMutexThatWaitsWithoutLimit) {
    lv_mutex_t m;
    ASSERT_EQ(lv_mutex_init(&m), LV_RESULT_OK);
    ASSERT_EQ(lv_mutex_lock(&m), LV_RESULT_OK);
    // lv_mutex_t is itself the runtime's mutex pointer, so m goes straight into the runtime's
    // calls.
    EXPECT_EQ(zelk_mutex_get_owner(m), zelk_thread_get_current_id());
    Taker taker{&m};
    ZelkThread* t = start_above_gui("osal_taker", take_and_release, &taker);
    EXPECT_FALSE(taker.took) << "the other thread waits while the GUI task holds it";
    // The release hands the mutex to the waiting thread, which outranks this one and finishes
    // before the next line.
    ASSERT_EQ(lv_mutex_unlock(&m), LV_RESULT_OK);
    EXPECT_TRUE(taker.took);
    zelk_thread_join(t);
    zelk_thread_free(t);
    // Both holders have released by now, so this task owns nothing and the unlock below is one by
    // a non-owner.
    EXPECT_EQ(zelk_mutex_get_owner(m), nullptr);
    EXPECT_EQ(lv_mutex_unlock(&m), LV_RESULT_INVALID) << "the runtime refuses a release by a non-owner";
    zelk_mutex_free(m);
}

}  // namespace
