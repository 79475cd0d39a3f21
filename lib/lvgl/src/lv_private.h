// Internal records and helpers shared by the library's translation units.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>

#include "../lvgl.h"

namespace lvx {

// A growable array on lv_malloc / lv_free, for trivially copyable elements (pointers and small
// records). The library keeps its lists in these so that every byte goes through the firmware
// heap.
template <typename T>
class Vec {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Vec() = default;
    Vec(const Vec&) = delete;
    Vec& operator=(const Vec&) = delete;
    ~Vec() { lv_free(data_); }

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](uint32_t i) { return data_[i]; }
    const T& operator[](uint32_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    void push_back(const T& v) {
        if (size_ == cap_) grow(cap_ ? cap_ * 2 : 4);
        data_[size_++] = v;
    }
    void insert(uint32_t at, const T& v) {
        push_back(v);
        std::memmove(data_ + at + 1, data_ + at, (size_ - 1 - at) * sizeof(T));
        data_[at] = v;
    }
    void erase(uint32_t at) {
        std::memmove(data_ + at, data_ + at + 1, (size_ - at - 1) * sizeof(T));
        size_--;
    }
    // Removes the first element equal to v; false when there is none.
    bool remove(const T& v) {
        for (uint32_t i = 0; i < size_; i++) {
            if (data_[i] == v) {
                erase(i);
                return true;
            }
        }
        return false;
    }
    int32_t index_of(const T& v) const {
        for (uint32_t i = 0; i < size_; i++)
            if (data_[i] == v) return int32_t(i);
        return -1;
    }
    void clear() { size_ = 0; }
    void reset() {
        lv_free(data_);
        data_ = nullptr;
        size_ = cap_ = 0;
    }

private:
    void grow(uint32_t cap) {
        data_ = static_cast<T*>(lv_realloc(data_, cap * sizeof(T)));
        cap_ = cap;
    }
    T* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t cap_ = 0;
};

template <typename T, typename... A>
T* make(A&&... args) {
    void* p = lv_malloc_zeroed(sizeof(T));
    return new (p) T(static_cast<A&&>(args)...);
}

template <typename T>
void destroy(T* p) {
    if (!p) return;
    p->~T();
    lv_free(p);
}

// RAII holder of the global lock.
struct LockGuard {
    LockGuard() { lv_lock(); }
    ~LockGuard() { lv_unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
};

}  // namespace lvx

// ---------------------------------------------------------------- records behind the opaque types

struct lv_obj_style_t {
    const lv_style_t* style;
    lv_style_selector_t selector;
    uint32_t is_local : 1;
    uint32_t is_theme : 1;
};

struct lv_event_dsc_t {
    lv_event_cb_t cb;
    void* user_data;
    uint32_t filter;
};

struct lv_timer_t {
    uint32_t period;
    uint32_t last_run;
    lv_timer_cb_t timer_cb;
    void* user_data;
    int32_t repeat_count;
    uint32_t seq;  // creation order
    uint8_t kind;  // run order class within a pass, see TimerKind
    uint8_t paused : 1;
    uint8_t deleted : 1;
    uint8_t auto_delete : 1;
};

struct lv_group_t {
    lvx::Vec<lv_obj_t*> objs;
    lv_obj_t* focused;
    bool wrap;
};

struct lv_display_t {
    int32_t hor_res;
    int32_t ver_res;
    lv_color_format_t color_format;
    lv_display_render_mode_t render_mode;
    lv_draw_buf_t buf;
    lv_display_flush_cb_t flush_cb;
    volatile bool flushing;
    void* user_data;
    lv_theme_t* theme;
    lv_obj_t* screen_active;
    lv_obj_t* bottom_layer;
    lv_obj_t* top_layer;
    lv_obj_t* sys_layer;
    lvx::Vec<lv_obj_t*> screens;
    lv_timer_t* refr_timer;
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    uint32_t inv_cnt;
    bool layout_dirty;
    bool refreshing;
    lvx::Vec<lv_event_dsc_t> events;
};

namespace lvx {

enum TimerKind : uint8_t { TimerKindAnim = 0, TimerKindUser = 1, TimerKindDisplay = 2 };

struct Globals {
    bool inited;
    lv_mutex_t lock;
    lv_tick_get_cb_t tick_cb;
    uint32_t sys_time;
    lv_delay_cb_t delay_cb;
    lv_log_print_g_cb_t log_cb;
    Vec<lv_timer_t*>* timers;
    uint32_t timer_seq;
    bool timer_running;
    Vec<lv_display_t*>* displays;
    lv_display_t* default_disp;
    lv_event_t* event_head;  // events in flight, innermost first
    Vec<lv_group_t*>* groups;
    uint32_t delete_count;  // objects deleted so far: lets callers skip validity walks
};

Globals& g();

// Area helpers.
inline int32_t w(const lv_area_t& a) { return a.x2 - a.x1 + 1; }
inline int32_t h(const lv_area_t& a) { return a.y2 - a.y1 + 1; }
inline bool empty(const lv_area_t& a) { return a.x2 < a.x1 || a.y2 < a.y1; }

// Objects.
lv_display_t* obj_display(const lv_obj_t* obj);
lv_obj_t* obj_root(const lv_obj_t* obj);
bool obj_visible_in_tree(const lv_obj_t* obj);  // neither it nor an ancestor is hidden
lv_obj_t* root_create(lv_display_t* disp);      // a screen or layer: no theme, no parent
void obj_move_children_by(lv_obj_t* obj, int32_t dx, int32_t dy);
template <typename F>
void obj_walk(lv_obj_t* obj, F&& f) {
    f(obj);
    for (uint32_t i = 0; i < obj->child_cnt; i++) obj_walk(obj->children[i], f);
}

// Styles. A change refreshes the object as lv_obj_refresh_style describes; while refreshes are
// off (an object being initialised) nothing is sent or marked.
void obj_styles_free(lv_obj_t* obj);
void obj_style_refresh_off(bool off);    // nests
void style_change_begin(lv_obj_t* obj);  // before a change: redraw where it is drawn now
void obj_style_changed(lv_obj_t* obj);   // any property may have changed
// What a state change alters: anything, the layout, the layout of the descendants.
struct StyleDiff {
    bool any = false;
    bool layout = false;
    bool subtree = false;
};
StyleDiff obj_state_style_diff(const lv_obj_t* obj, lv_state_t from, lv_state_t to);
void obj_state_changed(lv_obj_t* obj, const StyleDiff& diff);

// Layout.
void display_layout(lv_display_t* disp);
uint32_t layout_measured_objects();  // since the start, for the benchmark

// Events.
void event_mark_deleted(void* target);
lv_result_t event_dispatch(lvx::Vec<lv_event_dsc_t>& list, lv_event_t* e);

// Groups.
void group_obj_deleted(lv_obj_t* obj);

// Timers and animations.
lv_timer_t* timer_create_kind(lv_timer_cb_t cb, uint32_t period, void* user_data, TimerKind kind);
void timers_deinit();
void anim_core_init();
void anim_core_deinit();

// The software draw unit and its worker thread (lv_draw_sw.cpp).
void draw_unit_init();
// Frees the area queue the unit keeps for the next refresh.
void draw_unit_deinit();

// Displays.
void displays_deinit();
void display_refr_timer_cb(lv_timer_t* t);

// Scrolling.
int32_t scroll_max_y(lv_obj_t* obj);
int32_t scroll_max_x(lv_obj_t* obj);

}  // namespace lvx
