// A start hook for the acceptance tests' screen probe firmware (never part
// of the device's firmware): a still scene on both displays that the screen
// route and the stream must carry exactly, and one change on request.
//
// Front: a 36 x 12 picture in which neighbouring pixels differ (literal
// packets), a red and a green-over-blue field (runs, and the byte order of
// the colours), four black rows (runs longer than one packet) and, at the
// far right, a 4 x 4 square that Ok presses turn white and black in turn.
// Back: a 64 x 40 grey picture whose neighbouring pixels differ in their
// upper four bits (the order of the two pixels in a packed byte), a
// white field and a label (the grey levels of its smoothed edges).
//
// Front colour levels stay at 0 or from 7 up: the front panel model reads
// its picture back from the matrix words, which show levels 1 to 6 darker.
#include <gui.h>
#include <input.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdint>

namespace {

constexpr const char* kTag = "ScreenProbe";

constexpr int32_t kFrontPictureWidth = 36, kFrontPictureHeight = 12;
constexpr int32_t kBackPictureWidth = 64, kBackPictureHeight = 40;

uint8_t s_front_picture[kFrontPictureWidth * kFrontPictureHeight * 3];
uint8_t s_back_picture[kBackPictureWidth * kBackPictureHeight];
lv_obj_t* s_square = nullptr;
bool s_square_lit = false;

uint8_t level(int32_t v) { return (uint8_t)(7 + v % 249); }

lv_obj_t* field(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
    lv_obj_t* obj = lv_obj_create(parent);
    lv_obj_set_pos(obj, x, y);
    lv_obj_set_size(obj, w, h);
    lv_obj_set_style_bg_color(obj, lv_color_hex(colour), 0);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
    lv_obj_set_style_border_width(obj, 0, 0);
    lv_obj_set_style_radius(obj, 0, 0);
    return obj;
}

// GUI thread, lock held.
bool on_key(const InputEvent* event, void*) {
    if(event->key != InputKeyOk || event->type != InputTypePress) return false;
    s_square_lit = !s_square_lit;
    lv_obj_set_style_bg_color(s_square, lv_color_hex(s_square_lit ? 0xffffff : 0x000000), 0);
    ZELK_LOG_I(kTag, "Square %s", s_square_lit ? "white" : "black");
    return true;
}

void build_front(lv_obj_t* root) {
    for(int32_t y = 0; y < kFrontPictureHeight; ++y) {
        for(int32_t x = 0; x < kFrontPictureWidth; ++x) {
            uint8_t* p = &s_front_picture[(y * kFrontPictureWidth + x) * 3];
            p[0] = level(x * y * 5 + 3 * y);  // blue
            p[1] = level(x * 13 + y * 29);    // green
            p[2] = level(x * 37 + y * 11);    // red
        }
    }
    lv_obj_t* picture = lv_canvas_create(root);
    lv_canvas_set_buffer(picture, s_front_picture, kFrontPictureWidth, kFrontPictureHeight, LV_COLOR_FORMAT_RGB888);
    lv_obj_set_pos(picture, 0, 0);
    field(root, 36, 0, 16, 12, 0xff0000);
    field(root, 52, 0, 16, 6, 0x00ff00);
    field(root, 52, 6, 16, 6, 0x0000ff);
    s_square = field(root, 68, 0, 4, 4, 0x000000);
}

void build_back(lv_obj_t* root) {
    for(int32_t y = 0; y < kBackPictureHeight; ++y) {
        for(int32_t x = 0; x < kBackPictureWidth; ++x) {
            s_back_picture[y * kBackPictureWidth + x] = (uint8_t)(x * 16 + y * 48 + (x >> 4));
        }
    }
    lv_obj_t* picture = lv_canvas_create(root);
    lv_canvas_set_buffer(picture, s_back_picture, kBackPictureWidth, kBackPictureHeight, LV_COLOR_FORMAT_L8);
    lv_obj_set_pos(picture, 0, 0);
    field(root, 70, 0, 40, 20, 0xffffff);
    lv_obj_t* label = lv_label_create(root);
    lv_label_set_text(label, "Kivo 42");
    lv_obj_set_style_text_color(label, lv_color_hex(0xffffff), 0);
    lv_obj_set_style_text_font(label, gui_font_to_lvgl(GuiFontArkRegular20), 0);
    lv_obj_set_pos(label, 70, 44);
}

}  // namespace

void screen_probe_start() {
    auto* gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    gui_lock(gui);
    GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
    build_front(reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(main, GuiDisplayIdFront)));
    build_back(reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(main, GuiDisplayIdBack)));
    gui_layer_add_input_callback(main, on_key, nullptr);
    gui_unlock(gui);
    zelk_record_close(RECORD_GUI);
    ZELK_LOG_I(kTag, "Ready");
}
