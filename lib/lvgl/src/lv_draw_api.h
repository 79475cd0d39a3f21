/* The second half of the library's interface, included by lvgl.h inside its extern "C" block:
 * colours, the software renderer's draw calls, 1-bit fonts, images and their decoders, the file
 * system, and the label, image, bar, canvas and QR-code widgets.
 *
 * Rendering: every refresh clears each invalid area to black and draws the layers through it
 * (see lv_display.cpp). A draw call on a refresh layer queues a task for the draw unit, which
 * paints the area's tasks in order on its "swdraw" worker while the refresh waits; on any other
 * layer (a canvas's) it paints at once. Either way it is clipped to the layer's clip area and
 * its rounded masks as they were at the call. Targets are RGB888 (front), L8 (back, colours
 * become grey by lv_color_luminance) and ARGB8888 (blend groups and canvases). Draw calls are
 * made on the thread that holds the global lock; the worker touches only pixels, never objects. */
#pragma once

/* ---------------------------------------------------------------- colours */

typedef struct {
    uint8_t blue, green, red, alpha;
} lv_color32_t;

/* (c1 x mix + c2 x (255 - mix) + 127) / 255 per channel: mix 255 gives c1. */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
/* Mixes towards black: lvl 0 keeps the colour, 255 gives black. */
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl);
/* (77 R + 151 G + 28 B) >> 8: a grey stays itself, white stays 255. */
uint8_t lv_color_luminance(lv_color_t c);
lv_color32_t lv_color_to_32(lv_color_t color, lv_opa_t opa);
bool lv_color_eq(lv_color_t c1, lv_color_t c2);

/* ---------------------------------------------------------------- draw buffers */

enum {
    LV_IMAGE_FLAGS_PREMULTIPLIED = 0x0001,
    LV_IMAGE_FLAGS_COMPRESSED = 0x0008,
    LV_IMAGE_FLAGS_ALLOCATED = 0x0010, /* the library owns data */
};

/* Row bytes for w pixels: w x bytes per pixel (sub-byte formats rounded up), no padding. */
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf);
/* A buffer on the heap, zeroed; stride 0 takes lv_draw_buf_width_to_stride. */
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf);
/* Wraps caller memory (not freed by the library). */
void lv_draw_buf_init(lv_draw_buf_t* draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride, void* data,
                      uint32_t data_size);
/* Zeroes the area (in buffer coordinates; NULL: the whole buffer). */
void lv_draw_buf_clear(lv_draw_buf_t* draw_buf, const lv_area_t* a);

/* ---------------------------------------------------------------- drawing */

typedef struct {
    lv_color_t color;
    lv_opa_t opa;
    uint8_t frac; /* 0..255 along the gradient */
} lv_gradient_stop_t;

typedef struct {
    lv_gradient_stop_t stops[2];
    uint8_t stops_count;
    lv_grad_dir_t dir;
} lv_grad_dsc_t;

typedef struct {
    lv_opa_t opa; /* multiplies every part below */
    int32_t radius;
    lv_color_t bg_color;
    lv_opa_t bg_opa;
    lv_grad_dsc_t bg_grad;
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_border_side_t border_side;
} lv_draw_rect_dsc_t;

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
/* coords inclusive; the border lies inside them. A canvas layer keeps the rectangle until
 * lv_canvas_finish_layer, any other layer draws it at once. */
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);

typedef struct lv_image_dsc_t lv_image_dsc_t;

typedef struct {
    const void* src; /* an lv_image_dsc_t* or an lv_draw_buf_t* (same layout up to data) */
    lv_opa_t opa;
    lv_color_t recolor;
    lv_opa_t recolor_opa;
} lv_draw_image_dsc_t;

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);
/* Draws the image over coords; a coords size other than the image's samples the nearest pixel
 * (src = dst x w_src / w_dst). */
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);

typedef uint8_t lv_text_flag_t;
enum { LV_TEXT_FLAG_NONE = 0x00, LV_TEXT_FLAG_RECOLOR = 0x01 };

typedef struct {
    const char* text;
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    int32_t letter_space;
    int32_t line_space;
    lv_text_align_t align;
    lv_text_flag_t flag;
    int32_t ofs_x; /* the text's shift inside coords (scrolling labels) */
    int32_t ofs_y;
} lv_draw_label_dsc_t;

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
/* Lines split at "\n" only; the label widget wraps before it draws. */
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);

/* The object's styles of one part as draw descriptors, its opa chain applied. */
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* dsc);
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* dsc);
void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* dsc);
/* opa of the object times that of every ancestor, each step / 255. */
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part);

/* ---------------------------------------------------------------- fonts */

typedef struct {
    const lv_font_t* resolved_font; /* the font of the fallback chain that has the glyph */
    uint16_t adv_w;
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    int16_t ofs_y; /* box bottom above the base line */
    uint32_t gid;
    bool is_placeholder; /* no font of the chain has it: the replacement box, drawn as an outline */
} lv_font_glyph_dsc_t;

/* 1 bit a pixel. The bitmap has box_h rows of (box_w + 7) / 8 bytes, most significant bit left. */
struct lv_font_t {
    bool (*get_glyph_dsc)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
    const uint8_t* (*get_glyph_bitmap)(const lv_font_glyph_dsc_t* dsc);
    int32_t line_height;
    int32_t base_line; /* rows between the base line and the line's bottom */
    const void* dsc;
    const lv_font_t* fallback;
    const char* name;
};

#define LV_FONT_DECLARE(font_name) extern const lv_font_t font_name;
/* The fonts the firmware's add-ons generate (lv_conf.h). */
LV_FONT_CUSTOM_DECLARE

/* Looks the glyph up in the font, then along its fallback chain; false when none has it. Then
 * *dsc is the font's replacement box (is_placeholder): the size and place of the font's "0" (or
 * of a box half a line wide and as tall as the line above the base line), which is measured and
 * drawn like any glyph, so a missing character stays visible and keeps its room. The first miss
 * of each font and character logs a warning. */
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
/* NULL for the replacement box, which has no bitmap. */
const uint8_t* lv_font_get_glyph_bitmap(const lv_font_glyph_dsc_t* dsc);
/* The advance, the replacement box's for a glyph that no font of the chain has. */
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
int32_t lv_font_get_line_height(const lv_font_t* font);
/* Sum of the advances + (glyphs - 1) x letter_space, of the first `length` bytes (UTF-8). */
int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font, int32_t letter_space);
/* The next code point of a UTF-8 text, advancing *i; invalid bytes read as themselves. */
uint32_t lv_text_utf8_next(const char* txt, uint32_t* i);

/* ---------------------------------------------------------------- file system */

typedef enum {
    LV_FS_RES_OK = 0,
    LV_FS_RES_HW_ERR,
    LV_FS_RES_FS_ERR,
    LV_FS_RES_NOT_EX,
    LV_FS_RES_FULL,
    LV_FS_RES_LOCKED,
    LV_FS_RES_DENIED,
    LV_FS_RES_BUSY,
    LV_FS_RES_TOUT,
    LV_FS_RES_NOT_IMP,
    LV_FS_RES_OUT_OF_MEM,
    LV_FS_RES_INV_PARAM,
    LV_FS_RES_UNKNOWN,
} lv_fs_res_t;

typedef enum { LV_FS_MODE_WR = 0x01, LV_FS_MODE_RD = 0x02 } lv_fs_mode_t;
typedef enum { LV_FS_SEEK_SET = 0x00, LV_FS_SEEK_CUR = 0x01, LV_FS_SEEK_END = 0x02 } lv_fs_whence_t;

typedef struct lv_fs_drv_t lv_fs_drv_t;
struct lv_fs_drv_t {
    char letter;
    uint32_t cache_size;
    bool (*ready_cb)(lv_fs_drv_t* drv);
    void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
    lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
    lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
    lv_fs_res_t (*write_cb)(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw);
    lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
    lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
    void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
    lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
    lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
    void* user_data;
};

typedef struct {
    void* file_d;
    lv_fs_drv_t* drv;
} lv_fs_file_t;

typedef struct {
    void* dir_d;
    lv_fs_drv_t* drv;
} lv_fs_dir_t;

void lv_fs_drv_init(lv_fs_drv_t* drv);
/* Kept by pointer; a second driver on a letter replaces the first. */
void lv_fs_drv_register(lv_fs_drv_t* drv);
lv_fs_drv_t* lv_fs_get_drv(char letter);
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p);
/* A short read is not an error: *br tells how much came. */
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos);
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path);
/* Bare names; "" at the end. */
lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len);
lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p);

/* ---------------------------------------------------------------- images */

/* An image in memory. The library reads it live at every draw and never copies it. Indexed
 * formats start their data with the palette (2^bpp entries of B, G, R, A). */
struct lv_image_dsc_t {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
};

typedef enum { LV_IMAGE_SRC_VARIABLE, LV_IMAGE_SRC_FILE, LV_IMAGE_SRC_SYMBOL, LV_IMAGE_SRC_UNKNOWN } lv_image_src_t;
lv_image_src_t lv_image_src_get_type(const void* src);

/* ".bin" (header, palette, rows) and ".png" (straight-alpha ARGB8888) files through lv_fs, or an
 * lv_image_dsc_t. LV_RESULT_INVALID for a file that is not accepted: a wrong magic, an unknown
 * colour format, the compressed flag, a short file, a bad PNG, another extension, a side above
 * 4096 pixels, a file above LV_IMAGE_MAX_FILE_SIZE bytes or pixels above LV_IMAGE_MAX_DECODED_SIZE
 * bytes (lv_conf.h). */
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header);
/* Reads the whole file into a new buffer (the caller destroys it); NULL when not accepted. */
lv_draw_buf_t* lv_image_decoder_open_file(const char* path);

/* ---------------------------------------------------------------- label */

typedef uint8_t lv_label_long_mode_t;
enum {
    LV_LABEL_LONG_MODE_WRAP = 0,
    LV_LABEL_LONG_MODE_DOTS = 1,
    LV_LABEL_LONG_MODE_SCROLL = 2,
    LV_LABEL_LONG_MODE_SCROLL_CIRCULAR = 3,
    LV_LABEL_LONG_MODE_CLIP = 4,
    /* The earlier 9.x spellings. */
    LV_LABEL_LONG_WRAP = 0,
    LV_LABEL_LONG_DOT = 1,
    LV_LABEL_LONG_SCROLL = 2,
    LV_LABEL_LONG_SCROLL_CIRCULAR = 3,
    LV_LABEL_LONG_CLIP = 4,
};

extern const lv_obj_class_t lv_label_class;
lv_obj_t* lv_label_create(lv_obj_t* parent);
/* Copies the text (NULL: keeps and re-measures the current one). */
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Keeps the pointer, which must outlive the label; re-measures on every call. */
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
/* "#RRGGBB text#" colours a run; "##" is a "#". */
void lv_label_set_recolor(lv_obj_t* obj, bool en);
/* The current scroll offset of SCROLL and SCROLL_CIRCULAR (0 otherwise). */
int32_t lv_label_get_scroll_offset(const lv_obj_t* obj);

/* ---------------------------------------------------------------- image */

typedef uint8_t lv_image_align_t;
enum {
    LV_IMAGE_ALIGN_DEFAULT = 0,
    LV_IMAGE_ALIGN_TOP_LEFT,
    LV_IMAGE_ALIGN_TOP_MID,
    LV_IMAGE_ALIGN_TOP_RIGHT,
    LV_IMAGE_ALIGN_BOTTOM_LEFT,
    LV_IMAGE_ALIGN_BOTTOM_MID,
    LV_IMAGE_ALIGN_BOTTOM_RIGHT,
    LV_IMAGE_ALIGN_LEFT_MID,
    LV_IMAGE_ALIGN_RIGHT_MID,
    LV_IMAGE_ALIGN_CENTER,
    LV_IMAGE_ALIGN_AUTO_TRANSFORM,
    LV_IMAGE_ALIGN_STRETCH,
    LV_IMAGE_ALIGN_TILE,
};
#define LV_SCALE_NONE 256

extern const lv_obj_class_t lv_image_class;
lv_obj_t* lv_image_create(lv_obj_t* parent);
/* NULL clears; a path is read now (again each time, also for the same path) and leaves no
 * source when not accepted; an lv_image_dsc_t* is kept and read live. */
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);
/* 256 is 1x; the widget's own size follows the scaled image. */
void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_antialias(lv_obj_t* obj, bool antialias);
int32_t lv_image_get_src_width(lv_obj_t* obj);
int32_t lv_image_get_src_height(lv_obj_t* obj);

/* ---------------------------------------------------------------- bar */

extern const lv_obj_class_t lv_bar_class;
lv_obj_t* lv_bar_create(lv_obj_t* parent);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
/* Clamped to the range; drawn at once (no animation). */
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
int32_t lv_bar_get_value(const lv_obj_t* obj);

/* ---------------------------------------------------------------- canvas */

extern const lv_obj_class_t lv_canvas_class;
lv_obj_t* lv_canvas_create(lv_obj_t* parent);
/* Caller memory of w x h pixels at stride w x bytes per pixel (RGB888, L8 or ARGB8888). */
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf);
lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj);
/* Ignores coordinates outside the buffer and does not invalidate. */
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
/* Mixes the colour at opa over every pixel, then invalidates. */
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer);
/* Draws what the layer holds into the buffer and invalidates. */
void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer);

/* ---------------------------------------------------------------- QR code */

extern const lv_obj_class_t lv_qrcode_class;
lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
/* An s x s picture, light until the next update. */
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
/* Byte mode, error correction medium, the smallest version, automatic mask; the symbol is
 * scaled by size / modules and centred. LV_RESULT_INVALID when the data does not fit. */
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);
