// A start hook for the acceptance tests' desktop probe firmware (never part
// of the device's firmware): four coloured bars on the front display's Main
// layer, below every application, so that the desktop's transition overlay
// (the fading cover and the mask multiplied over what lies below) shows in
// the pictures read back from the front panel. The device's applications
// are still placeholders that draw nothing.
#include <gui.h>

#include <zelk/core/record.h>

#include <array>

void desktop_probe_start() {
    auto* gui = static_cast<Gui*>(zelk_record_open(RECORD_GUI));
    gui_lock(gui);
    auto* root =
        reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    const std::array<uint32_t, 4> colours = {0xff4020, 0x30e040, 0x2060ff, 0xffffff};
    for(size_t i = 0; i < colours.size(); ++i) {
        lv_obj_t* bar = lv_obj_create(root);
        lv_obj_set_pos(bar, int32_t(i * 18), 0);
        lv_obj_set_size(bar, 18, 16);
        lv_obj_set_style_bg_color(bar, lv_color_hex(colours[i]), 0);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
        lv_obj_set_style_border_width(bar, 0, 0);
        lv_obj_set_style_radius(bar, 0, 0);
    }
    gui_unlock(gui);
    zelk_record_close(RECORD_GUI);
}
