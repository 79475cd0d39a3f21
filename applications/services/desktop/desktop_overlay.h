// The desktop's transition overlay on the front display's System layer: a
// black cover that fades in while the desktop switches applications, and a
// mask animation multiplied over the new application when it has started.
//
// Threading rules: every call is made on the desktop's thread ("DesktopSrv");
// the overlay takes the GUI lock around its widget calls itself. The mask's
// completion callback runs on the GUI thread with the lock held. A type
// above DesktopOverlayTransitionTypeNone is a crash.
#pragma once

#include <cstdint>

typedef struct Gui Gui;
typedef struct Widget Widget;
typedef struct DesktopOverlay DesktopOverlay;

typedef enum : uint8_t {
    DesktopOverlayTransitionTypeUp = 0,
    DesktopOverlayTransitionTypeDown = 1,
    DesktopOverlayTransitionTypeNone = 2,
} DesktopOverlayTransitionType;

// Where the mask lives on the card.
#define DESKTOP_OVERLAY_MASK_PATH "/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim"

// The overlay on the front display's System layer of the GUI service.
DesktopOverlay* desktop_overlay_alloc(Gui* gui);

// The lock that guards the graphics library (the GUI lock on the device).
typedef struct {
    void (*lock)(void* context);
    void (*unlock)(void* context);
    void* context;
} DesktopOverlayLock;

// Builds the hidden overlay under `root` (desktop_overlay_alloc: the front
// display's System layer root), its mask loaded from the card and stopped.
DesktopOverlay* desktop_overlay_alloc_on(Widget* root, DesktopOverlayLock lock);
void desktop_overlay_free(DesktopOverlay* overlay);

// Up or Down: fades the black cover in over 100 ms. Every type marks the
// transition as under way.
void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
// Removes the cover; Up or Down also play the mask's frames for that
// direction once (Up 10 to 19, Down 0 to 9), the mask hiding itself when
// they have played. Ends the transition.
void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
// True between a show and the next hide. Any thread.
bool desktop_overlay_show_requested(DesktopOverlay* overlay);
