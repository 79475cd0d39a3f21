// The GUI service ("Gui", record "gui"): owns the graphics library for both displays. Each
// display renders in direct mode into one frame buffer of its own, which is handed whole to the
// front or back display service after every refresh. Each display is arranged in four layers
// (System above Top above Main above Bottom); key events from the input service are queued and
// dispatched on the GUI thread, layer by layer, first to the layer's widgets, then to the layer's
// input callbacks (newest first).
//
// Threading rules:
//   - the GUI lock is the graphics library's global lock (one, non-recursive, for both displays);
//   - a thread other than the GUI thread calls widget and graphics-library functions, adds and
//     removes input callbacks and reads a frame buffer only between gui_lock and gui_unlock;
//   - layer input callbacks, widget input handlers and library timer and event callbacks run on
//     the GUI thread with the lock already held and never take it again (that would deadlock);
//   - misuse (NULL Gui or layer, a layer id above 3, a display id above 1, a NULL callback, a
//     callback function registered twice on one layer) halts the device with a failed check.
#pragma once

#include <cstdint>

#include <input.h>
#include <lvgl.h>

#define RECORD_GUI "gui"

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

// Also the order in which key events are offered to the layers.
typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

// Called on the GUI thread under the GUI lock; true means the event was consumed.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

typedef enum {
    GuiFontArkNumeralsCondensed10 = 0,
    GuiFontArkNumeralsRegular10 = 1,
    GuiFontArkNumeralsSmall10 = 2,
    GuiFontArkRegular10 = 3,
    GuiFontArkRegular20 = 4,
    GuiFontQf4x5 = 5,
    GuiFontQf5x7CondensedNumerals = 6,
    GuiFontQf5x7 = 7,
    GuiFontQf7x10 = 8,
    GuiFontCubic12 = 9,
    GuiFontSomybmp7 = 10,
    GuiFontTiny6 = 11,
    GuiFontTiny5_8 = 12,
    GuiFontMax = 13,
} GuiFont;

// The frame buffers, as the display services take them: the front is 72 x 16 pixels of blue,
// green, red bytes (rows of 216 bytes); the back is 160 x 80 bytes of grey.
#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16
#define GUI_FRONT_FRAME_SIZE (GUI_FRONT_WIDTH * GUI_FRONT_HEIGHT * 3)
#define GUI_BACK_WIDTH 160
#define GUI_BACK_HEIGHT 80
#define GUI_BACK_FRAME_SIZE (GUI_BACK_WIDTH * GUI_BACK_HEIGHT)
// The back Main layer leaves this many columns on its right free for the status bar.
#define GUI_BACK_STATUS_BAR_WIDTH 12

// Service entry (start-up table): builds the service (waiting for the power record, the display
// services and the input hub), creates the record "gui" and runs its event loop; never returns.
int32_t gui_srv(void* arg);

// Take and release the GUI lock; gui_lock waits without limit.
void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer);

// The layer's root object on `display`; applications create their widgets under it.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display);

// Puts the callback at the front of the layer's list. A function already in that layer's list
// (whatever its context) halts the device with "Gui: Callback already registered".
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
// Removes the first item with this function; nothing happens when there is none.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

// The display's frame buffer (layout above); read it under the GUI lock, which keeps a refresh
// from writing it meanwhile.
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display);

// The font object for `font`, which must be below GuiFontMax.
const lv_font_t* gui_font_to_lvgl(GuiFont font);
