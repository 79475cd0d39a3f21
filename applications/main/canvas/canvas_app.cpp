// The canvas application: its requests, its widgets by id, their timeouts,
// the mirror on the back display and its end.
#include "canvas_app_i.h"

#include <zelk_hal_rtc.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstdlib>
#include <cstring>

// Lets other threads show images, texts and countdowns on the two displays. A client's call copies
// its elements into an event, queues it and waits; the event loop takes the event in
// queue_callback, changes the widgets and wakes the client with the result. The widget map and the
// owner's id are therefore touched only on the application thread, while calls on GUI objects are
// made under the GUI lock. Back, the exit signal, a clear request or the last element timing out
// ends the loop, after which requests are refused until the record can be destroyed.
#define TAG CANVAS_APP_TAG

// Elements --------------------------------------------------------------------------

void canvas_element_init(CanvasElement* element) {
    zelk_check(element);
    // Zeroing also makes the owned pointers null, so clearing an element that was never filled
    // frees nothing.
    memset(element, 0, sizeof(*element));
    element->type = CanvasElementTypeImage;
}

// Makes a deep copy: the memcpy brings the plain values, then each owned pointer is replaced by a
// copy of its own. Whatever `to` owned before is overwritten without being freed, so it must be
// fresh or cleared. A new pointer field needs a line here and in canvas_element_clear; otherwise
// two elements would free the same memory.
void canvas_element_clone(CanvasElement* to, const CanvasElement* from) {
    zelk_check(to && from);
    memcpy(to, from, sizeof(*to));
    to->id = from->id ? strdup(from->id) : nullptr;
    switch(from->type) {
    case CanvasElementTypeImage:
        to->image.file_path = from->image.file_path ? zelk_string_alloc_set(from->image.file_path) : nullptr;
        break;
    case CanvasElementTypeText: to->text.text_str = from->text.text_str ? strdup(from->text.text_str) : nullptr; break;
    case CanvasElementTypeCountdown: break;
    }
}

void canvas_element_clear(CanvasElement* element) {
    zelk_check(element);
    free(element->id);
    switch(element->type) {
    case CanvasElementTypeImage:
        if(element->image.file_path) zelk_string_free(element->image.file_path);
        break;
    case CanvasElementTypeText: free(element->text.text_str); break;
    case CanvasElementTypeCountdown: break;
    }
    // Nulls the freed pointers, so a second clear does no harm. The type falls back to image.
    canvas_element_init(element);
}

void canvas_elements_init(CanvasElementsArray_t* array) {
    zelk_check(array);
    *array = CanvasElementsArray_t{0, 0, nullptr};
}

// Capacity goes 0, 4, 8, 16 and so on. Growing may move the array, so a pointer returned earlier
// is not valid after the next push.
CanvasElement* canvas_elements_push(CanvasElementsArray_t* array) {
    zelk_check(array);
    if(array->size == array->alloc) {
        const size_t alloc = array->alloc ? array->alloc * 2 : 4;
        auto* grown = static_cast<CanvasElement*>(realloc(array->elements, alloc * sizeof(CanvasElement)));
        zelk_check(grown);
        array->elements = grown;
        array->alloc = alloc;
    }
    CanvasElement* element = &array->elements[array->size++];
    canvas_element_init(element);
    return element;
}

void canvas_elements_clear(CanvasElementsArray_t* array) {
    zelk_check(array);
    for(size_t i = 0; i < array->size; ++i) canvas_element_clear(&array->elements[i]);
    free(array->elements);
    canvas_elements_init(array);
}

// Pure rules ------------------------------------------------------------------------

CanvasPosition canvas_element_position(const CanvasElement* element, int32_t root_width, int32_t root_height) {
    // Element coordinates count from the root's top left corner, while the widget's position
    // counts from its alignment anchor, so the anchor's own place is subtracted. In a root 160
    // wide, x = 100 becomes 100 - 80 = 20 when centred and 100 - 160 = -60 when aligned right.
    // Left and top need no change.
    const uint32_t bits = widget_align_to_bitmask(element->align);
    CanvasPosition position = {element->x, element->y};
    if(bits & AlignBitmaskHorCenter) position.x -= root_width / 2;
    if(bits & AlignBitmaskRight) position.x -= root_width;
    if(bits & AlignBitmaskVerCenter) position.y -= root_height / 2;
    if(bits & AlignBitmaskBottom) position.y -= root_height;
    if(element->type == CanvasElementTypeText) {
        // The fonts' boxes hold space above and below the glyphs: the nudge
        // puts the glyphs, not the box, at the anchor.
        int32_t bottom, middle, top;
        switch(element->text.font) {
        case GuiFontQf4x5:
        case GuiFontQf5x7CondensedNumerals:
        case GuiFontQf5x7: bottom = 0, middle = -1, top = -2; break;
        case GuiFontQf7x10: bottom = 2, middle = 0, top = -2; break;
        // element_update checks for the same four fonts before it calls this. A new font has to be
        // added in both places.
        default: zelk_crash("Canvas: font without a placement");
        }
        // A top-aligned text in a listed font moves up by 2, so y = 10 becomes 8; a bottom-aligned
        // one moves only with GuiFontQf7x10, down by 2.
        position.y += (bits & AlignBitmaskBottom) ? bottom : (bits & AlignBitmaskVerCenter) ? middle : top;
    }
    return position;
}

// A relative timeout wins over a deadline, and 0 means that the element stays. With now = 1000, a
// deadline of 1030 gives 30 seconds. A deadline of 990 has passed and gives 1, because 0 or less
// would not remove the element.
uint32_t canvas_effective_timeout(uint32_t timeout, int64_t display_until, int64_t now) {
    int64_t seconds = 0;
    if(timeout != 0) {
        seconds = timeout;
    } else if(display_until > 0) {
        seconds = display_until - now;
        if(seconds < 1) seconds = 1;
    }
    // The caller multiplies the result by 1000 in 32 bits, so the cap must not exceed 4294967
    // seconds or the timer length would wrap.
    return seconds > kCanvasTimeoutMaxSeconds ? kCanvasTimeoutMaxSeconds : (uint32_t)seconds;
}

namespace {

// Widgets ---------------------------------------------------------------------------

// From here on every request is refused: the loop may still hand one over
// before it returns, and what it would show would go with the application.
void end_canvas(CanvasApp* app) {
    app->stopping.store(true);
    zelk_event_loop_stop(app->event_loop);
}

Widget* root_of(CanvasApp* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

Widget* base_of(const CanvasWidget& widget) {
    switch(widget.type) {
    case CanvasElementTypeImage: return widget.image ? image_get_base(widget.image) : nullptr;
    case CanvasElementTypeText: return widget.label ? label_get_base(widget.label) : nullptr;
    case CanvasElementTypeCountdown: return widget.countdown ? countdown_get_base(widget.countdown) : nullptr;
    }
    return nullptr;
}

// Under the GUI lock.
void delete_widget_object(CanvasWidget* widget) {
    // Setting the pointer to null is what lets build_widget create the object anew, for instance
    // on the other display.
    switch(widget->type) {
    case CanvasElementTypeImage:
        if(widget->image) image_free(widget->image);
        widget->image = nullptr;
        break;
    case CanvasElementTypeText:
        if(widget->label) label_free(widget->label);
        widget->label = nullptr;
        break;
    case CanvasElementTypeCountdown:
        if(widget->countdown) countdown_free(widget->countdown);
        widget->countdown = nullptr;
        break;
    }
}

void free_timeout(CanvasWidget* widget) {
    // The timer goes first because it was given a pointer to the context freed below.
    if(widget->timeout_timer) zelk_event_loop_timer_free(widget->timeout_timer);
    widget->timeout_timer = nullptr;
    if(widget->timeout_context) {
        free(widget->timeout_context->id);
        free(widget->timeout_context);
    }
    widget->timeout_context = nullptr;
}

// Frees what the entry owns but leaves the entry in the map; the caller has to erase or clear it.
// Must be called without the GUI lock, which it takes itself.
void destroy_widget(CanvasApp* app, CanvasWidget* widget) {
    free_timeout(widget);
    gui_lock(app->gui);
    delete_widget_object(widget);
    gui_unlock(app->gui);
}

void destroy_all_widgets(CanvasApp* app) {
    for(auto& [id, widget] : app->widgets) destroy_widget(app, &widget);
    app->widgets.clear();
}

// The mirror shows while no element is on the back display.
void back_display_check(CanvasApp* app) {
    bool back_used = false;
    for(const auto& [id, widget] : app->widgets) back_used |= widget.display == GuiDisplayIdBack;
    gui_lock(app->gui);
    widget_set_visible(display_mirror_get_base(app->display_mirror), !back_used);
    gui_unlock(app->gui);
}

void timeout_callback(void* context) {
    auto* timeout = static_cast<CanvasWidgetTimeoutContext*>(context);
    // Copied out now, because destroy_widget frees the context while the application is still
    // needed below.
    CanvasApp* app = timeout->canvas;
    auto found = app->widgets.find(timeout->id);
    // The entry must exist: a timer is freed together with its widget, so none should fire for an
    // element that is gone.
    zelk_check(found != app->widgets.end());
    ZELK_LOG_D(TAG, "Element timed out");
    destroy_widget(app, &found->second);  // frees `timeout` too
    app->widgets.erase(found);
    back_display_check(app);
    // An element without a timeout keeps the map filled, and with it the application running.
    if(app->widgets.empty()) end_canvas(app);
}

// Under the GUI lock: creates the widget if it has none, then sets it up.
void build_widget(CanvasWidget* widget, Widget* root, const CanvasElement* element) {
    switch(element->type) {
    case CanvasElementTypeImage:
        if(!widget->image) widget->image = image_alloc(root);
        // A missing file shows the image's own fallback picture.
        image_set_source(widget->image, zelk_string_get_cstr(element->image.file_path));
        break;
    case CanvasElementTypeText: {
        if(!widget->label) widget->label = label_alloc(root);
        Label* label = widget->label;
        label_set_text(label, element->text.text_str);
        label_set_font(label, element->text.font);
        label_set_text_color(label, element->text.color);
        // A width of 0 means that the label fits its text.
        if(element->text.width != 0) {
            widget_set_width(label_get_base(label), (int32_t)element->text.width);
        } else {
            widget_set_width_content(label_get_base(label));
        }
        // The scroll duration is worked out from the label itself, so this step stays after the
        // text, font and width are set.
        if(element->text.scroll_rate_cpm != 0) {
            label_set_long_content_mode(
                label, LabelLongContentModeScrollCircular,
                label_calculate_scroll_duration(label, (uint32_t)element->text.scroll_rate_cpm));
        } else {
            label_set_long_content_mode(label, LabelLongContentModeClip, 0);
        }
        break;
    }
    case CanvasElementTypeCountdown:
        if(!widget->countdown) widget->countdown = countdown_alloc(root);
        countdown_set_text_color(widget->countdown, element->countdown.color);
        countdown_begin(widget->countdown, (time_t)element->countdown.timestamp, element->countdown.direction,
                        element->countdown.hours);
        break;
    default: zelk_crash("Canvas: unknown element type");
    }
}

// Creates the element or updates the one with the same id. The work is done on a copy of the map
// entry that is stored back at the end; a return in between would leave the map with pointers to
// deleted objects or lose new ones.
bool element_update(CanvasApp* app, const CanvasElement* element) {
    zelk_check(element->id);
    CanvasWidget widget = {};
    auto found = app->widgets.find(element->id);
    if(found != app->widgets.end()) {
        // An id keeps its type for as long as it is shown. The refusal comes before anything is
        // changed.
        if(found->second.type != element->type) return false;
        widget = found->second;
    }
    widget.type = element->type;
    if(element->type == CanvasElementTypeText) {
        zelk_check(element->text.font == GuiFontQf4x5 || element->text.font == GuiFontQf5x7CondensedNumerals ||
                   element->text.font == GuiFontQf5x7 || element->text.font == GuiFontQf7x10);
    }

    const bool front = element->display == GuiDisplayIdFront;
    // The back display's root is narrower by the status bar, so right and centre anchors are
    // computed without it.
    const int32_t root_width = front ? GUI_FRONT_WIDTH : GUI_BACK_WIDTH - GUI_BACK_STATUS_BAR_WIDTH;
    const int32_t root_height = front ? GUI_FRONT_HEIGHT : GUI_BACK_HEIGHT;
    const CanvasPosition position = canvas_element_position(element, root_width, root_height);

    gui_lock(app->gui);
    // An update naming the other display moves the element there.
    if(found != app->widgets.end() && widget.display != element->display) delete_widget_object(&widget);
    widget.display = element->display;
    build_widget(&widget, root_of(app, element->display), element);
    Widget* base = base_of(widget);
    widget_set_align(base, element->align);
    widget_set_pos(base, position.x, position.y);
    gui_unlock(app->gui);

    // A client may give a relative timeout or a deadline, not both; giving both fails the check.
    zelk_check(!(element->timeout != 0 && element->display_until > 0));
    const uint32_t timeout =
        canvas_effective_timeout(element->timeout, element->display_until, (int64_t)zelk_hal_rtc_get_timestamp());
    // The context holds its own copy of the id, because the element is freed when the request is
    // finished. It is kept across updates, since an existing timer still points to it.
    if((timeout != 0 || widget.timeout_timer) && !widget.timeout_context) {
        widget.timeout_context = static_cast<CanvasWidgetTimeoutContext*>(malloc(sizeof(CanvasWidgetTimeoutContext)));
        *widget.timeout_context = CanvasWidgetTimeoutContext{app, strdup(element->id)};
    }
    if(timeout != 0) {
        if(!widget.timeout_timer) {
            widget.timeout_timer = zelk_event_loop_timer_alloc(app->event_loop, timeout_callback,
                                                               ZelkEventLoopTimerTypeOnce, widget.timeout_context);
        }
        // Seconds become milliseconds, so 30 is passed as 30000. An element that already has a
        // timer reuses it with the new length.
        zelk_event_loop_timer_start(widget.timeout_timer, timeout * 1000u);
    } else if(widget.timeout_timer) {
        // An update without a timeout cancels the earlier one.
        zelk_event_loop_timer_free(widget.timeout_timer);
        widget.timeout_timer = nullptr;
    }
    app->widgets[element->id] = widget;
    return true;
}

// Requests --------------------------------------------------------------------------

void take_owner(CanvasApp* app, const char* app_id) {
    // The same client keeps what it shows, so its update changes only the ids it names.
    if(app->app_id && strcmp(app->app_id, app_id) == 0) return;
    if(app->app_id) {
        // Another client takes the canvas over: what the first one showed goes.
        destroy_all_widgets(app);
        free(app->app_id);
    }
    // A copy is needed because finish_request frees the event's string.
    app->app_id = strdup(app_id);
}

bool handle_update(CanvasApp* app, const CanvasAppQueueEvent& event) {
    zelk_check(event.app_id);
    take_owner(app, event.app_id);
    bool result = true;
    // Stops at the first refused element. Those before it stay shown although the client gets
    // false.
    for(size_t i = 0; i < event.elements.size && result; ++i) result = element_update(app, &event.elements.elements[i]);
    // Runs after a refusal as well, because a change of owner or the earlier elements may already
    // have changed what the back display holds.
    back_display_check(app);
    return result;
}

bool handle_clear(CanvasApp* app, const CanvasAppQueueEvent& event) {
    // A client can clear only its own canvas. A request without an id clears whoever owns it, and
    // with no owner yet any id is accepted.
    if(event.app_id && app->app_id && strcmp(event.app_id, app->app_id) != 0) return false;
    destroy_all_widgets(app);
    back_display_check(app);
    end_canvas(app);
    return true;
}

void finish_request(CanvasAppQueueEvent* event, bool result) {
    // The event's strings and elements were allocated by the client's call, but from the queue on
    // they belong to the application, which frees them here for applied and refused requests
    // alike.
    canvas_elements_clear(&event->elements);
    free(event->app_id);
    event->app_id = nullptr;
    // The result lies on the waiting client's stack, so it must be written before the unlock;
    // afterwards the client may have returned and freed the lock.
    if(event->result) *event->result = result;
    zelk_api_lock_unlock(event->lock);
}

void queue_callback(void* object, void* context) {
    auto* app = static_cast<CanvasApp*>(context);
    zelk_check(object == app->event_queue);
    CanvasAppQueueEvent event;
    if(zelk_message_queue_get(app->event_queue, &event, 0) != ZelkStatusOk) return;
    bool result = false;
    // A refused request still has to be finished, or its client would wait forever.
    if(app->stopping.load()) {
        finish_request(&event, false);
        return;
    }
    switch(event.type) {
    case CanvasAppEventUpdate: result = handle_update(app, event); break;
    case CanvasAppEventClear: result = handle_clear(app, event); break;
    default: result = false; break;
    }
    finish_request(&event, result);
}

// Answers, as not applied, whatever waits in the queue.
void refuse_queued(CanvasApp* app) {
    CanvasAppQueueEvent event;
    while(zelk_message_queue_get(app->event_queue, &event, 0) == ZelkStatusOk) finish_request(&event, false);
}

bool input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<CanvasApp*>(context);
    if(event->key == InputKeyBack && event->type == InputTypeShort) end_canvas(app);
    return false;
}

// The loader's exit signal (the desktop replacing the canvas) ends it the
// same way.
bool signal_callback(uint32_t signal, void*, void* context) {
    if(signal != ZelkSignalExit) return false;
    end_canvas(static_cast<CanvasApp*>(context));
    return true;
}

// The queue takes the event by its bytes, so the pointers in it pass to the application thread and
// must not be freed here. The call blocks until finish_request unlocks, so it must not be made on
// the application thread, which would then wait for itself.
bool send_request(CanvasApp* canvas, CanvasAppQueueEvent* event) {
    bool result = false;
    event->lock = zelk_api_lock_alloc();
    event->result = &result;
    // A request that comes while the application is stopping is answered
    // by its stop (refuse_queued), so the wait always ends.
    zelk_check(zelk_message_queue_put(canvas->event_queue, event, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(event->lock);
    return result;
}

CanvasApp* canvas_alloc() {
    CanvasApp* app = new CanvasApp();
    app->event_loop = zelk_event_loop_alloc();
    app->event_queue = zelk_message_queue_alloc(kCanvasQueueSize, sizeof(CanvasAppQueueEvent));
    zelk_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, ZelkEventLoopEventIn, queue_callback,
                                            app);
    // The callback is set on the current thread, so allocation and freeing both have to run on the
    // application's own thread.
    zelk_thread_set_signal_callback(zelk_thread_get_current(), signal_callback, app);
    app->gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback, app);
    app->display_mirror = display_mirror_alloc(root_of(app, GuiDisplayIdBack));
    gui_unlock(app->gui);
    return app;
}

void canvas_free(CanvasApp* app) {
    // Widgets go first, while the GUI record is open and the event loop that holds their timers
    // still exists.
    destroy_all_widgets(app);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback);
    display_mirror_free(app->display_mirror);
    gui_unlock(app->gui);
    zelk_record_close(RECORD_GUI);
    zelk_thread_set_signal_callback(zelk_thread_get_current(), nullptr, nullptr);
    // The queue is detached before it is freed, so that the loop keeps no reference to it.
    zelk_event_loop_unsubscribe(app->event_loop, app->event_queue);
    refuse_queued(app);
    zelk_message_queue_free(app->event_queue);
    zelk_event_loop_free(app->event_loop);
    free(app->app_id);
    delete app;
}

}  // namespace

// The array struct comes by value but its elements are shared with the caller, so they are cloned;
// the caller keeps its own and may free them after the return. Blocks until the application has
// answered. False means that an element changed type under a known id or that the canvas is
// stopping.
bool canvas_show_elements(CanvasApp* canvas, const char* app_id, const CanvasElementsArray_t elements) {
    zelk_check(canvas && app_id);
    CanvasAppQueueEvent event = {};
    event.type = CanvasAppEventUpdate;
    event.app_id = strdup(app_id);
    canvas_elements_init(&event.elements);
    for(size_t i = 0; i < elements.size; ++i)
        canvas_element_clone(canvas_elements_push(&event.elements), &elements.elements[i]);
    return send_request(canvas, &event);
}

// A null `app_id` clears the canvas whoever owns it. Success also ends the application, so a later
// show needs a new start.
bool canvas_delete_elements(CanvasApp* canvas, const char* app_id) {
    zelk_check(canvas);
    CanvasAppQueueEvent event = {};
    event.type = CanvasAppEventClear;
    event.app_id = app_id ? strdup(app_id) : nullptr;
    canvas_elements_init(&event.elements);
    return send_request(canvas, &event);
}

bool canvas_is_stopping(CanvasApp* canvas) {
    zelk_check(canvas);
    // No code here sets the flag back, so true is final for this run.
    return canvas->stopping.load();
}

int32_t canvas_app(void*) {
    CanvasApp* app = canvas_alloc();
    // Published only once the queue and the GUI objects exist, since a client may send a request
    // as soon as it can open the record.
    zelk_record_create(RECORD_CANVAS, app);
    ZELK_LOG_D(TAG, "Started");
    zelk_event_loop_run(app->event_loop);
    // Repeated here so that requests are refused even if the loop returned without end_canvas.
    app->stopping.store(true);
    // Callers that opened the record may still put requests: each is
    // answered false, and the record goes once nobody holds it.
    for(;;) {
        // Refusing comes before the destroy attempt: a client blocked in send_request cannot let
        // go of the record until it has its answer.
        refuse_queued(app);
        if(zelk_record_destroy(RECORD_CANVAS)) break;
        // The pause gives the answered clients time to run and close the record before the next
        // try.
        zelk_delay_tick(1);
    }
    canvas_free(app);
    ZELK_LOG_D(TAG, "Stopped");
    return 0;
}
