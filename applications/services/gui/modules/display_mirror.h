// The display mirror, placed on the back display: the front display's frame shown live at twice
// its size (144 x 32, each pixel doubled, centred), redrawn on every second front refresh. A
// NULL handle is a crash.
#pragma once

#include "widget.h"

typedef struct DisplayMirror DisplayMirror;

// 100 % x 100 % of the parent.
DisplayMirror* display_mirror_alloc(Widget* parent);
void display_mirror_free(DisplayMirror* display_mirror);
Widget* display_mirror_get_base(DisplayMirror* display_mirror);
