/*
 * Carries events from other threads to the scene manager on the application's thread.
 * input_callback and settings_frame_post put items into two queues without waiting; the event loop
 * in settings_frame_run calls the queue callbacks, which drain them into the scene manager.
 * signal_callback stops that loop or posts the exit warning as an ordinary event. The order of
 * calls is init, run, deinit, and the frame must stay at one address throughout, because the
 * callbacks hold a pointer to it.
 */
#include "settings_frame.h"

#include <desktop.h>
#include <input.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstddef>

namespace {

// Bounds the stack buffers in event_queue_callback and settings_frame_post; init refuses larger
// events.
constexpr uint32_t kMaxEventSize = 64;

bool input_callback(const InputEvent* event, void* context) {
    auto* frame = static_cast<SettingsFrame*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    if(zelk_message_queue_put(frame->input_queue, event, 0) != ZelkStatusOk) {
        ZELK_LOG_W(frame->config->log_tag, "Input queue full, Back dropped");
    }
    // The press counts as handled even when it was dropped.
    return true;
}

void input_queue_callback(void* object, void* context) {
    auto* frame = static_cast<SettingsFrame*>(context);
    InputEvent event;
    // Empties the queue in one go, so presses that piled up are each handled.
    while(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), &event, 0) == ZelkStatusOk) {
        if(event.key == InputKeyBack && event.type == InputTypeShort) {
            scene_manager_handle_back_event(frame->scene_manager);
        }
    }
}

void event_queue_callback(void* object, void* context) {
    auto* frame = static_cast<SettingsFrame*>(context);
    auto* queue = static_cast<ZelkMessageQueue*>(object);
    if(!frame->events) {
        uint32_t event;
        while(zelk_message_queue_get(queue, &event, 0) == ZelkStatusOk) {
            scene_manager_handle_custom_event(frame->scene_manager, event);
        }
        return;
    }
    // Aligned for any ordinary type, so number_of may cast it to its event struct. The next get
    // overwrites the buffer: what number_of wants to keep, it has to copy.
    alignas(std::max_align_t) uint8_t event[kMaxEventSize];
    while(zelk_message_queue_get(queue, event, 0) == ZelkStatusOk) {
        scene_manager_handle_custom_event(frame->scene_manager, frame->events->number_of(event, frame->scene_context));
    }
}

bool signal_callback(uint32_t signal, void*, void* context) {
    auto* frame = static_cast<SettingsFrame*>(context);
    switch(signal) {
    case ZelkSignalExit: zelk_event_loop_stop(frame->event_loop); return true;
    // Goes through the queue like other events, so the current scene reacts to it in its event
    // handler while the loop still runs.
    case ZelkSignalAboutToExit: settings_frame_post(frame, frame->config->about_to_exit_event); return true;
    default: return false;
    }
}

}  // namespace

void settings_frame_init(SettingsFrame* frame, const SettingsFrameConfig* config, const SceneArray* scenes,
                         uint32_t scene_count, void* scene_context) {
    settings_frame_init_with_events(frame, config, nullptr, scenes, scene_count, scene_context);
}

void settings_frame_init_with_events(SettingsFrame* frame, const SettingsFrameConfig* config,
                                     const SettingsFrameEvents* events, const SceneArray* scenes, uint32_t scene_count,
                                     void* scene_context) {
    zelk_check(frame && config);
    zelk_check(!events || (events->size && events->size <= kMaxEventSize && events->number_of && events->build));
    *frame = SettingsFrame{};
    frame->config = config;
    frame->events = events;
    frame->scene_context = scene_context;
    frame->event_loop = zelk_event_loop_alloc();
    frame->input_queue = zelk_message_queue_alloc(config->input_queue_size, sizeof(InputEvent));
    // The item size must match what event_queue_callback reads: four bytes for a bare number,
    // otherwise events->size.
    frame->event_queue = zelk_message_queue_alloc(config->event_queue_size, events ? events->size : sizeof(uint32_t));
    frame->scene_manager = scene_manager_alloc(scenes, scene_count, scene_context);
    frame->gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));

    gui_lock(frame->gui);
    GuiLayer* main = gui_get_layer(frame->gui, GuiLayerIdMain);
    // The queues exist by now, so a Back press arriving before the loop runs just waits in
    // input_queue.
    gui_layer_add_input_callback(main, input_callback, frame);
    frame->front_scene_window = widget_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    frame->back_container = flex_layout_alloc(gui_layer_get_root_widget(main, GuiDisplayIdBack), FlexLayoutTypeColumn);
    flex_layout_set_spacing(frame->back_container, config->container_gap);
    Widget* container = flex_layout_get_base(frame->back_container);
    frame->back_nav_bar = nav_bar_alloc(container);
    Widget* bar = nav_bar_get_base(frame->back_nav_bar);
    nav_bar_set_header_image(frame->back_nav_bar, config->nav_bar_image);
    nav_bar_set_header_text(frame->back_nav_bar, config->nav_bar_title);
    widget_set_height(bar, config->nav_bar_height);
    widget_set_padding(bar, config->nav_bar_padding, config->nav_bar_padding, 0, 0);
    frame->back_scene_window = widget_alloc(container);
    // The bar keeps its configured height and the scene window takes the rest of the column.
    flex_layout_set_child_widget_grow(frame->back_container, frame->back_scene_window, 1);
    gui_unlock(frame->gui);

    zelk_event_loop_subscribe_message_queue(frame->event_loop, frame->input_queue, ZelkEventLoopEventIn,
                                            input_queue_callback, frame);
    zelk_event_loop_subscribe_message_queue(frame->event_loop, frame->event_queue, ZelkEventLoopEventIn,
                                            event_queue_callback, frame);
}

void settings_frame_run(SettingsFrame* frame) {
    zelk_check(frame);
    ZelkThread* thread = zelk_thread_get_current();
    zelk_thread_set_signal_callback(thread, signal_callback, frame);
    zelk_event_loop_run(frame->event_loop);
    // After this a late signal no longer reaches the frame, which the caller may be about to take
    // down.
    zelk_thread_set_signal_callback(thread, nullptr, nullptr);
}

void settings_frame_deinit(SettingsFrame* frame) {
    zelk_check(frame);
    // First, while the windows, the GUI record and the queues still exist, since the current
    // scene's exit handler may use them. The GUI lock is not held yet, because handlers such as
    // the title card's take it themselves.
    scene_manager_free(frame->scene_manager);
    gui_lock(frame->gui);
    // Must go before input_queue is freed, since the callback writes to it.
    gui_layer_remove_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain), input_callback);
    widget_free(frame->front_scene_window);
    flex_layout_free(frame->back_container);
    gui_unlock(frame->gui);
    zelk_record_close(RECORD_GUI);
    // The queues leave the loop before they are freed, and the loop itself is freed last.
    zelk_event_loop_unsubscribe(frame->event_loop, frame->input_queue);
    zelk_event_loop_unsubscribe(frame->event_loop, frame->event_queue);
    zelk_message_queue_free(frame->input_queue);
    zelk_message_queue_free(frame->event_queue);
    zelk_event_loop_free(frame->event_loop);
    *frame = SettingsFrame{};
}

bool settings_frame_post(SettingsFrame* frame, uint32_t event) {
    zelk_check(frame);
    // Cleared so that bytes which build leaves alone are zero.
    alignas(std::max_align_t) uint8_t built[kMaxEventSize] = {};
    const void* item = &event;
    if(frame->events) {
        frame->events->build(event, built);
        item = built;
    }
    if(zelk_message_queue_put(frame->event_queue, item, 0) == ZelkStatusOk) return true;
    ZELK_LOG_W(frame->config->log_tag, "Event queue full, event %lu dropped", (unsigned long)event);
    return false;
}

bool settings_frame_post_event(SettingsFrame* frame, const void* event) {
    // A frame without `events` queues bare numbers, so a caller's struct would not match its item
    // size; `event` must point to events->size bytes.
    zelk_check(frame && event && frame->events);
    if(zelk_message_queue_put(frame->event_queue, event, 0) == ZelkStatusOk) return true;
    ZELK_LOG_W(frame->config->log_tag, "Event queue full, event dropped");
    return false;
}

void settings_frame_show_nav_bar(SettingsFrame* frame, bool visible) {
    zelk_check(frame);
    widget_set_visible(nav_bar_get_base(frame->back_nav_bar), visible);
}

void settings_frame_return_to_menu(const char* appid) {
    auto* desktop = static_cast<Desktop*>(zelk_record_open(RECORD_DESKTOP));
    // Does not stop the frame's loop itself; signal_callback does that on ZelkSignalExit.
    desktop_replace_current_app(desktop, "settings_menu", appid);
    zelk_record_close(RECORD_DESKTOP);
}
