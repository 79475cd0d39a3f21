/* Graphics library: the part of the LVGL 9 interface that the device's GUI uses, under the same
 * names, signatures and enum values.
 *
 * This header holds the object model: objects and classes, styles and themes, flex layout,
 * scrolling and focus groups, timers and animations (src/lv_timer_api.h), displays with their
 * invalidation list and refresh cycle (src/lv_display_api.h). Pixels come from the renderer,
 * which hooks in through the draw events each class handles (LV_EVENT_DRAW_MAIN* and
 * LV_EVENT_DRAW_POST*, with lv_event_get_layer()); the renderer, fonts, images, the file system
 * and the widgets follow in src/lv_draw_api.h. This header includes all three.
 *
 * Threading: the library is single-threaded behind its global lock (lv_lock / lv_unlock), a
 * mutex of the OS port. The port is chosen as LVGL 9's custom OS: lv_conf.h names the header
 * that defines lv_thread_t, lv_mutex_t and lv_thread_sync_t (LV_OS_CUSTOM_INCLUDE), and the port
 * implements the lv_thread_*, lv_mutex_* and lv_thread_sync_* calls declared below; the library
 * calls nothing else of it. lv_timer_handler takes the lock for a whole pass, so its timer,
 * animation, event and flush callbacks run with it held and must not take it again. Any other
 * thread holds the lock around every call into the library.
 *
 * Time: the library never reads a clock of its own; its millisecond tick comes from
 * lv_tick_set_cb or lv_tick_inc. Memory: plain malloc/free (the firmware heap).
 *
 * Structures that callers embed or allocate (lv_obj_t as first member of a widget record,
 * lv_style_t, lv_anim_t, lv_obj_class_t, lv_theme_t) are complete here; their fields that are
 * not documented below are the library's own and are not to be touched. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lv_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- basic types */

typedef enum { LV_RESULT_INVALID = 0, LV_RESULT_OK } lv_result_t;

typedef struct {
    int32_t x1, y1, x2, y2; /* inclusive corners */
} lv_area_t;

typedef struct {
    int32_t x, y;
} lv_point_t;

typedef uint8_t lv_opa_t;
enum { LV_OPA_TRANSP = 0, LV_OPA_0 = 0, LV_OPA_50 = 127, LV_OPA_COVER = 255, LV_OPA_100 = 255 };

/* Memory order B, G, R: the RGB888 frame buffer layout. */
typedef struct {
    uint8_t blue, green, red;
} lv_color_t;

lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
lv_color_t lv_color_hex(uint32_t c); /* 0xRRGGBB */
lv_color_t lv_color_black(void);
lv_color_t lv_color_white(void);

typedef struct lv_font_t lv_font_t; /* defined by the font layer */
/* LV_FONT_DEFAULT (lv_conf.h): the font of text that finds no font style up its tree. */
const lv_font_t* lv_font_get_default(void);
typedef struct lv_obj_t lv_obj_t;
typedef struct lv_obj_class_t lv_obj_class_t;
typedef struct lv_display_t lv_display_t;
typedef struct lv_group_t lv_group_t;
typedef struct lv_timer_t lv_timer_t;
typedef struct lv_event_t lv_event_t;
typedef struct lv_event_dsc_t lv_event_dsc_t;
typedef struct lv_theme_t lv_theme_t;
typedef struct lv_anim_t lv_anim_t;

/* ---------------------------------------------------------------- core: init, tick, OS, log */

/* The OS interface (LVGL 9's custom OS): the port's header defines the three records. */
#define LV_OS_NONE 0
#define LV_OS_CUSTOM 255
#if LV_USE_OS != LV_OS_CUSTOM
#error "The library runs on the custom OS port that lv_conf.h names"
#endif

typedef enum {
    LV_THREAD_PRIO_LOWEST,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

#include LV_OS_CUSTOM_INCLUDE

/* Implemented by the port. The library creates its renderer's worker once (threads are never
 * deleted), makes its global lock, and hands work to the worker through two thread signals. */
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*), size_t stack_size,
                           void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

/* Once; creates the global lock through the port (once per process: it outlives lv_deinit, like
 * the renderer's worker). A second call does nothing. */
void lv_init(void);
bool lv_is_initialized(void);
/* Frees every display, object, timer, animation and group. The firmware never calls it (it would
 * have to delete threads); tests use it to start from a clean library. */
void lv_deinit(void);

/* The global lock (non-recursive). The mutex itself is exposed so that a caller can take it with
 * a timed acquire of its runtime. */
void lv_lock(void);
void lv_unlock(void);
lv_mutex_t* lv_lock_get_mutex(void);

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_tick_inc(uint32_t tick_period);
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_set_cb(lv_delay_cb_t cb);
void lv_delay_ms(uint32_t ms);

typedef int8_t lv_log_level_t;
enum {
    LV_LOG_LEVEL_TRACE = 0,
    LV_LOG_LEVEL_INFO = 1,
    LV_LOG_LEVEL_WARN = 2,
    LV_LOG_LEVEL_ERROR = 3,
    LV_LOG_LEVEL_USER = 4,
    LV_LOG_LEVEL_NONE = 5,
};
/* Gets one line, "[Trace|Info|Warn|Error|User] <message>\n". */
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
void lv_log_add(lv_log_level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __VA_ARGS__)
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __VA_ARGS__)
#define LV_LOG_USER(...) lv_log_add(LV_LOG_LEVEL_USER, __VA_ARGS__)

/* A failed assertion logs "Asserted at expression: <expr> (<msg>)" at Error and then runs
 * LV_ASSERT_HANDLER (lv_conf.h: the runtime's crash "LVGL Assert"). The texts are LVGL's:
 * LV_ASSERT_OBJ(obj, cls) fails with "obj != NULL (The object is NULL)" or
 * "lv_obj_has_class(obj, cls) == true (Incompatible object type.)". */
void lv_assert_failed(const char* expr, const char* msg);
#define LV_ASSERT_MSG(expr, msg)                   \
    do {                                           \
        if (!(expr)) lv_assert_failed(#expr, msg); \
    } while (0)
#define LV_ASSERT_NULL(p) LV_ASSERT_MSG(p != NULL, "NULL pointer")
#define LV_ASSERT_OBJ(obj_p, obj_class)                                                         \
    do {                                                                                        \
        LV_ASSERT_MSG(obj_p != NULL, "The object is NULL");                                     \
        LV_ASSERT_MSG(lv_obj_has_class(obj_p, obj_class) == true, "Incompatible object type."); \
    } while (0)

void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_realloc(void* p, size_t new_size);
void lv_free(void* p);

/* ---------------------------------------------------------------- coordinates */

#define LV_COORD_TYPE_SHIFT (29U)
#define LV_COORD_TYPE_SPEC (1 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_MAX ((1 << LV_COORD_TYPE_SHIFT) - 1)
#define LV_COORD_MIN (-LV_COORD_MAX)
#define LV_COORD_SET_SPEC(x) ((x) | LV_COORD_TYPE_SPEC)
#define LV_COORD_IS_SPEC(x) ((((x) >> LV_COORD_TYPE_SHIFT) & 3) == 1)
#define LV_COORD_PLAIN(x) ((x) & ~(3 << LV_COORD_TYPE_SHIFT))
#define LV_SIZE_CONTENT LV_COORD_SET_SPEC(LV_COORD_MAX)
#define LV_PCT_STORED_MAX (LV_COORD_MAX - 1)
#define LV_PCT_POS_MAX (LV_PCT_STORED_MAX / 2)
/* A percentage of the parent's content box; negative and over-100 values are allowed. */
#define LV_PCT(x)       \
    (LV_COORD_SET_SPEC( \
        ((x) < 0 ? (LV_PCT_POS_MAX - ((x) < -LV_PCT_POS_MAX ? -LV_PCT_POS_MAX : (x))) : ((x) > LV_PCT_POS_MAX ? LV_PCT_POS_MAX : (x)))))
#define LV_COORD_IS_PCT(x) (LV_COORD_IS_SPEC(x) && LV_COORD_PLAIN(x) <= LV_PCT_STORED_MAX)
#define LV_COORD_GET_PCT(x) (LV_COORD_PLAIN(x) > LV_PCT_POS_MAX ? LV_PCT_POS_MAX - LV_COORD_PLAIN(x) : LV_COORD_PLAIN(x))
int32_t lv_pct(int32_t x);
int32_t lv_pct_to_px(int32_t v, int32_t base);

/* ---------------------------------------------------------------- enums of the object model */

typedef uint32_t lv_part_t;
typedef uint16_t lv_state_t;
enum {
    LV_PART_MAIN = 0x000000,
    LV_PART_SCROLLBAR = 0x010000,
    LV_PART_INDICATOR = 0x020000,
    LV_PART_KNOB = 0x030000,
    LV_PART_SELECTED = 0x040000,
    LV_PART_ITEMS = 0x050000,
    LV_PART_CURSOR = 0x060000,
    LV_PART_CUSTOM_FIRST = 0x080000,
    LV_PART_ANY = 0x0F0000,

    /* States share the enum with the parts, so that part | state stays within one type. */
    LV_STATE_DEFAULT = 0x0000,
    LV_STATE_CHECKED = 0x0001,
    LV_STATE_FOCUSED = 0x0002,
    LV_STATE_FOCUS_KEY = 0x0004,
    LV_STATE_EDITED = 0x0008,
    LV_STATE_HOVERED = 0x0010,
    LV_STATE_PRESSED = 0x0020,
    LV_STATE_SCROLLED = 0x0040,
    LV_STATE_DISABLED = 0x0080,
    LV_STATE_USER_1 = 0x1000,
    LV_STATE_USER_2 = 0x2000,
    LV_STATE_USER_3 = 0x4000,
    LV_STATE_USER_4 = 0x8000,
    LV_STATE_ANY = 0xFFFF,
};

/* Part in the high bits, state in the low 16. */
typedef uint32_t lv_style_selector_t;

typedef uint32_t lv_obj_flag_t;
enum {
    LV_OBJ_FLAG_HIDDEN = 1UL << 0,
    LV_OBJ_FLAG_CLICKABLE = 1UL << 1,
    LV_OBJ_FLAG_CLICK_FOCUSABLE = 1UL << 2,
    LV_OBJ_FLAG_CHECKABLE = 1UL << 3,
    LV_OBJ_FLAG_SCROLLABLE = 1UL << 4,
    LV_OBJ_FLAG_SCROLL_ELASTIC = 1UL << 5,
    LV_OBJ_FLAG_SCROLL_MOMENTUM = 1UL << 6,
    LV_OBJ_FLAG_SCROLL_ONE = 1UL << 7,
    LV_OBJ_FLAG_SCROLL_CHAIN_HOR = 1UL << 8,
    LV_OBJ_FLAG_SCROLL_CHAIN_VER = 1UL << 9,
    LV_OBJ_FLAG_SCROLL_CHAIN = (1UL << 8) | (1UL << 9),
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = 1UL << 10,
    LV_OBJ_FLAG_SCROLL_WITH_ARROW = 1UL << 11,
    LV_OBJ_FLAG_SNAPPABLE = 1UL << 12,
    LV_OBJ_FLAG_PRESS_LOCK = 1UL << 13,
    LV_OBJ_FLAG_EVENT_BUBBLE = 1UL << 14,
    LV_OBJ_FLAG_GESTURE_BUBBLE = 1UL << 15,
    LV_OBJ_FLAG_ADV_HITTEST = 1UL << 16,
    LV_OBJ_FLAG_IGNORE_LAYOUT = 1UL << 17,
    LV_OBJ_FLAG_FLOATING = 1UL << 18,
    LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS = 1UL << 19,
    LV_OBJ_FLAG_OVERFLOW_VISIBLE = 1UL << 20,
};

typedef uint8_t lv_align_t;
enum {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
};

typedef uint8_t lv_grad_dir_t;
enum { LV_GRAD_DIR_NONE = 0, LV_GRAD_DIR_VER = 1, LV_GRAD_DIR_HOR = 2 };

typedef uint8_t lv_border_side_t;
enum {
    LV_BORDER_SIDE_NONE = 0x00,
    LV_BORDER_SIDE_BOTTOM = 0x01,
    LV_BORDER_SIDE_TOP = 0x02,
    LV_BORDER_SIDE_LEFT = 0x04,
    LV_BORDER_SIDE_RIGHT = 0x08,
    LV_BORDER_SIDE_FULL = 0x0F,
    LV_BORDER_SIDE_INTERNAL = 0x10,
};

typedef uint8_t lv_text_align_t;
enum { LV_TEXT_ALIGN_AUTO = 0, LV_TEXT_ALIGN_LEFT, LV_TEXT_ALIGN_CENTER, LV_TEXT_ALIGN_RIGHT };

typedef uint8_t lv_blend_mode_t;
enum {
    LV_BLEND_MODE_NORMAL = 0,
    LV_BLEND_MODE_ADDITIVE = 1,
    LV_BLEND_MODE_SUBTRACTIVE = 2,
    LV_BLEND_MODE_MULTIPLY = 3,
    LV_BLEND_MODE_DIFFERENCE = 4,
};

typedef enum { LV_LAYOUT_NONE = 0, LV_LAYOUT_FLEX = 1, LV_LAYOUT_GRID = 2 } lv_layout_t;

#define LV_FLEX_COLUMN (1 << 0)
typedef uint8_t lv_flex_flow_t;
enum { LV_FLEX_FLOW_ROW = 0x00, LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN };

typedef uint8_t lv_flex_align_t;
enum {
    LV_FLEX_ALIGN_START = 0,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
};

typedef uint8_t lv_scrollbar_mode_t;
enum {
    LV_SCROLLBAR_MODE_OFF = 0,
    LV_SCROLLBAR_MODE_ON = 1,
    LV_SCROLLBAR_MODE_ACTIVE = 2,
    LV_SCROLLBAR_MODE_AUTO = 3,
};

typedef uint8_t lv_scroll_snap_t;
enum {
    LV_SCROLL_SNAP_NONE = 0,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
};

typedef enum { LV_ANIM_OFF = 0, LV_ANIM_ON = 1 } lv_anim_enable_t;

/* ---------------------------------------------------------------- styles */

typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

#include "src/lv_style_props.h"

#define LV_STYLE_PROP_ID(name, NAME, type, kind, inh, lay) LV_STYLE_##NAME,
typedef enum {
    LV_STYLE_PROP_INV = 0,
    LV_STYLE_PROP_LIST(LV_STYLE_PROP_ID) LV_STYLE_LAST_BUILT_IN_PROP,
    LV_STYLE_PROP_ANY = 0xFF,
} lv_style_prop_t_enum;
#undef LV_STYLE_PROP_ID
typedef uint8_t lv_style_prop_t;

typedef enum { LV_STYLE_RES_NOT_FOUND = 0, LV_STYLE_RES_FOUND } lv_style_res_t;

/* A shared style: caller-owned (usually static), initialised with lv_style_init. */
typedef struct {
    void* values_and_props; /* the library's */
    uint16_t prop_cnt;
    uint16_t prop_cap;
    uint64_t prop_bits; /* the library's: bit (prop % 64) of each property held, for quick misses */
} lv_style_t;

void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
lv_style_res_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);
bool lv_style_prop_has_flag(lv_style_prop_t prop, uint8_t flag);
#define LV_STYLE_PROP_FLAG_INHERITABLE (1 << 0)
#define LV_STYLE_PROP_FLAG_LAYOUT_UPDATE (1 << 2)

void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
/* style NULL matches any style; a selector of LV_PART_ANY | LV_STATE_ANY matches any. */
void lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector);
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* Tells the objects that use a shared style (NULL: any style) that it changed. */
void lv_obj_report_style_change(lv_style_t* style);
/* After a change of `prop` (LV_STYLE_PROP_ANY: any) in the styles of the selector's part: redraws
 * the object and, for a property of the layout (LV_STYLE_PROP_FLAG_LAYOUT_UPDATE), sends it
 * LV_EVENT_STYLE_CHANGED and lays it out again; an inherited one of the layout (a text font or
 * spacing) does the same for every descendant. The style setters call it, as in LVGL 9. */
void lv_obj_refresh_style(lv_obj_t* obj, lv_style_selector_t selector, lv_style_prop_t prop);

#define LV_STYLE_PROP_DECL(name, NAME, type, kind, inh, lay)                               \
    void lv_style_set_##name(lv_style_t* style, type value);                               \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector); \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
LV_STYLE_PROP_LIST(LV_STYLE_PROP_DECL)
#undef LV_STYLE_PROP_DECL

void lv_style_set_pad_all(lv_style_t* style, int32_t value);
void lv_style_set_pad_hor(lv_style_t* style, int32_t value);
void lv_style_set_pad_ver(lv_style_t* style, int32_t value);
void lv_style_set_pad_gap(lv_style_t* style, int32_t value);
void lv_style_set_size(lv_style_t* style, int32_t width, int32_t height);
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_size(lv_obj_t* obj, int32_t width, int32_t height, lv_style_selector_t selector);

/* ---------------------------------------------------------------- events */

typedef enum {
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_PRESSING,
    LV_EVENT_PRESS_LOST,
    LV_EVENT_SHORT_CLICKED,
    LV_EVENT_SINGLE_CLICKED,
    LV_EVENT_DOUBLE_CLICKED,
    LV_EVENT_TRIPLE_CLICKED,
    LV_EVENT_LONG_PRESSED,
    LV_EVENT_LONG_PRESSED_REPEAT,
    LV_EVENT_CLICKED,
    LV_EVENT_RELEASED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_THROW_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_GESTURE,
    LV_EVENT_KEY,
    LV_EVENT_ROTARY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_LEAVE,
    LV_EVENT_HIT_TEST,
    LV_EVENT_INDEV_RESET,
    LV_EVENT_HOVER_OVER,
    LV_EVENT_HOVER_LEAVE,
    LV_EVENT_COVER_CHECK,
    LV_EVENT_REFR_EXT_DRAW_SIZE,
    LV_EVENT_DRAW_MAIN_BEGIN,
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_DRAW_MAIN_END,
    LV_EVENT_DRAW_POST_BEGIN,
    LV_EVENT_DRAW_POST,
    LV_EVENT_DRAW_POST_END,
    LV_EVENT_DRAW_TASK_ADDED,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_INSERT,
    LV_EVENT_REFRESH,
    LV_EVENT_READY,
    LV_EVENT_CANCEL,
    LV_EVENT_CREATE,
    LV_EVENT_DELETE,
    LV_EVENT_CHILD_CHANGED,
    LV_EVENT_CHILD_CREATED,
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SCREEN_UNLOAD_START,
    LV_EVENT_SCREEN_LOAD_START,
    LV_EVENT_SCREEN_LOADED,
    LV_EVENT_SCREEN_UNLOADED,
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE,
    LV_EVENT_INVALIDATE_AREA,
    LV_EVENT_RESOLUTION_CHANGED,
    LV_EVENT_COLOR_FORMAT_CHANGED,
    LV_EVENT_REFR_REQUEST,
    LV_EVENT_REFR_START,
    LV_EVENT_REFR_READY,
    LV_EVENT_RENDER_START,
    LV_EVENT_RENDER_READY,
    LV_EVENT_FLUSH_START,
    LV_EVENT_FLUSH_FINISH,
    LV_EVENT_FLUSH_WAIT_START,
    LV_EVENT_FLUSH_WAIT_FINISH,
    LV_EVENT_VSYNC,
    LV_EVENT_LAST,
    LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

struct lv_event_t {
    void* current_target;
    void* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
    lv_event_t* prev;
    uint8_t deleted : 1;
    uint8_t stop_processing : 1;
    uint8_t stop_bubbling : 1;
};

lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data);
uint32_t lv_obj_get_event_count(lv_obj_t* obj);
/* Class handlers first (most derived, each calling lv_obj_event_base for its base), then the
 * user callbacks in add order; EVENT_BUBBLE objects pass the event on to their parent.
 * Returns LV_RESULT_INVALID when the object was deleted meanwhile. */
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);

lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_target(lv_event_t* e);
void* lv_event_get_current_target(lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
void lv_event_stop_bubbling(lv_event_t* e);
void lv_event_stop_processing(lv_event_t* e);
/* LV_EVENT_SCROLL_BEGIN: the scroll animation, which the handler may change (duration, delay);
 * NULL for a scroll without animation. */
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e);

/* ---------------------------------------------------------------- classes and objects */

typedef enum {
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

typedef enum {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

/* A class record. width_def / height_def 0 take the base class's; the base object follows its
 * content. instance_size is the size of the record whose first member is the lv_obj_t. */
struct lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

typedef struct lv_obj_style_t lv_obj_style_t;

/* The base object. Widget records start with it; its fields are the library's. */
struct lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    lv_obj_t** children;
    uint32_t child_cnt;
    uint32_t child_cap;
    lv_display_t* disp; /* set on roots (screens, layers) only */
    lv_group_t* group_p;
    void* user_data;
    lv_obj_style_t* styles;
    uint32_t style_cnt;
    void* event_list;
    lv_area_t coords;
    int32_t scroll_x; /* >= 0: the content has moved left */
    int32_t scroll_y; /* >= 0: the content has moved up */
    int32_t layout_w; /* sizes found by the last layout pass */
    int32_t layout_h;
    /* What the last measure of the object was given: the parent's content box and the sizes a
     * flex layout imposed (-1: none). An unchanged object measured with the same is skipped. */
    int32_t measured_pw, measured_ph, measured_fw, measured_fh;
    lv_obj_flag_t flags;
    lv_state_t state;
    uint8_t scrollbar_mode;
    uint8_t scroll_snap_x;
    uint8_t scroll_snap_y;
    uint8_t is_deleting : 1;
    uint8_t layout_inv : 1;       /* its own size or its children's placement must be worked out again */
    uint8_t child_layout_inv : 1; /* a descendant's must */
    uint8_t place_inv : 1;        /* measured anew: its children must be placed again */
    uint8_t w_layout : 1;         /* its width is the one a flex layout gave it (a grow item) */
    uint8_t h_layout : 1;
};

extern const lv_obj_class_t lv_obj_class;

lv_obj_t* lv_obj_create(lv_obj_t* parent); /* NULL parent: a screen of the default display */
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
void lv_obj_delete(lv_obj_t* obj);
void lv_obj_clean(lv_obj_t* obj);
bool lv_obj_is_valid(const lv_obj_t* obj);

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx); /* negative: from the end */
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
/* Makes the object its parent's first child: drawn first, under its siblings. */
void lv_obj_move_background(lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p); /* exact class */
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);  /* class or a base */
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v); /* add (true) or remove (false) */
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);

/* ---------------------------------------------------------------- geometry and layout */

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place, lv_flex_align_t track_cross_place);
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);

/* Geometry read back is that of the last layout pass; lv_obj_update_layout runs a pending one
 * (layout also runs before every refresh). Coordinates are absolute on the display. */
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
int32_t lv_obj_get_x(const lv_obj_t* obj); /* relative to the parent's top left */
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_x2(const lv_obj_t* obj);
int32_t lv_obj_get_y2(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area);

/* Queues the object's area, clipped by its ancestors and the display, for redraw. */
void lv_obj_invalidate(const lv_obj_t* obj);
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area);
bool lv_obj_is_visible(const lv_obj_t* obj);

/* ---------------------------------------------------------------- scrolling */

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t* obj);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);    /* how far it can still scroll back */
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj); /* how far it can still scroll on (may be < 0) */
int32_t lv_obj_get_scroll_left(lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(lv_obj_t* obj);
/* dx, dy > 0 move the content right / down, i.e. towards its start. */
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en);
/* The vertical scrollbar's thumb, when one is shown (the horizontal one is never shown). */
void lv_obj_get_scrollbar_area(lv_obj_t* obj, lv_area_t* hor, lv_area_t* ver);

/* ---------------------------------------------------------------- focus groups */

lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_remove_all_objs(lv_group_t* group);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
void lv_group_set_wrap(lv_group_t* group, bool en);
bool lv_group_get_wrap(lv_group_t* group);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index);
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);

#include "src/lv_timer_api.h"

/* ---------------------------------------------------------------- themes */

typedef void (*lv_theme_apply_cb_t)(lv_theme_t* th, lv_obj_t* obj);

struct lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent; /* applied before this one */
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
/* Removes the object's styles and runs the theme chain on it. */
void lv_theme_apply(lv_obj_t* obj);
void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent);
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb);
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);

#include "src/lv_display_api.h"

/* ---------------------------------------------------------------- areas */

int32_t lv_area_get_width(const lv_area_t* area);
int32_t lv_area_get_height(const lv_area_t* area);
void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2);

#include "src/lv_draw_api.h"

#ifdef __cplusplus
}
#endif
