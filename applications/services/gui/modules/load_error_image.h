// The built-in 9 x 9 one-bit picture that image widgets show in place of a file they could not
// load.
#pragma once

#include <lvgl.h>

// A frame with a cross in it, white on black (I1 with its two-colour palette). The buffer is
// shared and read only: show it, never draw into it.
lv_draw_buf_t* widget_load_error_image(void);
