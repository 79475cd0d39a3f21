// Animations: a list of running copies stepped by the animation timer (every LV_DEF_REFR_PERIOD
// ms, first in each handler pass), and the paths.
//
// Each animation keeps its own clock: act_time starts at -delay and grows by the time that really
// passed since its previous step. The value at a step is
//   start + ((end - start) * path(t) >> 10),  t = min(act_time, duration) * 1024 / duration,
// and exec_cb is called only when it changes. At the end of a leg the end value is applied, then
// the animation turns back (reverse), repeats, or completes and is deleted; time beyond the end of
// a leg is dropped.
#include <cmath>

#include "lv_private.h"

using namespace lvx;

namespace {

struct AnimNode {
    lv_anim_t a;  // first: the public pointer is the node's
    bool dead;
};

struct AnimState {
    Vec<AnimNode*>* list;
    Vec<AnimNode*>* graveyard;  // deleted while the timer runs; freed at its end
    lv_timer_t* timer;
    bool running;
};

AnimState st;

void exec(lv_anim_t* a, int32_t v) {
    if (a->exec_cb) a->exec_cb(a->var, v);
    if (a->custom_exec_cb) a->custom_exec_cb(a, v);
}

void release(AnimNode* n) {
    if (st.running) {
        st.graveyard->push_back(n);
    } else {
        lv_free(n);
    }
}

// Unlinks a live node; the callbacks see the animation already gone from the list, so they may
// start a new one on the same variable.
void finish(AnimNode* n, bool completed) {
    n->dead = true;
    st.list->remove(n);
    if (completed && n->a.completed_cb) n->a.completed_cb(&n->a);
    if (n->a.deleted_cb) n->a.deleted_cb(&n->a);
    release(n);
}

void leg_done(AnimNode* n) {
    lv_anim_t* a = &n->a;
    if (a->reverse_duration != 0 && !a->reverse_play_in_progress) {
        std::swap(a->start_value, a->end_value);
        a->forward_duration = uint32_t(a->duration);
        a->duration = int32_t(a->reverse_duration);
        a->act_time = -int32_t(a->reverse_delay);
        a->reverse_play_in_progress = 1;
        return;
    }
    if (a->reverse_play_in_progress) {
        std::swap(a->start_value, a->end_value);
        a->duration = int32_t(a->forward_duration);
        a->reverse_play_in_progress = 0;
    }
    if (a->repeat_cnt > 0 && a->repeat_cnt != LV_ANIM_REPEAT_INFINITE) a->repeat_cnt--;
    if (a->repeat_cnt == 0) {
        finish(n, true);
        return;
    }
    a->act_time = -int32_t(a->repeat_delay);
}

void anim_timer_cb(lv_timer_t*) {
    st.running = true;
    uint32_t now = lv_tick_get();
    // Animations started by a callback of this step first run at the next one.
    Vec<AnimNode*> pass;
    for (AnimNode* n : *st.list) pass.push_back(n);
    for (AnimNode* n : pass) {
        if (n->dead) continue;
        lv_anim_t* a = &n->a;
        uint32_t elaps = now - a->last_timer_run;
        a->last_timer_run = now;
        a->act_time += int32_t(elaps);
        if (a->act_time < 0) continue;
        if (!a->start_cb_called) {
            a->start_cb_called = 1;
            if (!a->early_apply && a->get_value_cb) {
                int32_t ofs = a->get_value_cb(a);
                a->start_value += ofs;
                a->end_value += ofs;
            }
            if (a->start_cb) a->start_cb(a);
            if (n->dead) continue;
        }
        if (a->act_time > a->duration) a->act_time = a->duration;
        int32_t v = a->path_cb ? a->path_cb(a) : a->end_value;
        if (!a->has_value || v != a->current_value) {
            a->current_value = v;
            a->has_value = 1;
            exec(a, v);
            if (n->dead) continue;
        }
        if (a->act_time >= a->duration) leg_done(n);
    }
    st.running = false;
    for (AnimNode* n : *st.graveyard) lv_free(n);
    st.graveyard->clear();
}

int32_t anim_t(const lv_anim_t* a) {
    if (a->duration <= 0) return LV_ANIM_RESOLUTION;
    int32_t act = a->act_time < 0 ? 0 : (a->act_time > a->duration ? a->duration : a->act_time);
    return int32_t(int64_t(act) * LV_ANIM_RESOLUTION / a->duration);
}

int32_t value_at(const lv_anim_t* a, int32_t step) {
    // An arithmetic shift, so a negative span rounds towards minus infinity like the positive one
    // rounds down.
    return a->start_value + int32_t((int64_t(a->end_value) - a->start_value) * step >> LV_ANIM_RES_SHIFT);
}

}  // namespace

namespace lvx {

void anim_core_init() {
    st.list = make<Vec<AnimNode*>>();
    st.graveyard = make<Vec<AnimNode*>>();
    st.timer = timer_create_kind(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr, TimerKindAnim);
    st.running = false;
}

void anim_core_deinit() {
    for (AnimNode* n : *st.list) lv_free(n);
    destroy(st.list);
    destroy(st.graveyard);
    st = AnimState{};
}

}  // namespace lvx

extern "C" {

void lv_anim_init(lv_anim_t* a) {
    *a = lv_anim_t{};
    a->duration = 500;
    a->start_value = 0;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = 1;
}

void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) { a->exec_cb = exec_cb; }
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb) { a->custom_exec_cb = exec_cb; }
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->current_value = start;
    a->end_value = end;
}
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) { a->duration = int32_t(duration); }
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -int32_t(delay); }
uint32_t lv_anim_get_delay(const lv_anim_t* a) { return a->act_time < 0 ? uint32_t(-a->act_time) : 0; }
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) { a->path_cb = path_cb; }
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb) { a->start_cb = start_cb; }
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb) { a->completed_cb = completed_cb; }
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb) { a->deleted_cb = deleted_cb; }
void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t get_value_cb) { a->get_value_cb = get_value_cb; }
void lv_anim_set_user_data(lv_anim_t* a, void* user_data) { a->user_data = user_data; }
void* lv_anim_get_user_data(const lv_anim_t* a) { return a->user_data; }
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt) { a->repeat_cnt = cnt; }
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay) { a->repeat_delay = delay; }
void lv_anim_set_reverse_duration(lv_anim_t* a, uint32_t duration) { a->reverse_duration = duration; }
void lv_anim_set_reverse_delay(lv_anim_t* a, uint32_t delay) { a->reverse_delay = delay; }
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration) { a->reverse_duration = duration; }
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay) { a->reverse_delay = delay; }
void lv_anim_set_early_apply(lv_anim_t* a, bool en) { a->early_apply = en; }
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2) { a->parameter.bezier3 = {x1, y1, x2, y2}; }

lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    LV_ASSERT_NULL(a);
    // The one running on the same variable (none included) with the same callback gives way;
    // lv_anim_delete would take a NULL variable for "any".
    for (AnimNode* n : *st.list) {
        bool same =
            n->a.var == a->var && (a->exec_cb ? n->a.exec_cb == a->exec_cb : a->custom_exec_cb && n->a.custom_exec_cb == a->custom_exec_cb);
        if (same) {
            finish(n, false);
            break;
        }
    }
    auto* n = static_cast<AnimNode*>(lv_malloc_zeroed(sizeof(AnimNode)));
    n->a = *a;
    lv_anim_t* r = &n->a;
    r->last_timer_run = lv_tick_get();
    r->start_cb_called = 0;
    r->reverse_play_in_progress = 0;
    r->has_value = 0;
    if (r->early_apply) {
        if (r->get_value_cb) {
            int32_t ofs = r->get_value_cb(r);
            r->start_value += ofs;
            r->end_value += ofs;
        }
        r->current_value = r->start_value;
        r->has_value = 1;
        exec(r, r->start_value);
    }
    st.list->push_back(n);
    return r;
}

bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool any = false;
    for (uint32_t i = 0; i < st.list->size();) {
        AnimNode* n = (*st.list)[i];
        if ((var == nullptr || n->a.var == var) && (exec_cb == nullptr || n->a.exec_cb == exec_cb)) {
            finish(n, false);  // unlinks it: index i now holds the next one
            any = true;
        } else {
            i++;
        }
    }
    return any;
}

bool lv_anim_custom_delete(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb) {
    bool any = false;
    for (uint32_t i = 0; i < st.list->size();) {
        AnimNode* n = (*st.list)[i];
        if ((a == nullptr || (n->a.var == a->var)) && (exec_cb == nullptr || n->a.custom_exec_cb == exec_cb)) {
            finish(n, false);
            any = true;
        } else {
            i++;
        }
    }
    return any;
}

void lv_anim_delete_all(void) { lv_anim_delete(nullptr, nullptr); }

lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for (AnimNode* n : *st.list)
        if (n->a.var == var && (exec_cb == nullptr || n->a.exec_cb == exec_cb)) return &n->a;
    return nullptr;
}

lv_timer_t* lv_anim_get_timer(void) { return st.timer; }
uint16_t lv_anim_count_running(void) { return uint16_t(st.list ? st.list->size() : 0); }

int32_t lv_cubic_bezier(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    if (t <= 0) return 0;
    if (t >= LV_ANIM_RESOLUTION) return LV_ANIM_RESOLUTION;
    auto coord = [](double u, double p1, double p2) {
        double v = 1.0 - u;
        return 3.0 * v * v * u * p1 + 3.0 * v * u * u * p2 + u * u * u * LV_ANIM_RESOLUTION;
    };
    // x(u) is monotonic for control x values in 0..1024: bisect for x(u) = t.
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 40; i++) {
        double mid = (lo + hi) / 2;
        if (coord(mid, x1, x2) < t) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return int32_t(std::lround(coord((lo + hi) / 2, y1, y2)));
}

int32_t lv_anim_path_linear(const lv_anim_t* a) { return value_at(a, anim_t(a)); }
// The CSS curves: ease-in (0.42, 0, 1, 1), ease-out (0, 0, 0.58, 1), ease-in-out (0.42, 0, 0.58, 1).
int32_t lv_anim_path_ease_in(const lv_anim_t* a) { return value_at(a, lv_cubic_bezier(anim_t(a), 430, 0, 1024, 1024)); }
int32_t lv_anim_path_ease_out(const lv_anim_t* a) { return value_at(a, lv_cubic_bezier(anim_t(a), 0, 0, 594, 1024)); }
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) { return value_at(a, lv_cubic_bezier(anim_t(a), 430, 0, 594, 1024)); }
// Passes the end by about a tenth and settles back.
int32_t lv_anim_path_overshoot(const lv_anim_t* a) { return value_at(a, lv_cubic_bezier(anim_t(a), 341, 0, 683, 1300)); }
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a) {
    const lv_anim_bezier3_para_t& p = a->parameter.bezier3;
    return value_at(a, lv_cubic_bezier(anim_t(a), p.x1, p.y1, p.x2, p.y2));
}

}  // extern "C"
