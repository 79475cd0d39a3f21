/* Options of the graphics library, each with the reason for its value. */
#pragma once

/* Display refresh period in ms; the animation timer runs at the same period. The GUI calls the
 * timer handler every 8 ms, so this gives at most 62.5 frames a second. */
#define LV_DEF_REFR_PERIOD 16

/* Invalid areas a display keeps before it refreshes as a whole. */
#define LV_INV_BUF_SIZE 32

/* Row stride alignment of draw buffers in bytes: 1, so a row is width x bytes per pixel and the
 * frame buffers and ".anim" frames map onto each other without padding. */
#define LV_DRAW_BUF_STRIDE_ALIGN 1

/* Animated scrolls take distance x 1000 / resolution ms, kept within these bounds. */
#define LV_SCROLL_ANIM_TIME_MIN 200
#define LV_SCROLL_ANIM_TIME_MAX 400

/* The OS: the firmware's own port on its runtime (lib/lvgl_addons/osal), which defines the
 * thread, mutex and thread-sync records in this header. */
#define LV_USE_OS LV_OS_CUSTOM
#define LV_OS_CUSTOM_INCLUDE "lv_os_custom.h"

/* The renderer's worker thread, created through the OS port at the first lv_init. */
#define LV_DRAW_THREAD_NAME "swdraw"
#define LV_DRAW_THREAD_STACK_SIZE 4096
#define LV_DRAW_THREAD_PRIO LV_THREAD_PRIO_HIGH

/* Image files: at most this many bytes are read, and a picture is decoded only when its pixels
 * take at most this many bytes (a 160 x 80 ARGB8888 picture takes 51,200). The firmware heap halts
 * when it runs out, so an image file that it could not hold is refused like a broken one. */
#define LV_IMAGE_MAX_FILE_SIZE (256 * 1024)
#define LV_IMAGE_MAX_DECODED_SIZE (64 * 1024)

/* The file system's default drive: a path without "X:" goes whole to the storage driver. */
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'

/* The fonts are the firmware's (lib/lvgl_addons/fonts, generated at build time). Text that finds
 * no font style up its tree uses tiny5_8; two of its lines fit the 16-row front display. */
// clang-format off
#define LV_FONT_CUSTOM_DECLARE                          \
    LV_FONT_DECLARE(lv_font_ark_numerals_condensed_10) \
    LV_FONT_DECLARE(lv_font_ark_numerals_regular_10)   \
    LV_FONT_DECLARE(lv_font_ark_numerals_small_10)     \
    LV_FONT_DECLARE(lv_font_ark_regular_10)            \
    LV_FONT_DECLARE(lv_font_ark_regular_20)            \
    LV_FONT_DECLARE(lv_font_qf_4x5)                    \
    LV_FONT_DECLARE(lv_font_qf_5x7_condensed_numerals) \
    LV_FONT_DECLARE(lv_font_qf_5x7)                    \
    LV_FONT_DECLARE(lv_font_qf_7x10)                   \
    LV_FONT_DECLARE(lv_font_cubic_12)                  \
    LV_FONT_DECLARE(lv_font_somybmp_7)                 \
    LV_FONT_DECLARE(lv_font_tiny_6)                    \
    LV_FONT_DECLARE(lv_font_tiny5_8)
// clang-format on
#define LV_FONT_DEFAULT (&lv_font_tiny5_8)

/* Longest log line, its level prefix and line end included; longer messages are cut. */
#define LV_LOG_LINE_MAX 256

/* A failed assertion, after its log line "Asserted at expression: <expr> (<msg>)": the runtime's
 * crash "LVGL Assert", which halts the device with its crash report. */
#define LV_ASSERT_HANDLER_INCLUDE <zelk/core/check.h>
#define LV_ASSERT_HANDLER zelk_crash("LVGL Assert");

/* Where the library still differs from LVGL 9, and why. Everything else the device uses behaves
 * as LVGL 9 does, under its names and values.
 *
 * - No input devices: the GUI service hands keys to its widgets itself, so there is no lv_indev,
 *   groups have no editing mode and no FOCUS_KEY state, and a scrollbar in mode ACTIVE (shown
 *   while a pointer scrolls) never shows. Scrollbars are vertical only.
 * - translate_x/y move the drawing only, not the coordinates read back (LVGL 9 adds them to the
 *   coordinates at layout); what is drawn where is the same, and the layout never depends on a
 *   translation. A change of one still redraws both the old and the new place.
 * - Layout is flex without wrapping (track_place has nothing to place); no grid layout.
 * - Base objects follow their content by default; LVGL 9 gives them a DPI-based size. No widget
 *   of the device relies on that default.
 * - State changes apply at once: no style transitions, no style cache.
 * - Pixels: no anti-aliasing and no dithering (a pixel belongs to a shape when its centre does),
 *   so the same scene gives the same bytes everywhere and golden frames stay exact. Colours reach
 *   the grey display as (77 R + 151 G + 28 B) >> 8, so that a grey stays itself. Blend modes other
 *   than Normal draw the object with its descendants as one layer first.
 * - Each refreshed area is cleared to black before the layers are drawn, and overlapping invalid
 *   areas merge into their bounding box; the displays are direct mode with one frame buffer.
 * - Fonts are 1 bit a pixel in the firmware's own format (lib/lvgl_addons/fonts), without kerning;
 *   a glyph that no font of the fallback chain has is skipped without width (LVGL 9 may draw a
 *   placeholder).
 * - Images: ".bin" and ".png" files are read whole and decoded when the source is set (no image
 *   cache), by their extension; files and pictures above the sizes above are refused, since the
 *   heap cannot fail softly. The bar has no animation and fills from its start only.
 * - Label scrolling runs without pauses, at 40 px a second when anim_duration is 0; scroll
 *   animations of objects take 200-400 ms by distance.
 * - LV_ASSERT_OBJ checks for NULL and the class, not the object's validity (a walk of every
 *   object on every call). lv_malloc is the firmware heap, which never returns NULL: it halts.
 * - Threads are never deleted: lv_deinit (for tests) keeps the global lock and the renderer's
 *   "swdraw" worker for the next lv_init.
 * - Names of our own beside LVGL 9's, for tests and benchmarks: lv_display_refr_now (LVGL 9's
 *   lv_refr_now for one display), lv_display_invalidate_area (its lv_inv_area) and
 *   lv_display_get_invalid_area(_count), which read the areas waiting for the next refresh. */
