// Timers and the handler pass.
//
// One pass holds the global lock throughout. It runs the timers that existed when it began, in a
// fixed order: the animation timer, the other timers in creation order, then the displays'
// refresh timers in display order. That order lands a new frame, an animation step and the
// invalidations they cause in the same pass's refresh. A timer fires when at least its period has
// passed since its last run, and its last run becomes now: on an 8 ms tick a 33 ms period fires
// every 40 ms.
#include "lv_private.h"

using namespace lvx;

namespace {

bool runs_before(const lv_timer_t* a, const lv_timer_t* b) {
    if (a->kind != b->kind) return a->kind < b->kind;
    return a->seq < b->seq;
}

void insert_ordered(lv_timer_t* t) {
    Vec<lv_timer_t*>& list = *g().timers;
    uint32_t at = list.size();
    while (at > 0 && runs_before(t, list[at - 1])) at--;
    list.insert(at, t);
}

// The timers of the running pass: one list kept from pass to pass (a pass does not nest), so that
// the handler allocates nothing every tick.
Vec<lv_timer_t*>* pass_list;

void timer_free_now(lv_timer_t* t) {
    g().timers->remove(t);
    lv_free(t);
}

}  // namespace

namespace lvx {

lv_timer_t* timer_create_kind(lv_timer_cb_t cb, uint32_t period, void* user_data, TimerKind kind) {
    auto* t = static_cast<lv_timer_t*>(lv_malloc_zeroed(sizeof(lv_timer_t)));
    t->period = period;
    t->timer_cb = cb;
    t->user_data = user_data;
    t->repeat_count = -1;
    t->last_run = lv_tick_get();
    t->seq = g().timer_seq++;
    t->kind = kind;
    t->auto_delete = 1;
    insert_ordered(t);
    return t;
}

void timers_deinit() {
    Vec<lv_timer_t*>& list = *g().timers;
    for (lv_timer_t* t : list) lv_free(t);
    list.reset();
    destroy(pass_list);
    pass_list = nullptr;
}

}  // namespace lvx

extern "C" {

uint32_t lv_timer_handler(void) {
    LockGuard lock;
    Globals& s = g();
    if (!s.inited || s.timer_running) return 1;  // a callback calling the handler again
    s.timer_running = true;

    // Timers created by a callback of this pass first run in the next one.
    if (!pass_list) pass_list = make<Vec<lv_timer_t*>>();
    Vec<lv_timer_t*>& pass = *pass_list;
    pass.clear();
    for (lv_timer_t* t : *s.timers) pass.push_back(t);
    for (lv_timer_t* t : pass) {
        if (t->deleted || t->paused) continue;
        if (t->repeat_count != 0 && lv_tick_elaps(t->last_run) >= t->period) {
            t->last_run = lv_tick_get();
            if (t->repeat_count > 0) t->repeat_count--;
            if (t->timer_cb) t->timer_cb(t);
        }
        // A count that has run out (or was set to 0) ends the timer without another call.
        if (!t->deleted && t->repeat_count == 0) {
            if (t->auto_delete) {
                t->deleted = 1;
            } else {
                t->paused = 1;
            }
        }
    }
    for (lv_timer_t* t : pass)
        if (t->deleted) timer_free_now(t);

    uint32_t next = UINT32_MAX;
    for (lv_timer_t* t : *s.timers) {
        if (t->paused) continue;
        uint32_t el = lv_tick_elaps(t->last_run);
        uint32_t left = el >= t->period ? 0 : t->period - el;
        if (left < next) next = left;
    }
    s.timer_running = false;
    return next;
}

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
    return timer_create_kind(timer_xcb, period, user_data, TimerKindUser);
}

lv_timer_t* lv_timer_create_basic(void) { return lv_timer_create(nullptr, 500, nullptr); }

void lv_timer_delete(lv_timer_t* timer) {
    LV_ASSERT_NULL(timer);
    if (timer->deleted) return;
    if (g().timer_running) {
        timer->deleted = 1;  // freed at the end of the pass that holds it
    } else {
        timer_free_now(timer);
    }
}

void lv_timer_pause(lv_timer_t* timer) { timer->paused = 1; }
void lv_timer_resume(lv_timer_t* timer) { timer->paused = 0; }
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb) { timer->timer_cb = timer_cb; }
void lv_timer_set_period(lv_timer_t* timer, uint32_t period) { timer->period = period; }
void lv_timer_ready(lv_timer_t* timer) { timer->last_run = lv_tick_get() - timer->period - 1; }
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) { timer->repeat_count = repeat_count; }
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) { timer->auto_delete = auto_delete; }
void lv_timer_reset(lv_timer_t* timer) { timer->last_run = lv_tick_get(); }
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) { timer->user_data = user_data; }
void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }
bool lv_timer_get_paused(lv_timer_t* timer) { return timer->paused; }
uint32_t lv_timer_get_period(lv_timer_t* timer) { return timer->period; }

}  // extern "C"
