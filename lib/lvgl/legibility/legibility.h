// Whether what a display shows can be read: a walk over the graphics library's object tree of
// one display (its positions, sizes, clip areas and text metrics, not its pixels), for the tests
// of golden frames and the bench.
//
// Every label that shows (not hidden, not fully transparent, some of its text inside the
// display) is held to these rules:
// - every character has a glyph in the label's font or its fallbacks ("no glyph");
// - its text, laid out in its long mode, fits its own box: a clipped text, or one that would
//   scroll, does not ("does not fit its box", "scrolls"); the dots of a dotted label count as
//   fitting;
// - a wrapping label breaks its lines between words, not inside one ("breaks a word");
// - no ancestor cuts its text off and the text stays on the display ("is cut off by",
//   "leaves the display"), except where the ancestor scrolls: a list whose rows scroll into view
//   on focus, a container that is scrolled or shows its scrollbar;
// - no other label's text lights a pixel that it lights ("overlaps"), unless an opaque object
//   drawn in between covers it.
// A list that snaps its focused row into place (the front lists) or whose rows scroll into view
// when focused (the lists of both displays) shows whole rows only: a row whose drawn content it
// cuts shows partly ("shows partly").
//
// A scene that scrolls, marquees or clips a text on purpose says so: `on_purpose` lists those
// texts, which are then excused from fitting their own box and from lacking glyphs (a scene that
// shows the replacement box), not from the other rules. A text so listed that no label on the
// display scrolls, clips or draws with a box is a finding too, so that the list stays true.
//
// Call with the graphics library's lock held (the GUI lock), after the display's last refresh.
// The walk allocates from the library's heap and reports each finding as one line of text.
#pragma once

#include <cstdint>

#include <lvgl.h>

// One finding: "<object> \"<text>\": <what is wrong>", the object as its class and those of its
// nearest named ancestors.
typedef void (*LegibilityReport)(const char* finding, void* context);

// Walks every layer of `disp` in drawing order; returns the number of findings.
uint32_t legibility_check(lv_display_t* disp, const char* const* on_purpose, uint32_t on_purpose_count, LegibilityReport report,
                          void* context);
