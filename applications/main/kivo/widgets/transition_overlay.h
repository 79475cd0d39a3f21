// The transition overlay over the front display: it freezes the old
// picture while the next screen is built underneath, then plays a colour
// fade or a mask animation over it and reveals the new screen. Every call
// under the GUI lock; a NULL overlay or preset is a crash.
#pragma once

#include "transition_overlay_preset.h"

#include <widget.h>

typedef struct TransitionOverlay TransitionOverlay;

// Over the whole parent; hidden at first.
TransitionOverlay* transition_overlay_alloc(Widget* parent);
void transition_overlay_free(TransitionOverlay* overlay);
// Copies the preset (a mask's file is loaded, stopped).
void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset);
// The widget that a Press effect moves with the frozen picture (NULL: none).
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget);
// Freezes the display's picture and shows it over everything.
void transition_overlay_show(TransitionOverlay* overlay);
// Plays the preset and hides the overlay at its end; nothing while hidden.
// A mask preset with the Normal blend mode is a crash.
void transition_overlay_start(TransitionOverlay* overlay);
