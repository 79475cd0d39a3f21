// The slider view: a value between a minimum and a maximum, stepped by Up and Down, shown as a
// bar, as the figure between two arrows ("< 35% >", an arrow dimmed at its end of the range)
// and, where level images were added, the image of the value's level.
//
// On the 16-pixel front display the bar fills the view behind the figure, the level image at
// its left; on the back display the image, the figure and a bar lie one under the other.
//
// Every call runs under the GUI lock or on the GUI thread. A NULL handle or path, a maximum
// below the minimum and a step of 0 or below halt the device.
#pragma once

#include <cstdint>

#include <toolbox/color.h>
#include <widget.h>

typedef struct SliderView SliderView;

// Called on the GUI thread with the new value after Up or Down changed it.
typedef void (*SliderViewCallback)(int32_t value, void* context);

// 100 % x 100 % of the parent: range 0 to 100, step 1, value 0, no suffix, no image, no
// callback. Up raises the value by the step, Down lowers it (short presses); a key that would
// leave the range is not consumed.
SliderView* slider_view_alloc(Widget* parent);
void slider_view_free(SliderView* view);
Widget* slider_view_get_base(SliderView* view);

// Clamps the value into the new range.
void slider_view_set_range(SliderView* view, int32_t min, int32_t max);
void slider_view_set_step(SliderView* view, int32_t step);
// Clamped to the range; the callback is not called.
void slider_view_set_value(SliderView* view, int32_t value);
int32_t slider_view_get_value(const SliderView* view);
// Copied; NULL removes it.
void slider_view_set_suffix(SliderView* view, const char* suffix);
// The bar's fill as a horizontal gradient from `start` to `end`.
void slider_view_set_bar_gradient(SliderView* view, Color start, Color end);
// The image for values from `level` up. Of the images whose level is at or below the value, the
// first one added is shown.
void slider_view_add_level_image(SliderView* view, int32_t level, const char* file_path);
void slider_view_set_callback(SliderView* view, SliderViewCallback callback, void* context);
