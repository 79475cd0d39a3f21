// The still image: a ".bin" or ".png" file from the card, or the built-in 9 x 9 load-error
// picture when the file cannot be shown. A NULL handle or path is a crash.
#pragma once

#include "widget.h"

typedef struct Image Image;

// Sized by its picture (content x content).
Image* image_alloc(Widget* parent);
void image_free(Image* image);
Widget* image_get_base(Image* image);

// Reads the file (again, even for the path already shown). False, with the load-error picture
// shown, for a file that is missing or not accepted by the library (lib/lvgl/lv_conf.h: formats
// and size limits).
bool image_set_source(Image* image, const char* file_path);
