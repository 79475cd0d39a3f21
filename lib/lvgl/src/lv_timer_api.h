/* Part of the library's interface, included by lvgl.h inside its extern "C" block: timers
 * and the animations that the animation timer runs. */
#pragma once

/* ---------------------------------------------------------------- timers */

typedef void (*lv_timer_cb_t)(lv_timer_t* timer);

/* Fires when now - last_run >= period, so on a tick of T ms the period is rounded up to the T
 * grid. Within a pass: the animation timer, then the other timers in creation order, then the
 * displays' refresh timers in display order. Returns the ms until the next timer is due. */
uint32_t lv_timer_handler(void);
lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
lv_timer_t* lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer); /* keeps last_run */
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
void lv_timer_ready(lv_timer_t* timer);
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count); /* -1: for ever */
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void lv_timer_reset(lv_timer_t* timer);
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data);
void* lv_timer_get_user_data(lv_timer_t* timer);
bool lv_timer_get_paused(lv_timer_t* timer);
uint32_t lv_timer_get_period(lv_timer_t* timer);

/* ---------------------------------------------------------------- animations */

#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFFU
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFFU
#define LV_ANIM_RESOLUTION 1024
#define LV_ANIM_RES_SHIFT 10

typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t* a);
typedef void (*lv_anim_exec_xcb_t)(void* var, int32_t value);
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t* a, int32_t value);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_start_cb_t)(lv_anim_t* a);
typedef int32_t (*lv_anim_get_value_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_deleted_cb_t)(lv_anim_t* a);

typedef struct {
    int16_t x1, y1, x2, y2; /* control points on the 1024 scale; y may leave 0..1024 */
} lv_anim_bezier3_para_t;

/* Set up with lv_anim_init and the setters, then copied by lv_anim_start. Times in ms. */
struct lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_custom_exec_cb_t custom_exec_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_completed_cb_t completed_cb;
    lv_anim_deleted_cb_t deleted_cb;
    lv_anim_get_value_cb_t get_value_cb;
    void* user_data;
    lv_anim_path_cb_t path_cb;
    int32_t start_value;
    int32_t current_value;
    int32_t end_value;
    int32_t duration;
    int32_t act_time; /* < 0 while in a delay */
    uint32_t reverse_delay;
    uint32_t reverse_duration;
    uint32_t repeat_delay;
    uint32_t repeat_cnt;
    union {
        lv_anim_bezier3_para_t bezier3;
    } parameter;
    uint32_t last_timer_run;
    uint32_t forward_duration;            /* the library's: duration of the forward leg */
    uint8_t reverse_play_in_progress : 1; /* set while running backwards; readable in callbacks */
    uint8_t run_round : 1;
    uint8_t start_cb_called : 1;
    uint8_t early_apply : 1;
    uint8_t has_value : 1;
};

void lv_anim_init(lv_anim_t* a);
void lv_anim_set_var(lv_anim_t* a, void* var);
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb);
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end);
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb);
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb);
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb);
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb);
void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t get_value_cb);
void lv_anim_set_user_data(lv_anim_t* a, void* user_data);
void* lv_anim_get_user_data(const lv_anim_t* a);
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt);
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_reverse_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_reverse_delay(lv_anim_t* a, uint32_t delay);
/* The earlier 9.x spellings of the two above. */
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_early_apply(lv_anim_t* a, bool en);
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
uint32_t lv_anim_get_delay(const lv_anim_t* a);

/* Starts a copy; an animation running on the same var and exec_cb is deleted first (its
 * completion callback is not called). Returns the running copy. */
lv_anim_t* lv_anim_start(const lv_anim_t* a);
/* exec_cb NULL matches any; returns whether one was deleted. */
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
void lv_anim_delete_all(void);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
lv_timer_t* lv_anim_get_timer(void);
uint16_t lv_anim_count_running(void);
bool lv_anim_custom_delete(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);

int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_overshoot(const lv_anim_t* a);
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a);
/* y of the cubic Bezier (0,0) (x1,y1) (x2,y2) (1024,1024) at x = t, all on the 1024 scale. */
int32_t lv_cubic_bezier(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
