/*
 * Runs the user interface of both displays on one thread, whose event loop serves an input queue
 * and a periodic tick. The tick lets LVGL render into one full-size buffer per display, and the
 * flush callbacks pass that buffer to the display's service. Input events are copied into the
 * queue on the sender's thread and later offered to the layers in order until one consumes them.
 * LVGL objects and the layers' callback lists are shared state, guarded by gui_lock while events
 * are dispatched. Setup finishes before the GUI record is created, so whoever opens it finds every
 * layer root in place.
 */
#include "gui_i.h"

#include <back_display.h>
#include <front_display.h>
#include <lv_fs_storage.h>
#include <lv_themes.h>
#include <power.h>
#include <widget.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* kTag = "Gui";
// Events that may wait before the sender is blocked; during start-up they gather here, since
// nothing drains the queue until the event loop runs.
constexpr uint32_t kInputQueueLength = 16;
constexpr uint32_t kTickMs = 8;

static_assert(sizeof(InputEvent) == 8, "the input queue holds 8-byte events");

// Library messages end in a line end, which our log adds itself. A message without one is
// logged whole rather than losing its last character.
void gui_lvgl_log(lv_log_level_t level, const char* buffer) {
    size_t length = strlen(buffer);
    // The length test comes first because an empty message has no last character to look at.
    if(length && buffer[length - 1] == '\n') length--;
    // Levels not matched below, such as trace, are logged as debug.
    ZelkLogLevel zelk_level = ZelkLogLevelDebug;
    if(level == LV_LOG_LEVEL_INFO) zelk_level = ZelkLogLevelInfo;
    if(level == LV_LOG_LEVEL_WARN) zelk_level = ZelkLogLevelWarn;
    if(level == LV_LOG_LEVEL_ERROR) zelk_level = ZelkLogLevelError;
    // The precision cuts off the line end without changing the library's constant buffer.
    zelk_log_print_format(zelk_level, kTag, "%.*s", int(length), buffer);
}

// The kernel tick is the millisecond; it wraps as the library's tick does.
uint32_t gui_lvgl_tick() { return zelk_get_tick(); }

void gui_lvgl_delay(uint32_t ms) { zelk_delay_ms(ms); }

// The library hands over its own frame buffer in direct mode; the area is ignored, since the
// display services take whole frames.
void gui_flush_front(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    auto* gui_display = static_cast<GuiDisplay*>(lv_display_get_user_data(display));
    // With a single buffer in direct mode the library passes the start of that buffer. Another
    // pointer would mean a partial picture, which the display service would read as a whole frame.
    zelk_check(gui_display && px_map == gui_display->draw_buffer);
    front_display_draw(static_cast<FrontDisplaySrv*>(gui_display->driver), px_map);
    // The library does not render into the buffer again until it is told the flush is over.
    lv_display_flush_ready(display);
}

void gui_flush_back(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    auto* gui_display = static_cast<GuiDisplay*>(lv_display_get_user_data(display));
    zelk_check(gui_display && px_map == gui_display->draw_buffer);
    back_display_draw(static_cast<BackDisplaySrv*>(gui_display->driver), px_map);
    lv_display_flush_ready(display);
}

void gui_tick_callback(void* context) {
    (void)context;
    // Runs on the GUI thread, so a slow input handler delays drawing. The library takes its own
    // lock in here, which keeps other threads holding gui_lock out.
    lv_timer_handler();
}

// Runs on the input service's thread under its hub's lock: only copies the event over. A full
// queue holds the input service back until the GUI thread has made room.
void gui_input_hub_callback(const void* message, void* context) {
    auto* gui = static_cast<Gui*>(context);
    zelk_check(gui && message);
    zelk_check(zelk_message_queue_put(gui->input_queue, message, ZelkWaitForever) == ZelkStatusOk);
}

void gui_input_queue_callback(void* object, void* context) {
    auto* gui = static_cast<Gui*>(context);
    zelk_check(object == gui->input_queue);
    // Held for the whole batch, so handlers may use LVGL objects freely; gui_input_dispatch takes
    // no lock itself.
    gui_lock(gui);
    InputEvent event;
    // A zero timeout ends the loop once the queue is empty. The event lives in a local that the
    // next one overwrites, so handlers must not keep its address.
    while(zelk_message_queue_get(gui->input_queue, &event, 0) == ZelkStatusOk) {
        gui_input_dispatch(gui, &event);
    }
    gui_unlock(gui);
}

// The pixel size must agree with the colour format, as it alone decides how much memory the
// library is given to draw in.
void gui_display_init(Gui* gui, GuiDisplayId id, const char* record, uint32_t width, uint32_t height,
                      lv_color_format_t color_format, uint32_t bytes_per_pixel) {
    GuiDisplay& display = gui->displays[id];
    display.driver = zelk_record_open(record);
    uint32_t size = width * height * bytes_per_pixel;
    display.draw_buffer = static_cast<uint8_t*>(malloc(size));
    memset(display.draw_buffer, 0, size);
    display.lv_display = lv_display_create(int32_t(width), int32_t(height));
    // The display is an element of gui->displays, not a local copy, so the pointer stays valid for
    // the flush callbacks.
    lv_display_set_user_data(display.lv_display, &display);
    lv_display_set_flush_cb(display.lv_display, id == GuiDisplayIdFront ? gui_flush_front : gui_flush_back);
    // Must come before the buffers are set, because the library works out the row stride from the
    // format.
    lv_display_set_color_format(display.lv_display, color_format);
    lv_display_set_buffers(display.lv_display, display.draw_buffer, nullptr, size, LV_DISPLAY_RENDER_MODE_DIRECT);
    // Set before the layer roots are made, since objects take their styles from the theme when
    // they are created.
    lv_display_set_theme(display.lv_display, id == GuiDisplayIdFront ? lv_theme_front_alloc(display.lv_display)
                                                                     : lv_theme_back_alloc(display.lv_display));
}

void gui_set_layer_root(Gui* gui, GuiLayerId layer, GuiDisplayId display, lv_obj_t* root) {
    // A layer has one root per display for good; setting a second would orphan the widgets under
    // the first.
    zelk_check(root && !gui->layers[layer].root_objs[display]);
    lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
    gui->layers[layer].root_objs[display] = root;
}

lv_obj_t* gui_make_layer_root(lv_display_t* display, GuiDisplayId id, GuiLayerId layer) {
    switch(layer) {
    case GuiLayerIdSystem: return lv_display_get_layer_sys(display);
    case GuiLayerIdTop: return lv_display_get_layer_top(display);
    case GuiLayerIdBottom: return lv_display_get_layer_bottom(display);
    case GuiLayerIdMain:
    default: break;
    }
    lv_obj_t* screen = lv_display_get_screen_active(display);
    if(id == GuiDisplayIdFront) return screen;
    // On the back display the main layer gets an object of its own, narrower than the screen by
    // the status bar's width, so its widgets stay clear of the bar. On the front the screen itself
    // serves.
    lv_obj_t* main = lv_obj_create(screen);
    lv_obj_set_pos(main, 0, 0);
    lv_obj_set_size(main, lv_display_get_horizontal_resolution(display) - GUI_BACK_STATUS_BAR_WIDTH,
                    lv_display_get_vertical_resolution(display));
    return main;
}

// Every widget child of the layer's roots, front display first, gets the event, also after
// an earlier one consumed it. A handler may add or delete children, so the count is read on
// every step.
bool gui_layer_widgets_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(lv_obj_t* root : layer->root_objs) {
        for(uint32_t i = 0; i < lv_obj_get_child_count(root); i++) {
            lv_obj_t* child = lv_obj_get_child(root, int32_t(i));
            // Plain LVGL objects can be children too, so the type is tested before the cast.
            if(widget_is_widget(child) && widget_input(reinterpret_cast<Widget*>(child), event)) consumed = true;
        }
    }
    return consumed;
}

// A callback may remove items (its own or others) while the list is walked: removed items only
// lose their function then, and are unlinked once the walk is over.
bool gui_layer_callbacks_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    // A counter rather than a flag: if a callback dispatches another event, the inner walk must
    // not free items the outer one still stands on.
    layer->walking++;
    for(GuiInputItem* item = layer->input_list; item; item = item->next) {
        if(item->callback && item->callback(event, item->context)) consumed = true;
    }
    layer->walking--;
    if(!layer->walking) {
        // Walks the links instead of the items, so the head needs no special case. With A, B, C
        // and B removed, link stays on A's next, which then points to C.
        GuiInputItem** link = &layer->input_list;
        while(*link) {
            GuiInputItem* item = *link;
            if(item->callback) {
                link = &item->next;
            } else {
                *link = item->next;
                free(item);
            }
        }
    }
    return consumed;
}

Gui* gui_alloc() {
    // malloc gives raw memory, so placement new is needed to initialise the Gui;
    // gui_set_layer_root relies on the roots starting out null.
    auto* gui = new(malloc(sizeof(Gui))) Gui();
    gui->power = static_cast<Power*>(zelk_record_open(RECORD_POWER));

    gui->event_loop = zelk_event_loop_alloc();
    gui->input_queue = zelk_message_queue_alloc(kInputQueueLength, sizeof(InputEvent));
    zelk_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, ZelkEventLoopEventIn,
                                            gui_input_queue_callback, gui);
    zelk_event_loop_tick_set(gui->event_loop, zelk_ms_to_ticks(kTickMs), gui_tick_callback, gui);

    // Has to precede every other LVGL call, as it sets up the state that the drivers and callbacks
    // below are registered in.
    lv_init();
    lv_storage_driver_init();
    lv_tick_set_cb(gui_lvgl_tick);
    lv_delay_set_cb(gui_lvgl_delay);
    lv_log_register_print_cb(gui_lvgl_log);

    gui_display_init(gui, GuiDisplayIdFront, RECORD_FRONT_DISPLAY, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT,
                     LV_COLOR_FORMAT_RGB888, 3);
    gui_display_init(gui, GuiDisplayIdBack, RECORD_BACK_DISPLAY, back_display_get_width(), back_display_get_height(),
                     LV_COLOR_FORMAT_L8, 1);

    for(uint32_t layer = 0; layer < GuiLayerIdMax; layer++) {
        for(uint32_t display = 0; display < GuiDisplayIdMax; display++) {
            lv_obj_t* root =
                gui_make_layer_root(gui->displays[display].lv_display, GuiDisplayId(display), GuiLayerId(layer));
            gui_set_layer_root(gui, GuiLayerId(layer), GuiDisplayId(display), root);
        }
        gui->layers[layer].input_list = nullptr;
    }

    auto* input_hub = static_cast<ZelkPubSub*>(zelk_record_open(RECORD_INPUT_EVENTS));
    zelk_pubsub_subscribe(input_hub, gui_input_hub_callback, gui);

    zelk_record_create(RECORD_GUI, gui);
    return gui;
}

}  // namespace

// Within a layer widgets come before callbacks, and if a widget consumes the event that layer's
// callbacks and all later layers miss it. The caller must hold gui_lock.
void gui_input_dispatch(Gui* gui, const InputEvent* event) {
    for(GuiLayer& layer : gui->layers) {
        if(gui_layer_widgets_input(&layer, event)) return;
        if(gui_layer_callbacks_input(&layer, event)) return;
    }
}

int32_t gui_srv(void* arg) {
    (void)arg;
    Gui* gui = gui_alloc();
    ZELK_LOG_I(kTag, "Started");
    zelk_event_loop_run(gui->event_loop);
    // The function has no return value to give: the loop is meant to run for ever, and its end is
    // fatal.
    zelk_crash("Gui: event loop ended");
}

void gui_lock(Gui* gui) {
    zelk_check(gui);
    // This is the library's one global lock, so it covers both displays; gui is only checked. Each
    // call needs its gui_unlock on the same thread.
    lv_lock();
}

void gui_unlock(Gui* gui) {
    zelk_check(gui);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer) {
    zelk_check(gui && layer < GuiLayerIdMax);
    return &gui->layers[layer];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display) {
    zelk_check(layer && display < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display]);
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    zelk_check(layer && callback);
    for(GuiInputItem* item = layer->input_list; item; item = item->next) {
        // Only the function is compared, so registering it again with another context crashes too.
        // An item removed during a walk has a null callback and does not count, so a callback can
        // be removed and added again at once.
        if(item->callback == callback) zelk_crash("Gui: Callback already registered");
    }
    auto* item = static_cast<GuiInputItem*>(malloc(sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    // New items go to the front: the latest is called first, and one added during a walk is not
    // reached by that event.
    item->next = layer->input_list;
    layer->input_list = item;
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    zelk_check(layer && callback);
    for(GuiInputItem** link = &layer->input_list; *link; link = &(*link)->next) {
        GuiInputItem* item = *link;
        if(item->callback != callback) continue;
        // During a walk the item may be the one being executed, so it is only emptied here and
        // gui_layer_callbacks_input frees it afterwards. A callback that is not registered is
        // ignored.
        if(layer->walking) {
            item->callback = nullptr;
        } else {
            *link = item->next;
            free(item);
        }
        return;
    }
}

const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display) {
    zelk_check(gui && display < GuiDisplayIdMax);
    // The live buffer, not a copy: hold gui_lock while reading, or rendering may change it. The
    // front has three bytes per pixel, the back one.
    return gui->displays[display].draw_buffer;
}

const lv_font_t* gui_font_to_lvgl(GuiFont font) {
    // Indexed by GuiFont, so entries must keep the order of that enum; one left out at the end
    // would return null.
    static const lv_font_t* const fonts[GuiFontMax] = {
        &lv_font_ark_numerals_condensed_10,
        &lv_font_ark_numerals_regular_10,
        &lv_font_ark_numerals_small_10,
        &lv_font_ark_regular_10,
        &lv_font_ark_regular_20,
        &lv_font_qf_4x5,
        &lv_font_qf_5x7_condensed_numerals,
        &lv_font_qf_5x7,
        &lv_font_qf_7x10,
        &lv_font_cubic_12,
        &lv_font_somybmp_7,
        &lv_font_tiny_6,
        &lv_font_tiny5_8,
    };
    zelk_check(font < GuiFontMax);
    return fonts[font];
}
