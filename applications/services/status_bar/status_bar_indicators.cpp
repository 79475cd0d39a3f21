/*
 * Builds the five indicators as LVGL widget classes and switches their parts on and off. An alloc
 * call goes through create, which has an object of the class made and its constructor run; the
 * constructor adds the child images and leaves pointers to them in the indicator. The setters
 * change those children or the hidden flag of the whole widget, so no widget is created or deleted
 * after construction.
 */
#include "status_bar_indicators.h"

#include <widget_class.h>

#include <zelk/core/check.h>

// The Widget must stay the first member here and in the other indicators: one address serves as
// lv_obj_t, Widget and indicator through reinterpret_cast.
struct BleStatusIndicator {
    Widget base;
    lv_obj_t* image;
};

struct WifiStatusIndicator {
    Widget base;
    lv_obj_t* image;
    // The state last shown, kept so that a repeated one is skipped without reloading the image.
    uint8_t state;
};

struct AudioStatusIndicator {
    Widget base;
    lv_obj_t* sound_on_image;
    lv_obj_t* sound_off_image;
};

struct UsbStatusIndicator {
    Widget base;
    lv_obj_t* image;
};

struct BatteryStatusIndicator {
    Widget base;
    lv_obj_t* charge_level_bar;
    lv_obj_t* charge_level_label;
    // A child of the bar, so it disappears with the fill in the error state whatever its own flag
    // says.
    lv_obj_t* is_charging_state_image;
    lv_obj_t* is_error_state_image;
};

namespace {

// Indexed by the indicator state, so the order must stay 1 disconnected, 2 connecting, 3
// connected. Entry 0 only keeps the index aligned; state 0 hides the widget without loading an
// image.
constexpr const char* kWifiImages[] = {"", STATUS_BAR_IMAGES "wifi_disconnected_8x8.bin",
                                       STATUS_BAR_IMAGES "wifi_connecting_8x8.bin", STATUS_BAR_IMAGES "wifi_8x8.bin"};

lv_obj_t* centred_image(lv_obj_t* parent, const char* path) {
    lv_obj_t* image = lv_image_create(parent);
    if(path && *path) lv_image_set_src(image, path);
    lv_obj_center(image);
    return image;
}

// The flag also takes an object out of its parent's flex layout, so in a flex column the icons
// below close the gap.
void set_hidden(lv_obj_t* obj, bool hidden) {
    if(hidden) {
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    }
}

void indicator_base(lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

void ble_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    reinterpret_cast<BleStatusIndicator*>(obj)->image = centred_image(obj, STATUS_BAR_IMAGES "ble_6x8.bin");
}

void wifi_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    auto* indicator = reinterpret_cast<WifiStatusIndicator*>(obj);
    indicator->image = centred_image(obj, nullptr);
    // Matches the hidden flag set next, so a first call with state 0 may return early and still be
    // right.
    indicator->state = 0;
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

void audio_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    auto* indicator = reinterpret_cast<AudioStatusIndicator*>(obj);
    indicator->sound_on_image = centred_image(obj, STATUS_BAR_IMAGES "sound_on_8x8.bin");
    indicator->sound_off_image = centred_image(obj, STATUS_BAR_IMAGES "sound_off_8x8.bin");
    lv_obj_add_flag(indicator->sound_off_image, LV_OBJ_FLAG_HIDDEN);
}

// Leaves the widget visible; status_bar_alloc sets the real USB state before it lets go of the GUI
// lock.
void usb_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    reinterpret_cast<UsbStatusIndicator*>(obj)->image = centred_image(obj, STATUS_BAR_IMAGES "usb_8x12.bin");
}

void battery_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    auto* indicator = reinterpret_cast<BatteryStatusIndicator*>(obj);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    lv_obj_t* outline = lv_image_create(obj);
    lv_image_set_src(outline, STATUS_BAR_IMAGES "battery_8x18.bin");
    // The fill lies inside the outline's walls, as large as the outline.
    lv_obj_t* bar = lv_bar_create(outline);
    lv_obj_set_size(bar, LV_PCT(100), LV_PCT(100));
    lv_bar_set_range(bar, 0, 100);
    lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
    // The padding keeps the fill off the outline's walls: if the image is 8 by 18 pixels, as its
    // file is named, 8 - 2 - 2 = 4 across and 18 - 3 - 2 = 13 in height are left.
    lv_obj_set_style_pad_top(bar, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_left(bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_right(bar, 2, LV_PART_MAIN);
    indicator->charge_level_bar = bar;
    indicator->is_charging_state_image = centred_image(bar, STATUS_BAR_IMAGES "battery_charging_4x7.bin");
    lv_obj_add_flag(indicator->is_charging_state_image, LV_OBJ_FLAG_HIDDEN);
    indicator->is_error_state_image = centred_image(outline, STATUS_BAR_IMAGES "battery_error_2x9.bin");
    lv_obj_add_flag(indicator->is_error_state_image, LV_OBJ_FLAG_HIDDEN);

    lv_obj_t* label = lv_label_create(obj);
    lv_label_set_text(label, "");
    lv_obj_set_style_margin_top(label, 1, LV_PART_MAIN);
    // The narrow numerals: "100" in the theme's small font is wider than the 12-pixel column.
    lv_obj_set_style_text_font(label, &lv_font_ark_numerals_small_10, LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_white(), LV_PART_MAIN);
    indicator->charge_level_label = label;
}

constexpr lv_obj_class_t indicator_class(const char* name, uint32_t size,
                                         void (*constructor)(const lv_obj_class_t*, lv_obj_t*)) {
    // The size must be that of the struct the constructor casts to, or its fields would lie
    // outside the object LVGL allocates.
    return widget_module_class(name, size, LV_PCT(100), LV_SIZE_CONTENT, {constructor});
}

const lv_obj_class_t ble_class =
    indicator_class("widget-ble-state-indicator", sizeof(BleStatusIndicator), ble_constructor);
const lv_obj_class_t wifi_class =
    indicator_class("widget-wifi-state-indicator", sizeof(WifiStatusIndicator), wifi_constructor);
const lv_obj_class_t audio_class =
    indicator_class("widget-audio-state-indicator", sizeof(AudioStatusIndicator), audio_constructor);
const lv_obj_class_t usb_class =
    indicator_class("widget-usb-state-indicator", sizeof(UsbStatusIndicator), usb_constructor);
const lv_obj_class_t battery_class =
    indicator_class("widget-battery-state-indicator", sizeof(BatteryStatusIndicator), battery_constructor);

template <typename T>
T* create(const lv_obj_class_t* cls, Widget* parent) {
    zelk_check(parent);
    return reinterpret_cast<T*>(widget_create_object(cls, parent));
}

template <typename T>
T* checked(T* indicator) {
    zelk_check(indicator);
    return indicator;
}

}  // namespace

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent) {
    return create<BleStatusIndicator>(&ble_class, parent);
}

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent) {
    return create<WifiStatusIndicator>(&wifi_class, parent);
}

// Loads the new image before the widget is shown. Going from 3 to 0 hides the widget and leaves
// the old image in place; 0 to 2 then loads the connecting image and shows it again.
void wifi_status_indicator_set_state(WifiStatusIndicator* indicator, uint8_t state) {
    WifiStatusIndicator* i = checked(indicator);
    zelk_check(state <= 3);
    if(state == i->state) return;
    if(state != 0) lv_image_set_src(i->image, kWifiImages[state]);
    set_hidden(&i->base.base, state == 0);
    i->state = state;
}

AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent) {
    return create<AudioStatusIndicator>(&audio_class, parent);
}

void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume) {
    AudioStatusIndicator* i = checked(indicator);
    set_hidden(i->sound_on_image, !(volume > 0.0f));
    set_hidden(i->sound_off_image, volume > 0.0f);
}

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent) {
    return create<UsbStatusIndicator>(&usb_class, parent);
}

void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected) {
    set_hidden(&checked(indicator)->base.base, !connected);
}

BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent) {
    return create<BatteryStatusIndicator>(&battery_class, parent);
}

Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator) { return &checked(indicator)->base; }

// Sets bar and figures together so that they cannot disagree: 57 fills 57 % of the bar without
// animation and reads 57.
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t charge) {
    BatteryStatusIndicator* i = checked(indicator);
    zelk_check(charge <= 100);
    lv_bar_set_value(i->charge_level_bar, charge, LV_ANIM_OFF);
    lv_label_set_text_fmt(i->charge_level_label, "%u", unsigned(charge));
}

void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging) {
    set_hidden(checked(indicator)->is_charging_state_image, !charging);
}

// Swaps the fill for the error mark and leaves the figures visible. Charge and charging flag are
// untouched, so leaving the error state brings back what was last set, even if it was set
// meanwhile.
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error) {
    BatteryStatusIndicator* i = checked(indicator);
    set_hidden(i->charge_level_bar, error);
    set_hidden(i->is_error_state_image, !error);
}
