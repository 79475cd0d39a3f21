// The pause overlay over the front display: the picture as it was, blurred
// and dimmed, with a blinking pause mark and "PAUSED". Every call under the
// GUI lock; a NULL overlay is a crash.
#pragma once

#include <widget.h>

#define PAUSE_OVERLAY_ICON_PATH "/ext/apps_assets/kivo/images/pause_5x5.bin"
#define PAUSE_OVERLAY_MASK_PATH "/ext/apps_assets/kivo/animations/transition_pause_72x16.anim"

typedef struct PauseOverlay PauseOverlay;

// Over the whole parent; hidden at first.
PauseOverlay* pause_overlay_alloc(Widget* parent);
void pause_overlay_free(PauseOverlay* overlay);
// Show: freeze the display's picture under the mark and play the mask;
// hide: fade out in 200 ms. Showing a shown overlay or hiding a hidden one
// does nothing.
void pause_overlay_show(PauseOverlay* overlay, bool show);
