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

/* The renderer's worker thread, created through the OS port at lv_init. */
#define LV_DRAW_THREAD_NAME "swdraw"
#define LV_DRAW_THREAD_STACK_SIZE 4096
#define LV_DRAW_THREAD_PRIO LV_THREAD_PRIO_HIGH

/* Longest log line, its level prefix and line end included; longer messages are cut. */
#define LV_LOG_LINE_MAX 256
