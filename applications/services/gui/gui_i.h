// The GUI service's record, for the service itself and its tests.
#pragma once

#include "gui.h"

#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/pubsub.h>

typedef struct Power Power;

typedef struct GuiInputItem GuiInputItem;
struct GuiInputItem {
    GuiInputCallback callback;  // NULL once removed while the list is being walked
    void* context;
    GuiInputItem* next;
};

struct GuiDisplay {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;  // the whole frame, kept for the life of the system
    void* driver;          // FrontDisplaySrv* or BackDisplaySrv*
};

struct GuiLayer {
    GuiInputItem* input_list;  // newest first
    lv_obj_t* root_objs[GuiDisplayIdMax];
    uint32_t walking;  // dispatches in progress over input_list
};

struct Gui {
    Power* power;
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

// Offers one event to the layers in order, System first, as the queue handler does. GUI thread,
// under the GUI lock.
void gui_input_dispatch(Gui* gui, const InputEvent* event);
