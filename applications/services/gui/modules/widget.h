// The widget base: every visible element is a graphics-library object whose class derives from
// "widget" and which may carry an input handler of its own.
//
// Input reaches widgets through widget_input, which the GUI service calls on its thread, under
// the GUI lock, for every widget child of a layer root. Everything here runs under that lock (or
// on the GUI thread), and a NULL widget is a crash in every call.
//
// Widget modules derive their classes from widget_lvgl_class, put their fields after the
// `Widget` record and follow one convention: X_alloc(Widget* parent) creates the object with
// widget_create_object, X_free(X*) deletes it with its children (widget_delete_object),
// X_get_base(X*) returns it as Widget*.
#pragma once

#include <cstdint>

#include <input.h>
#include <lvgl.h>
#include <toolbox/color.h>

typedef struct Widget Widget;

// The widget's own input handler; true means the event was consumed.
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    lv_obj_t base;
    WidgetInputFeedCallback input_feed_callback;
};

// The class "widget": default size 100 % x 100 % of the parent, scrollbar mode Off.
extern const lv_obj_class_t widget_lvgl_class;
void widget_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

// The library's alignments.
typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum {
    AlignBitmaskLeft = 1,
    AlignBitmaskHorCenter = 2,
    AlignBitmaskRight = 4,
    AlignBitmaskTop = 8,
    AlignBitmaskVerCenter = 16,
    AlignBitmaskBottom = 32,
} AlignBitmask;

// The library's scrollbar modes.
typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

// The library's blend modes.
typedef enum {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
    WidgetBlendModeSubtractive = 2,
    WidgetBlendModeMultiply = 3,
    WidgetBlendModeDifference = 4,
    WidgetBlendModesCount = 5,
} WidgetBlendMode;

// Module convention. Creates an object of `class_p` (widget_lvgl_class or a class derived from
// it) under `parent` in the library's two steps, create then initialise, so that the constructor
// runs with the default styles and the display's theme applied. A NULL parent is a crash.
lv_obj_t* widget_create_object(const lv_obj_class_t* class_p, Widget* parent);
// Deletes the object and all its children; NULL is a crash.
void widget_delete_object(lv_obj_t* obj);
// True when the object's class is "widget" or derives from it.
bool widget_is_widget(const lv_obj_t* obj);

Widget* widget_alloc(Widget* parent);
void widget_free(Widget* widget);

void widget_set_visible(Widget* widget, bool visible);
bool widget_is_visible(Widget* widget);
void widget_set_ignore_layout(Widget* widget, bool ignore);

void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
void widget_set_size(Widget* widget, int32_t width, int32_t height);
int32_t widget_get_width(Widget* widget);
int32_t widget_get_height(Widget* widget);
void widget_set_width_content(Widget* widget);
void widget_set_height_content(Widget* widget);

void widget_set_pos(Widget* widget, int32_t x, int32_t y);
void widget_set_pos_y(Widget* widget, int32_t y);
void widget_set_align(Widget* widget, Align align);
AlignBitmask widget_align_to_bitmask(Align align);

// Whether `obj` lies on a display whose theme's normal font is tiny5_8, the front matrix's: there
// arrows are the narrow triangles, and a list row's label keeps to one line and marquees what it
// cannot show, since a second line would leave the row.
bool widget_theme_font_is_tiny(lv_obj_t* obj);

// Any mode but Off also lets the widget scroll by Up and Down keys (see widget_input).
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
void widget_set_background_color(Widget* widget, Color color);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode);

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);

// Delivers one event to the widget and its widget descendants. A hidden widget gets nothing.
// Its own handler goes first and ends delivery when it consumes the event; otherwise every
// widget child, index 0 first, gets the event (all of them, even after one consumed it); if
// nothing consumed it, a scrollable widget scrolls by a short Up or Down. True = consumed.
bool widget_input(Widget* widget, const InputEvent* event);
