// The front display service ("FrontDisplaySrv", record "front_display"):
// owns the 72 x 16 LED matrix. It keeps the newest frame and sends it to the
// matrix driver whenever the driver is idle (frames drawn meanwhile replace
// each other), sets the matrix brightness from a stored override (0..100)
// or from the light level (255, automatic), and follows the matrix supply's
// line PB12: the matrix is stopped when it goes low and restarted when it
// comes back.
//
// front_display_draw blocks its caller until the frame is copied (and, with
// the driver idle, encoded and armed); the other calls do not wait.
#pragma once

#include "front_display_encode.h"

#include <cstdint>

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplaySrv FrontDisplaySrv;

int32_t front_display_srv(void* context);

// A 3456-byte frame (72 x 16 pixels of blue, green, red bytes). NULL display
// or frame halts the device (check). The caller may reuse its buffer once
// this returns.
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame);
// 0..100 or 255 (automatic).
void front_display_set_brightness(FrontDisplaySrv* display, uint8_t brightness);
// The stored override, read on the caller's thread.
uint8_t front_display_get_brightness_setting(FrontDisplaySrv* display);
