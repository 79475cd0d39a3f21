// The GUI service on its thread with the power service, a test card, both display services and
// their panel models (gui_test_support.h): the layer roots, key events published on the input hub and offered layer by
// layer to widgets and input callbacks, the queue and the GUI lock, the log routing, and frames
// that reach both panels. Pictures come back from the panel models and are
// compared with golden PNGs made by this test (KIVO_UPDATE_GOLDEN=1) and looked at when made.
#include "gui_test_support.h"

#include <widget.h>

#include <zelk/core/kernel.h>
#include <zelk/core/pubsub.h>

#include <board/led_matrix.h>
#include <board/oled.h>
#include <kernel/host.h>

#include "kernel_test_support.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

Gui* s_gui = nullptr;
ZelkPubSub* s_input_hub = nullptr;

using gui_test::wait_until;

void locked(const std::function<void()>& body) { gui_test::locked(s_gui, body); }

// Publishes on the input hub from a task, as the input service does, then waits until the GUI
// thread has dispatched everything queued: the queue handler takes the lock before it empties the
// queue, so once the queue is empty, taking the lock waits for the dispatch to end.
void publish(std::vector<InputEvent> events) {
    kernel_test::run_in_task([&] {
        for(InputEvent& e : events) zelk_pubsub_publish(s_input_hub, &e);
    });
    ASSERT_TRUE(wait_until([] { return zelk_message_queue_get_count(s_gui->input_queue) == 0; }));
    locked([] {});
}

InputEvent event(InputKey key, InputType type = InputTypeShort) { return InputEvent{key, type, 0, 0}; }

// What the widgets and callbacks of a test saw, in order.
std::vector<std::string> s_trace;

struct Receiver {
    std::string name;
    bool consumes;
};

std::map<Widget*, Receiver> s_widgets;

bool widget_feed(Widget* widget, const InputEvent* e) {
    (void)e;
    Receiver& r = s_widgets.at(widget);
    s_trace.push_back(r.name);
    return r.consumes;
}

// Distinct functions, since one function may be registered on a layer only once.
template <int N>
bool callback(const InputEvent* e, void* context) {
    (void)e;
    auto* r = static_cast<Receiver*>(context);
    s_trace.push_back(r->name);
    return r->consumes;
}

class GuiService : public ::testing::Test {
protected:
    // The services start once per process; the dispatch cases are a suite of their own.
    static void SetUpTestSuite() {
        gui_test::Services services = gui_test::start();
        ASSERT_NE(services.gui, nullptr) << "the panels did not light";
        s_gui = services.gui;
        s_input_hub = services.input_hub;
    }

    void TearDown() override {
        // Each test leaves the layers as it found them: no widgets, no callbacks.
        locked([] {
            for(GuiLayer& layer : s_gui->layers) {
                for(lv_obj_t* root : layer.root_objs) {
                    for(int32_t i = int32_t(lv_obj_get_child_count(root)) - 1; i >= 0; i--) {
                        lv_obj_t* child = lv_obj_get_child(root, i);
                        if(widget_is_widget(child)) widget_delete_object(child);
                    }
                }
                while(layer.input_list) gui_layer_remove_input_callback(&layer, layer.input_list->callback);
            }
        });
        s_widgets.clear();
        s_trace.clear();
    }

    static Widget* add_widget(GuiLayerId layer, GuiDisplayId display, Receiver receiver, bool hidden = false) {
        Widget* widget = nullptr;
        locked([&] {
            widget = widget_alloc(gui_layer_get_root_widget(gui_get_layer(s_gui, layer), display));
            widget_set_input_feed_callback(widget, widget_feed);
            widget_set_visible(widget, !hidden);
        });
        s_widgets[widget] = receiver;
        return widget;
    }
};

TEST_F(GuiService, LayerRootsAreTheDisplaysLayersWithTheBackMainRootLeavingTheStatusBarColumn) {
    locked([] {
        for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
            lv_display_t* display = s_gui->displays[d].lv_display;
            EXPECT_EQ(s_gui->layers[GuiLayerIdSystem].root_objs[d], lv_display_get_layer_sys(display));
            EXPECT_EQ(s_gui->layers[GuiLayerIdTop].root_objs[d], lv_display_get_layer_top(display));
            EXPECT_EQ(s_gui->layers[GuiLayerIdBottom].root_objs[d], lv_display_get_layer_bottom(display));
            for(const GuiLayer& layer : s_gui->layers) {
                EXPECT_FALSE(lv_obj_has_flag(layer.root_objs[d], LV_OBJ_FLAG_SCROLLABLE));
            }
        }
        lv_display_t* front = s_gui->displays[GuiDisplayIdFront].lv_display;
        lv_display_t* back = s_gui->displays[GuiDisplayIdBack].lv_display;
        EXPECT_EQ(s_gui->layers[GuiLayerIdMain].root_objs[GuiDisplayIdFront], lv_display_get_screen_active(front));
        lv_obj_t* main = s_gui->layers[GuiLayerIdMain].root_objs[GuiDisplayIdBack];
        lv_obj_update_layout(main);
        EXPECT_EQ(lv_obj_get_parent(main), lv_display_get_screen_active(back));
        EXPECT_EQ(lv_obj_get_x(main), 0);
        EXPECT_EQ(lv_obj_get_y(main), 0);
        EXPECT_EQ(lv_obj_get_width(main), 148);
        EXPECT_EQ(lv_obj_get_height(main), 80);
    });
}

struct Placed {
    GuiLayerId layer;
    GuiDisplayId display;
    Receiver receiver;
    bool hidden;
};

struct Registered {
    GuiLayerId layer;
    GuiInputCallback callback;
    Receiver receiver;
};

struct DispatchCase {
    const char* name;
    std::vector<Placed> widgets;        // created in this order
    std::vector<Registered> callbacks;  // added in this order
    std::vector<std::string> trace;
};

// clang-format off
const DispatchCase kDispatchCases[] = {
    {"ASystemWidgetThatConsumesStopsTheEventAfterItsLayersOtherWidgets",
     {{GuiLayerIdSystem, GuiDisplayIdFront, {"system front", true}, false},
      {GuiLayerIdSystem, GuiDisplayIdBack, {"system back", false}, false},
      {GuiLayerIdMain, GuiDisplayIdFront, {"main front", true}, false}},
     {{GuiLayerIdSystem, callback<0>, {"system callback", true}}, {GuiLayerIdMain, callback<1>, {"main callback", true}}},
     {"system front", "system back"}},
    {"HiddenWidgetsGetNothingAndCallbacksRunNewestFirstAllOfThem",
     {{GuiLayerIdMain, GuiDisplayIdFront, {"hidden", true}, true}},
     {{GuiLayerIdMain, callback<0>, {"older", false}},
      {GuiLayerIdMain, callback<1>, {"newer", true}},
      {GuiLayerIdBottom, callback<2>, {"bottom", true}}},
     {"newer", "older"}},
    {"AnEventNobodyConsumesVisitsEveryLayerFrontDisplayFirst",
     {{GuiLayerIdMain, GuiDisplayIdBack, {"main back", false}, false},
      {GuiLayerIdMain, GuiDisplayIdFront, {"main front", false}, false},
      {GuiLayerIdTop, GuiDisplayIdBack, {"top back", false}, false}},
     // One function on two layers is allowed.
     {{GuiLayerIdBottom, callback<0>, {"bottom", false}},
      {GuiLayerIdSystem, callback<0>, {"system", false}},
      {GuiLayerIdTop, callback<1>, {"top", false}}},
     {"system", "top back", "top", "main front", "main back", "bottom"}},
    {"AConsumingCallbackStopsTheEventBeforeLowerLayers",
     {{GuiLayerIdBottom, GuiDisplayIdFront, {"bottom widget", true}, false}},
     {{GuiLayerIdTop, callback<0>, {"top", true}}, {GuiLayerIdMain, callback<1>, {"main", true}}},
     {"top"}},
};
// clang-format on

class GuiDispatch : public GuiService, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(GuiDispatch, OffersTheEventLayerByLayer) {
    const DispatchCase& c = GetParam();
    std::vector<Receiver> receivers;
    receivers.reserve(c.callbacks.size());
    for(const Placed& p : c.widgets) add_widget(p.layer, p.display, p.receiver, p.hidden);
    for(const Registered& r : c.callbacks) receivers.push_back(r.receiver);
    locked([&] {
        for(size_t i = 0; i < c.callbacks.size(); i++) {
            gui_layer_add_input_callback(gui_get_layer(s_gui, c.callbacks[i].layer), c.callbacks[i].callback,
                                         &receivers[i]);
        }
        // Removing a callback that was never added changes nothing.
        gui_layer_remove_input_callback(gui_get_layer(s_gui, GuiLayerIdMain), callback<9>);
    });
    publish({event(InputKeyOk)});
    EXPECT_EQ(s_trace, c.trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuiDispatch, ::testing::ValuesIn(kDispatchCases),
                         [](const ::testing::TestParamInfo<DispatchCase>& i) { return std::string(i.param.name); });

// Scenes swap their callbacks from inside a key handler: the walk goes on over what is left.
Receiver s_self_removing{"leaves", false};
bool remove_itself(const InputEvent* e, void* context) {
    (void)e;
    gui_layer_remove_input_callback(static_cast<GuiLayer*>(context), remove_itself);
    s_trace.push_back(s_self_removing.name);
    return false;
}

TEST_F(GuiService, ACallbackMayRemoveItselfWhileTheLayerIsWalked) {
    Receiver stays{"stays", false};
    locked([&] {
        GuiLayer* main = gui_get_layer(s_gui, GuiLayerIdMain);
        gui_layer_add_input_callback(main, callback<0>, &stays);
        gui_layer_add_input_callback(main, remove_itself, main);
        // Removed, then added again: the removed item is not counted as registered.
        gui_layer_remove_input_callback(main, callback<0>);
        gui_layer_add_input_callback(main, callback<0>, &stays);
    });
    publish({event(InputKeyOk), event(InputKeyBack)});
    EXPECT_EQ(s_trace, (std::vector<std::string>{"stays", "leaves", "stays"}));
    locked([] {
        GuiLayer* main = gui_get_layer(s_gui, GuiLayerIdMain);
        // The removed item was unlinked after the walk; the other one is there once.
        ASSERT_NE(main->input_list, nullptr);
        EXPECT_EQ(main->input_list->callback, callback<0>);
        EXPECT_EQ(main->input_list->next, nullptr);
    });
}

std::vector<InputKey> s_keys;
bool record_key(const InputEvent* e, void* context) {
    (void)context;
    s_keys.push_back(e->key);
    return true;
}

TEST_F(GuiService, SeventeenEventsWhileTheLockIsHeldFillTheQueueAndHoldThePublisherBack) {
    s_keys.clear();
    locked([] { gui_layer_add_input_callback(gui_get_layer(s_gui, GuiLayerIdMain), record_key, nullptr); });
    std::vector<InputKey> sent;
    for(int i = 0; i < 17; i++) sent.push_back(InputKey(i % 7));
    std::atomic<int> published{0};
    std::atomic<bool> blocked_on_seventeenth{false};
    size_t dispatched_while_locked = 99;
    kernel_test::run_in_task([&] {
        gui_lock(s_gui);
        KernTaskHandle publisher = kernel_test::spawn(
            [&] {
                for(InputKey key : sent) {
                    InputEvent e = event(key);
                    zelk_pubsub_publish(s_input_hub, &e);
                    published++;
                }
            },
            16, "InputSrv");
        // The publisher runs until the seventeenth put finds the queue full.
        blocked_on_seventeenth = kernel_test::wait_until_blocked(publisher, 5000) && published == 16 &&
                                 zelk_message_queue_get_count(s_gui->input_queue) == 16;
        dispatched_while_locked = s_keys.size();
        gui_unlock(s_gui);
    });
    EXPECT_TRUE(blocked_on_seventeenth) << published << " published";
    EXPECT_EQ(dispatched_while_locked, 0u);
    ASSERT_TRUE(wait_until([&] { return published == 17; }));
    publish({});
    EXPECT_EQ(s_keys, sent);
}

TEST_F(GuiService, LibraryMessagesAreLoggedUnderTheGuiTagWithoutTheirLineEnd) {
    log_capture::LogCapture log(ZelkLogLevelDebug);
    locked([] {
        LV_LOG_WARN("a warning %d", 1);
        LV_LOG_ERROR("an error");
        LV_LOG_INFO("some news");
        LV_LOG_USER("for the user");
        LV_LOG_TRACE("a trace");
    });
    EXPECT_TRUE(log.has('W', "Gui", "[Warn] a warning 1")) << log.text();
    EXPECT_TRUE(log.has('E', "Gui", "[Error] an error")) << log.text();
    EXPECT_TRUE(log.has('I', "Gui", "[Info] some news")) << log.text();
    EXPECT_TRUE(log.has('D', "Gui", "[User] for the user")) << log.text();
    EXPECT_TRUE(log.has('D', "Gui", "[Trace] a trace")) << log.text();
}

// A frame drawn through the library reaches both panels. On the back, a widget that fills the
// Main layer leaves the status bar's 12 columns untouched.
TEST_F(GuiService, FramesReachBothPanels) {
    locked([] {
        Widget* front = gui_layer_get_root_widget(gui_get_layer(s_gui, GuiLayerIdMain), GuiDisplayIdFront);
        Widget* bar = widget_alloc(front);
        widget_set_size(bar, 40, 6);
        widget_set_pos(bar, 2, 1);
        widget_set_background_color(bar, color_hex_to_rgb(0xFF4000));
        Widget* clock = widget_alloc(front);
        widget_set_size(clock, 26, 10);
        widget_set_pos(clock, 44, 5);
        lv_label_set_text(lv_label_create(&clock->base), "12:34");
        Widget* fill = widget_alloc(gui_layer_get_root_widget(gui_get_layer(s_gui, GuiLayerIdMain), GuiDisplayIdBack));
        widget_set_background_color(fill, color_hex_to_rgb(0xFFFFFF));
        lv_obj_t* text = lv_label_create(&fill->base);
        lv_label_set_text(text, "Main");
        lv_obj_set_style_text_color(text, lv_color_hex(0x000000), LV_PART_MAIN);
        lv_obj_center(text);
        Widget* corner =
            widget_alloc(gui_layer_get_root_widget(gui_get_layer(s_gui, GuiLayerIdSystem), GuiDisplayIdBack));
        widget_set_size(corner, 4, 4);
        widget_set_pos(corner, 152, 0);
        widget_set_background_color(corner, color_hex_to_rgb(0x808080));
    });
    // The frame buffer first: the library has rendered once both changes are in.
    ASSERT_TRUE(wait_until([] {
        bool done = false;
        locked([&] {
            const uint8_t* back = gui_display_get_frame_buffer(s_gui, GuiDisplayIdBack);
            done = back[147] == 255 && back[40 * 160 + 148] == 0 && back[0 * 160 + 152] == 128;
        });
        return done;
    }));
    locked([] {
        const uint8_t* back = gui_display_get_frame_buffer(s_gui, GuiDisplayIdBack);
        for(uint32_t y = 0; y < 80; y++) {
            for(uint32_t x = 148; x < 160; x++) {
                if(y < 4 && x >= 152 && x < 156) continue;
                ASSERT_EQ(back[y * 160 + x], 0) << x << "," << y;
            }
        }
    });
    for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        const char* name = display == GuiDisplayIdFront ? "/frame_front.png" : "/frame_back.png";
        EXPECT_EQ(gui_test::check_panel_golden(display, std::string(GUI_GOLDEN_DIR) + name), "");
    }
}

}  // namespace
