/*
 * Shows a header image, a header text and a trail of locations in one flex row. The constructor
 * creates the three parts hidden, and the setters reveal them once they have content. Locations
 * form a stack of borrowed string pointers; push, pop and reset change its count and then rebuild
 * the whole breadcrumb text from it. That rebuild reads the strings again, so a name must stay
 * valid for as long as it is on the stack.
 */
#include "nav_bar.h"

#include <zelk/core/check.h>

#include <cstdio>
#include <cstring>

#include "list_rows_i.h"

using namespace widget_rows;

// The widget must come first, as the object pointer is cast to NavBar*. Only the pointer array
// belongs to the bar, not the strings it points to.
struct NavBar {
    Widget widget;
    lv_obj_t* header_image;
    lv_obj_t* header_label;
    lv_obj_t* breadcrumbs_label;
    const char** locations;
    uint32_t location_count;
    uint32_t location_capacity;
};

namespace {

constexpr uint32_t kHeaderGrey = 0x777777;
// Every location but the last, then the last, which the label's colour commands draw white.
constexpr char kCrumb[] = ">  %s  ";
constexpr char kCurrentCrumb[] = ">  #FFFFFF %s #";

lv_obj_t* small_grey_label(lv_obj_t* parent) {
    lv_obj_t* label = label_create(parent, nullptr, "");
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(parent), LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_hex(kHeaderGrey), LV_PART_MAIN);
    // Hidden children take no room in the flex row, so an unset part leaves no gap.
    lv_obj_add_flag(label, LV_OBJ_FLAG_HIDDEN);
    return label;
}

void nav_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    NavBar* bar = reinterpret_cast<NavBar*>(obj);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, 3, LV_PART_MAIN);
    bar->header_image = lv_image_create(obj);
    lv_obj_add_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
    bar->header_label = small_grey_label(obj);
    lv_obj_set_style_text_align(bar->header_label, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
    bar->breadcrumbs_label = small_grey_label(obj);
    // Without recolouring, the #FFFFFF command in the last crumb would be drawn as plain text.
    lv_label_set_recolor(bar->breadcrumbs_label, true);
}

void nav_bar_destructor(const lv_obj_class_t*, lv_obj_t* obj) { lv_free(reinterpret_cast<NavBar*>(obj)->locations); }

constexpr lv_obj_class_t nav_bar_class = class_record(&widget_lvgl_class, "widget-nav-bar", sizeof(NavBar), LV_PCT(100),
                                                      LV_SIZE_CONTENT, nav_bar_constructor, nav_bar_destructor);

void breadcrumbs_rebuild(NavBar* bar) {
    if(bar->location_count == 0) {
        lv_obj_add_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
        return;
    }
    // One byte for the terminator, then each name plus the longer format's size, which exceeds
    // what either format adds. "Home" and "Wifi" reserve 1 + 20 + 20 = 41 bytes, while ">  Home  >
    // #FFFFFF Wifi #" fills 26.
    size_t size = 1;
    for(uint32_t i = 0; i < bar->location_count; i++) size += std::strlen(bar->locations[i]) + sizeof kCurrentCrumb;
    char* text = static_cast<char*>(lv_malloc(size));
    size_t at = 0;
    for(uint32_t i = 0; i < bar->location_count; i++) {
        const char* format = i + 1 < bar->location_count ? kCrumb : kCurrentCrumb;
        at += size_t(std::snprintf(text + at, size - at, format, bar->locations[i]));
    }
    lv_label_set_text(bar->breadcrumbs_label, text);
    // The label keeps its own copy of the text, so the buffer can go.
    lv_free(text);
    lv_obj_remove_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
}

}  // namespace

NavBar* nav_bar_alloc(Widget* parent) {
    return reinterpret_cast<NavBar*>(widget_create_object(&nav_bar_class, parent));
}

void nav_bar_free(NavBar* nav_bar) {
    zelk_check(nav_bar);
    widget_delete_object(&nav_bar->widget.base);
}

Widget* nav_bar_get_base(NavBar* nav_bar) {
    zelk_check(nav_bar);
    return &nav_bar->widget;
}

void nav_bar_set_header_image(NavBar* nav_bar, const char* file_path) {
    zelk_check(nav_bar);
    lv_image_set_src(nav_bar->header_image, file_path);
    lv_obj_set_flag(nav_bar->header_image, LV_OBJ_FLAG_HIDDEN, file_path == nullptr);
}

void nav_bar_set_header_text(NavBar* nav_bar, const char* text) {
    zelk_check(nav_bar);
    // LVGL takes a NULL text as a request to refresh the old one, so an empty string is set to
    // clear it.
    lv_label_set_text(nav_bar->header_label, text ? text : "");
    lv_obj_set_flag(nav_bar->header_label, LV_OBJ_FLAG_HIDDEN, text == nullptr);
}

void nav_bar_push_location(NavBar* nav_bar, const char* location_name) {
    zelk_check(nav_bar);
    zelk_check(location_name);
    if(nav_bar->location_count == nav_bar->location_capacity) {
        // Capacity runs 4, 8, 16 and so on: the fifth push finds 4 of 4 slots used and doubles
        // them. Pop and reset keep the array for later pushes.
        nav_bar->location_capacity = nav_bar->location_capacity ? nav_bar->location_capacity * 2 : 4;
        nav_bar->locations =
            static_cast<const char**>(lv_realloc(nav_bar->locations, sizeof(const char*) * nav_bar->location_capacity));
    }
    nav_bar->locations[nav_bar->location_count++] = location_name;
    breadcrumbs_rebuild(nav_bar);
}

void nav_bar_pop_location(NavBar* nav_bar) {
    zelk_check(nav_bar);
    zelk_check(nav_bar->location_count > 0);
    nav_bar->location_count--;
    breadcrumbs_rebuild(nav_bar);
}

void nav_bar_reset_location(NavBar* nav_bar) {
    zelk_check(nav_bar);
    nav_bar->location_count = 0;
    breadcrumbs_rebuild(nav_bar);
}
