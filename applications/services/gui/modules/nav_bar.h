// The navigation bar: an optional header image and text, then the breadcrumbs of the locations
// pushed, the current one drawn in white.
//
// Every call runs under the GUI lock or on the GUI thread; NULL handles are crashes.
#pragma once

#include "widget.h"

typedef struct NavBar NavBar;

NavBar* nav_bar_alloc(Widget* parent);
void nav_bar_free(NavBar* nav_bar);
Widget* nav_bar_get_base(NavBar* nav_bar);

// An image path; NULL hides the image.
void nav_bar_set_header_image(NavBar* nav_bar, const char* file_path);
// NULL hides the text.
void nav_bar_set_header_text(NavBar* nav_bar, const char* text);
// The bar keeps the pointer, not a copy: the text must outlive its place on the bar.
void nav_bar_push_location(NavBar* nav_bar, const char* location_name);
// An empty bar is a crash.
void nav_bar_pop_location(NavBar* nav_bar);
void nav_bar_reset_location(NavBar* nav_bar);
