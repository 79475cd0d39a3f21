// The text label: a library label inside a widget, showing the widget's own copy of its text so
// that the library never copies it. A NULL handle or text is a crash.
#pragma once

#include <cstdint>

#include <gui.h>

#include "widget.h"

typedef struct Label Label;

// The library's long modes.
typedef enum {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
    LabelLongContentModeCount = 5,
} LabelLongContentMode;

// The small, normal and large font of the display's theme.
typedef enum {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

// The library's text alignments.
typedef enum {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
    TextAlignMax = 4,
} TextAlign;

// Sized by its text (content x content) until given a size; then the text box fills it.
Label* label_alloc(Widget* parent);
void label_free(Label* label);
Widget* label_get_base(Label* label);

void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Colour and, from its alpha, the text's opacity.
void label_set_text_color(Label* label, Color color);
// Also the font the scroll duration is measured in.
void label_set_font(Label* label, GuiFont font);
// The theme's font of that size; the font remembered for scroll timing stays.
void label_set_text_font_size(Label* label, LabelFontSize size);
void label_set_line_spacing(Label* label, int32_t spacing);
void label_set_text_align(Label* label, TextAlign align);
// `duration`: ms of one scroll run (0: the library's own speed).
void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration);
// The ms one scroll run takes at `rate` pixels a minute (0 is a crash), for the text as laid out
// now in the remembered font: its width plus three spaces, the gap of a circular scroll.
uint32_t label_calculate_scroll_duration(const Label* label, uint32_t rate);
