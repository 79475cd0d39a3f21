// Library start, the OS port, the global lock, the tick, logging, asserts and memory.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lv_private.h"
#include LV_ASSERT_HANDLER_INCLUDE

namespace lvx {

// Holds the library's one Globals object and the small services the rest of the library builds on.
// lv_init fills that object and marks it ready, and lv_deinit tears it down and resets it so that
// lv_init can run again. The lock, tick, delay and log calls work on hooks and counters kept
// there, while the memory, colour and area helpers keep no state.
Globals& g() {
    static Globals globals{};
    return globals;
}

}  // namespace lvx

using namespace lvx;

extern "C" {

// A repeated call returns early, so the lists are not replaced while in use.
void lv_init(void) {
    Globals& s = g();
    if (s.inited) return;
    s.timers = make<Vec<lv_timer_t*>>();
    s.displays = make<Vec<lv_display_t*>>();
    s.groups = make<Vec<lv_group_t*>>();
    // The lock and the worker outlive lv_deinit: the port deletes neither mutexes nor threads.
    static bool lock_made = false;
    if (!lock_made) {
        lv_mutex_init(&s.lock);
        lock_made = true;
    }
    draw_unit_init();
    s.inited = true;
    anim_core_init();
}

bool lv_is_initialized(void) { return g().inited; }

void lv_deinit(void) {
    Globals& s = g();
    if (!s.inited) return;
    // Goes first because it walks the display list and deletes the screens; the lists themselves
    // are destroyed only after the teardown calls.
    displays_deinit();
    while (!s.groups->empty()) lv_group_delete((*s.groups)[0]);
    anim_core_deinit();
    timers_deinit();
    destroy(s.timers);
    destroy(s.displays);
    destroy(s.groups);
    draw_unit_deinit();
    // The tick, delay and log hooks are settings of the host, not library state. The
    // lock and the draw unit's parked worker serve the next lv_init.
    lv_mutex_t lock = s.lock;
    lv_tick_get_cb_t tick_cb = s.tick_cb;
    lv_delay_cb_t delay_cb = s.delay_cb;
    lv_log_print_g_cb_t log_cb = s.log_cb;
    // Clears inited, so the next lv_init does its work, and drops default_disp, which would
    // otherwise still point at a destroyed display.
    s = Globals{};
    s.lock = lock;
    s.tick_cb = tick_cb;
    s.delay_cb = delay_cb;
    s.log_cb = log_cb;
}

// The mutex is set up by the first lv_init, so that call must come before any locking.
void lv_lock(void) { lv_mutex_lock(&g().lock); }
void lv_unlock(void) { lv_mutex_unlock(&g().lock); }
lv_mutex_t* lv_lock_get_mutex(void) { return &g().lock; }

void lv_tick_set_cb(lv_tick_get_cb_t cb) { g().tick_cb = cb; }
void lv_tick_inc(uint32_t tick_period) { g().sys_time += tick_period; }
// A registered callback replaces the counter entirely: lv_tick_inc then no longer affects the
// result.
uint32_t lv_tick_get(void) { return g().tick_cb ? g().tick_cb() : g().sys_time; }
// Unsigned subtraction survives one wrap: from 0xFFFFFFF0 to 0x10 gives 0x20.
uint32_t lv_tick_elaps(uint32_t prev_tick) { return lv_tick_get() - prev_tick; }  // wraps like the tick
void lv_delay_set_cb(lv_delay_cb_t cb) { g().delay_cb = cb; }
// Without a callback this returns at once, so display_refr checks for one before it waits in a
// loop.
void lv_delay_ms(uint32_t ms) {
    if (g().delay_cb) g().delay_cb(ms);
}

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { g().log_cb = print_cb; }

void lv_log_add(lv_log_level_t level, const char* format, ...) {
    static constexpr const char* kNames[] = {"Trace", "Info", "Warn", "Error", "User"};
    if (!g().log_cb || level < LV_LOG_LEVEL_TRACE || level > LV_LOG_LEVEL_USER) return;
    char line[LV_LOG_LINE_MAX];
    int n = std::snprintf(line, sizeof line, "[%s] ", kNames[level]);
    va_list ap;
    va_start(ap, format);
    // One byte is held back for the newline. With a 128-byte line, "[Warn] " takes 7, leaving 120
    // here.
    int m = std::vsnprintf(line + n, sizeof line - size_t(n) - 1, format, ap);
    va_end(ap);
    // vsnprintf returns the uncut length, hence the clamp below; a negative result leaves just the
    // prefix.
    size_t len = size_t(n) + (m < 0 ? 0 : size_t(m));
    if (len > sizeof line - 2) len = sizeof line - 2;  // a cut message keeps its line end
    line[len] = '\n';
    line[len + 1] = '\0';
    g().log_cb(level, line);
}

void lv_assert_failed(const char* expr, const char* msg) {
    lv_log_add(LV_LOG_LEVEL_ERROR, "Asserted at expression: %s (%s)", expr, msg);
    LV_ASSERT_HANDLER
    std::abort();  // a handler that returns (lv_conf.h) still stops here
}

// A size of 0 becomes 1, so a null result means failure, not an empty request.
void* lv_malloc(size_t size) { return std::malloc(size ? size : 1); }
void* lv_malloc_zeroed(size_t size) { return std::calloc(1, size ? size : 1); }
void* lv_realloc(void* p, size_t new_size) { return std::realloc(p, new_size ? new_size : 1); }
void lv_free(void* p) { std::free(p); }

lv_color_t lv_color_make(uint8_t r, uint8_t g_, uint8_t b) { return lv_color_t{b, g_, r}; }
// 0x112233 gives red 0x11, green 0x22, blue 0x33; the top byte is ignored.
lv_color_t lv_color_hex(uint32_t c) { return lv_color_make(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)); }
lv_color_t lv_color_black(void) { return lv_color_make(0, 0, 0); }
lv_color_t lv_color_white(void) { return lv_color_make(255, 255, 255); }

int32_t lv_pct(int32_t x) { return LV_PCT(x); }
int32_t lv_pct_to_px(int32_t v, int32_t base) {
    // The 64-bit product avoids overflow, and division truncates: 25% of 130 is 32.
    if (LV_COORD_IS_PCT(v)) return int32_t(int64_t(base) * LV_COORD_GET_PCT(v) / 100);
    return v;
}

// Both corners are inclusive: 0 to 239 is 240 wide.
int32_t lv_area_get_width(const lv_area_t* a) { return a->x2 - a->x1 + 1; }
int32_t lv_area_get_height(const lv_area_t* a) { return a->y2 - a->y1 + 1; }
void lv_area_set(lv_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) { *a = {x1, y1, x2, y2}; }
// *res is written even when the result is false, possibly with x2 below x1. The local copy lets
// res be one of the inputs.
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2) {
    lv_area_t r = {a1->x1 > a2->x1 ? a1->x1 : a2->x1, a1->y1 > a2->y1 ? a1->y1 : a2->y1, a1->x2 < a2->x2 ? a1->x2 : a2->x2,
                   a1->y2 < a2->y2 ? a1->y2 : a2->y2};
    *res = r;
    return !lvx::empty(r);
}

uint8_t lv_color_format_get_size(lv_color_format_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_I8:
            return 1;
        case LV_COLOR_FORMAT_RGB565:
            return 2;
        case LV_COLOR_FORMAT_RGB888:
            return 3;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
            return 4;
        default:
            return 0;
    }
}

}  // extern "C"

extern "C" const lv_font_t* lv_font_get_default(void) { return LV_FONT_DEFAULT; }
