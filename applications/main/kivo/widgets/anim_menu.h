// The animated two-item menu of the start screen: one ".anim" file that
// holds, for each item in turn, its idle frames and then the transition to
// the other item. Up moves from item 0 to item 1, Down back; Ok or Start
// (short presses) choose the current item. Every call under the GUI lock; a
// NULL menu is a crash.
#pragma once

#include <widget.h>

#include <cstdint>

typedef struct AnimMenu AnimMenu;

// Called on the GUI thread, under the GUI lock, with the chosen item.
typedef void (*AnimMenuCallback)(uint32_t index, void* context);

// Sized by its animation; item 0 is current.
AnimMenu* anim_menu_alloc(Widget* parent);
void anim_menu_free(AnimMenu* menu);
Widget* anim_menu_get_base(AnimMenu* menu);

// Loads the file and loops item 0's idle frames. A NULL path or zero frame
// counts are a crash; false when the file did not load (the load-error
// picture is shown, and the keys still move and choose).
bool anim_menu_set_source(AnimMenu* menu, const char* path, uint32_t idle_frames, uint32_t transition_frames);
void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context);
