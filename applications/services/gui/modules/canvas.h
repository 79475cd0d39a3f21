// The drawing canvas: an RGB888 picture of a fixed size that callers draw into pixel by pixel, by
// lines, or by rectangles queued between canvas_draw_begin and canvas_draw_end (pairs may nest;
// only the outermost end renders). A NULL handle is a crash.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct Canvas Canvas;

// `width` x `height` pixels, black; a side of 0 is a crash. Fill and line colours white, line
// width 1, both opacities 255.
Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height);
void canvas_free(Canvas* canvas);
Widget* canvas_get_base(Canvas* canvas);

// The colour only: the opacities stay 255.
void canvas_set_fill_color(Canvas* canvas, Color color);
void canvas_set_line_color(Canvas* canvas, Color color);
void canvas_set_line_width(Canvas* canvas, int32_t width);

// The fill colour over the whole canvas, redrawn.
void canvas_fill(Canvas* canvas);
// Every pixel black again, redrawn.
void canvas_clear(Canvas* canvas);
// One pixel at full opacity, without a redraw; outside the canvas it is ignored.
void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color);
// The pixels from (x1, y1) to (x2, y2), both ends included, in the line colour, without a redraw.
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

void canvas_draw_begin(Canvas* canvas);
// An end without its begin is a crash.
void canvas_draw_end(Canvas* canvas);
// Only between begin and end (otherwise a crash): a rectangle with a border of the line width in
// the line colour and, when `fill`, the fill colour inside.
void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill);
