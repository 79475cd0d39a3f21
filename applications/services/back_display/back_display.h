// The back display service ("BackDisplaySrv", record "back_display"): the
// 160 x 80 grey OLED. The GUI's 8-bit frames are packed to the panel's 4
// bits on the caller's thread into one of two buffers; the newest is sent on
// the panel's next frame-sync (FR) edge, so no tearing shows. The contrast
// follows a stored brightness (0..100, or 255 for automatic) or the light
// level; the panel sleeps while anyone holds a sleep request.
//
// The calls return without waiting for the panel and may be made from any
// thread; a draw only waits for the buffer exchange.
#pragma once

#include "back_display_convert.h"

#include <cstdint>

#define RECORD_BACK_DISPLAY "back_display"

typedef struct BackDisplaySrv BackDisplaySrv;

int32_t back_display_srv(void* context);

// A 12800-byte L8 frame; NULL display or frame halts the device (check).
void back_display_draw(BackDisplaySrv* display, const uint8_t* frame);
// 0..100 or 255; stored and applied on the service's thread.
void back_display_set_brightness(BackDisplaySrv* display, uint8_t brightness);
uint8_t back_display_get_brightness(BackDisplaySrv* display);
// true adds a sleep holder, false removes one; holders must be balanced.
void back_display_sleep_mode(BackDisplaySrv* display, bool sleep);
uint32_t back_display_get_width();
uint32_t back_display_get_height();
