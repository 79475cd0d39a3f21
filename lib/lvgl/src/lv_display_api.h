/* Part of the library's interface, included by lvgl.h inside its extern "C" block: colour
 * formats, image headers, draw buffers and layers, and displays with their invalidation list
 * and refresh cycle. */
#pragma once

/* ---------------------------------------------------------------- displays */

typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0,
    LV_COLOR_FORMAT_RAW = 0x01,
    LV_COLOR_FORMAT_RAW_ALPHA = 0x02,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_RGB565 = 0x12,
} lv_color_format_t;

uint8_t lv_color_format_get_size(lv_color_format_t cf); /* bytes a pixel; 0 below one byte */

#define LV_IMAGE_HEADER_MAGIC (0x19)

typedef struct {
    uint32_t magic : 8;
    uint32_t cf : 8;
    uint32_t flags : 16;
    uint32_t w : 16;
    uint32_t h : 16;
    uint32_t stride : 16;
    uint32_t reserved_2 : 16;
} lv_image_header_t;

typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    uint8_t* data;
    void* unaligned_data;
} lv_draw_buf_t;

/* Where a draw handler paints: the display's buffer, the area it maps, and the clip of the
 * object being drawn (already reduced to the refreshed area and every ancestor). */
typedef struct lv_layer_t {
    lv_draw_buf_t* draw_buf;
    lv_area_t buf_area;
    lv_area_t _clip_area;
    lv_color_format_t color_format;
    lv_display_t* disp;
    /* The renderer's: the object whose blend group this layer holds (its opa and its ancestors'
     * are applied when the group is composed), the rounded clips of clip_corner ancestors, the
     * rectangles a canvas layer keeps until lv_canvas_finish_layer, and the draw unit's task list
     * of a display refresh. */
    const lv_obj_t* _group_obj;
    struct {
        lv_area_t area;
        int32_t radius;
    } _masks[4];
    uint32_t _mask_cnt;
    void* _tasks;
    void* _unit;
} lv_layer_t;

lv_layer_t* lv_event_get_layer(lv_event_t* e);

typedef enum {
    LV_DISPLAY_RENDER_MODE_PARTIAL,
    LV_DISPLAY_RENDER_MODE_DIRECT,
    LV_DISPLAY_RENDER_MODE_FULL,
} lv_display_render_mode_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);

/* Creates the display with its refresh timer, its active screen and its bottom, top and system
 * layers (all unstyled). The first display created is the default. */
lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
lv_display_t* lv_display_get_default(void);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_next(lv_display_t* disp);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_flush_ready(lv_display_t* disp);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
/* buf_size must hold hor_res x ver_res pixels at the display's colour format (stride has no
 * padding); only DIRECT and FULL keep a whole frame. */
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size, lv_display_render_mode_t render_mode);
lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
lv_obj_t* lv_screen_active(void);
lv_obj_t* lv_layer_top(void);
lv_obj_t* lv_layer_sys(void);
lv_obj_t* lv_layer_bottom(void);
void lv_screen_load(lv_obj_t* scr);
/* Sets the theme and applies it once to the active screen. */
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);
void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
bool lv_display_remove_event_cb(lv_display_t* disp, lv_event_cb_t event_cb);
uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb, void* user_data);
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
/* Adds an area (clipped to the display) to the invalid list; NULL means the whole display. */
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area);
/* The areas waiting for the next refresh (merged, at most LV_INV_BUF_SIZE). */
uint32_t lv_display_get_invalid_area_count(lv_display_t* disp);
const lv_area_t* lv_display_get_invalid_area(lv_display_t* disp, uint32_t idx);
/* Runs the display's refresh now (what its timer does). */
void lv_display_refr_now(lv_display_t* disp);
