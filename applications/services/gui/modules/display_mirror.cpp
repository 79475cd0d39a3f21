/*
 * Shows the front display's frame buffer as an image at twice its size. The image descriptor
 * points at the live buffer, so no pixels are copied; a refresh event from the front display marks
 * the image for redrawing. The widget keeps the GUI record open and its event callback registered
 * from allocation until its destructor, which undoes both.
 */
#include "display_mirror.h"

#include <gui.h>
#include <zelk/core/check.h>
#include <zelk/core/record.h>

#include "widget_class.h"

struct DisplayMirror {
    Widget base;
    // The front display being watched, which the destructor needs again to remove its callback.
    lv_display_t* display;
    lv_obj_t* mirror_image;
    // The image keeps a pointer to this descriptor, so it lives in the widget and not on the
    // stack.
    lv_image_dsc_t mirror_image_dsc;
    uint32_t refresh_count;
};

namespace {

constexpr uint32_t kFrontWidth = GUI_FRONT_WIDTH;
constexpr uint32_t kFrontHeight = GUI_FRONT_HEIGHT;
// Three bytes per RGB888 pixel, with no padding between rows.
constexpr uint32_t kFrontStride = kFrontWidth * 3;

void display_mirror_destructor(const lv_obj_class_t*, lv_obj_t* obj);

const lv_obj_class_t display_mirror_class = widget_module_class(
    "widget-display-mirror", sizeof(DisplayMirror), LV_PCT(100), LV_PCT(100), {nullptr, display_mirror_destructor});

// The front refreshes every 16 ms; every second refresh is enough for a mirror, and always the
// same parity, so that a frame drawn once is shown within two refreshes.
void refresh_ready(lv_event_t* e) {
    auto* m = static_cast<DisplayMirror*>(lv_event_get_user_data(e));
    // The old count is tested, so refreshes 0, 2, 4 and so on redraw. Wrapping at 2^32 keeps the
    // parity, as that is an even number.
    if(m->refresh_count++ % 2 == 0) lv_obj_invalidate(m->mirror_image);
}

void display_mirror_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* m = reinterpret_cast<DisplayMirror*>(obj);
    // The front display outlives this widget and would go on calling with a freed pointer.
    // Matching the user data as well leaves other mirrors' callbacks in place.
    lv_display_remove_event_cb_with_user_data(m->display, refresh_ready, m);
    // Balances the open in display_mirror_alloc.
    zelk_record_close(RECORD_GUI);
}

DisplayMirror* checked(DisplayMirror* display_mirror) {
    zelk_check(display_mirror);
    return display_mirror;
}

}  // namespace

DisplayMirror* display_mirror_alloc(Widget* parent) {
    auto* m = reinterpret_cast<DisplayMirror*>(widget_create_object(&display_mirror_class, parent));
    auto* gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    Widget* front_root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront);
    m->display = lv_obj_get_display(&front_root->base);

    // The front frame buffer itself, read live at every draw.
    lv_image_dsc_t& dsc = m->mirror_image_dsc;
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_RGB888;
    dsc.header.w = kFrontWidth;
    dsc.header.h = kFrontHeight;
    dsc.header.stride = kFrontStride;
    dsc.data_size = kFrontStride * kFrontHeight;
    dsc.data = gui_display_get_frame_buffer(gui, GuiDisplayIdFront);

    m->mirror_image = lv_image_create(&m->base.base);
    lv_image_set_src(m->mirror_image, &dsc);
    // Stretched to double size without antialiasing, each front pixel becomes a sharp 2 x 2 block.
    lv_obj_set_size(m->mirror_image, 2 * kFrontWidth, 2 * kFrontHeight);
    lv_obj_center(m->mirror_image);
    lv_image_set_inner_align(m->mirror_image, LV_IMAGE_ALIGN_STRETCH);
    lv_image_set_antialias(m->mirror_image, false);

    // Registered last, since refresh_ready uses mirror_image.
    lv_display_add_event_cb(m->display, refresh_ready, LV_EVENT_REFR_READY, m);
    return m;
}

void display_mirror_free(DisplayMirror* display_mirror) { widget_delete_object(&checked(display_mirror)->base.base); }

Widget* display_mirror_get_base(DisplayMirror* display_mirror) { return &checked(display_mirror)->base; }
