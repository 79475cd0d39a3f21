// The invitation to press Start on the front display: a wave that sweeps
// over the window every 3 s, bouncing the target it animates as it passes,
// and a callback once in each of those 3 s. Pressing Start holds the target
// 2 px down and the wave still until the key is released. Every call under
// the GUI lock; a NULL overlay is a crash.
#pragma once

#include <widget.h>

#define PROMPT_OVERLAY_WAVE_PATH "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"

typedef struct PromptOverlay PromptOverlay;

// Called on the GUI thread, under the GUI lock.
typedef void (*PromptOverlayCallback)(void* context);

// Over the whole parent; the first wave after 2 s.
PromptOverlay* prompt_overlay_alloc(Widget* parent);
void prompt_overlay_free(PromptOverlay* overlay);
// The widget the wave bounces (moved by translation, so layouts stay); NULL
// for none.
void prompt_overlay_set_animation_target(PromptOverlay* overlay, Widget* target);
void prompt_overlay_set_callback(PromptOverlay* overlay, PromptOverlayCallback callback, void* context);
