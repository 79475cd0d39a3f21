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

/* The file system's default drive: a path without "X:" goes whole to the storage driver. */
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'

/* The fonts are the firmware's (lib/lvgl_addons/fonts, generated at build time). Text that finds
 * no font style up its tree uses tiny5_8; two of its lines fit the 16-row front display. */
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
#define LV_FONT_DEFAULT (&lv_font_tiny5_8)

/* Longest log line, its level prefix and line end included; longer messages are cut. */
#define LV_LOG_LINE_MAX 256
