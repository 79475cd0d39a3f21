// The two displays' themes: each gives every widget class of the system its look on its display
// (the grey back OLED and the front LED matrix). The GUI service sets them on its displays at
// start; the library then applies the display's theme to each object it creates there.
//
// A theme adds styles by the object's exact class: the library's base object and bar by their
// records, the system's widget classes by their names ("widget", "menu-item", ...), so a class
// derived from a listed one matches nothing unless it is marked theme_inheritable. Screens get
// "screen" and the scrollbar style. Every other class gets no theme style.
//
// Runs inside the library on the GUI thread under the GUI lock.
#pragma once

#include <lvgl.h>

// The display's theme, made at the first call (later calls return it) and never freed. Fonts
// (small, normal, large): back tiny5_8, ark_regular_10, ark_regular_10; front tiny_6, tiny5_8,
// ark_numerals_regular_10.
lv_theme_t* lv_theme_back_alloc(lv_display_t* disp);
lv_theme_t* lv_theme_front_alloc(lv_display_t* disp);
