/*
 * Implements a numeric slider as an LVGL widget whose bar, arrows, figure and level image all
 * follow from one stored value. The setters and the key handler change fields and then call
 * redraw, which brings every visible part in line, so no part is updated on its own. The
 * constructor picks one of two layouts from the display height, and images added later make the
 * same choice. Only key presses reach the callback; changes made through the setters stay silent.
 */
#include "slider_view.h"

#include <widget_class.h>

#include <zelk/core/check.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Pairs a threshold with its image. The image is a child of the view and is deleted with it by
// LVGL, so the pointer does not own it.
typedef struct {
    int32_t level;
    lv_obj_t* image;
} LevelImage;

}  // namespace

struct SliderView {
    // Must stay the first member: the code casts between lv_obj_t, Widget and SliderView pointers
    // to the same address.
    Widget base;
    lv_obj_t* bar;
    lv_obj_t* left_arrow_label;
    lv_obj_t* value_label;
    lv_obj_t* right_arrow_label;
    // The level image now visible, or null when no level is at or below the value.
    lv_obj_t* active_image;
    // Held by pointer because LVGL allocates the object as raw memory and runs no C++ constructors
    // on its members.
    std::vector<LevelImage>* level_images;
    char* suffix;
    int32_t min_value;
    int32_t max_value;
    int32_t step;
    int32_t value;
    SliderViewCallback callback;
    void* context;
};

namespace {

const lv_obj_class_t bar_class = widget_part_class(&lv_bar_class, "slider-view-bar", LV_PCT(100), LV_PCT(100));
const lv_obj_class_t arrow_class = widget_part_class(&lv_label_class, "slider-view-arrow-label");
const lv_obj_class_t text_container_class = widget_part_class(&lv_obj_class, "slider-view-text-container");
const lv_obj_class_t image_class = widget_part_class(&lv_image_class, "slider-view-image");

constexpr int32_t kBackBarWidth = 100;
constexpr int32_t kBackBarHeight = 6;
constexpr uint32_t kDimmedArrow = 0x444444;
constexpr uint32_t kBackBarFill = 0xFFFFFF;
constexpr uint32_t kBackBarTrack = 0x333333;

// LVGL creates objects of a custom class in two steps: the first allocates, the second runs the
// class constructors. Both are needed before the object is used.
lv_obj_t* part(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t* text(const lv_obj_class_t* cls, lv_obj_t* parent, const char* content) {
    lv_obj_t* label = part(cls, parent);
    lv_label_set_text(label, content);
    return label;
}

// Tells the displays apart by height: 16 pixels or fewer is the front. An object without a display
// gets the back layout.
bool on_front(lv_obj_t* obj) {
    lv_display_t* display = lv_obj_get_display(obj);
    return display && lv_display_get_vertical_resolution(display) <= 16;
}

// Safe to repeat at any time, since it works from the fields alone. It needs the bar, the labels
// and the level_images vector to exist, so the constructor calls it last.
void redraw(SliderView* view) {
    lv_bar_set_range(view->bar, view->min_value, view->max_value);
    lv_bar_set_value(view->bar, view->value, LV_ANIM_OFF);
    if(view->suffix) {
        // The suffix is an argument and not part of the format, so a "%" in it prints as it is: 35
        // with "%" gives "35%".
        lv_label_set_text_fmt(view->value_label, "%ld%s", long(view->value), view->suffix);
    } else {
        lv_label_set_text_fmt(view->value_label, "%ld", long(view->value));
    }
    // When the minimum equals the maximum, both arrows are dimmed.
    if(view->value <= view->min_value) {
        lv_obj_add_state(view->left_arrow_label, LV_STATE_DISABLED);
    } else {
        lv_obj_remove_state(view->left_arrow_label, LV_STATE_DISABLED);
    }
    if(view->value >= view->max_value) {
        lv_obj_add_state(view->right_arrow_label, LV_STATE_DISABLED);
    } else {
        lv_obj_remove_state(view->right_arrow_label, LV_STATE_DISABLED);
    }
    lv_obj_t* shown = nullptr;
    // Searches in the order of adding and stops at the first match, so images must be added from
    // the highest level down. With 67, 34, 0 a value of 50 shows the image for 34; with 0 added
    // first, that one would show for every value from 0 up.
    for(const LevelImage& level_image : *view->level_images) {
        if(level_image.level <= view->value) {
            shown = level_image.image;
            break;
        }
    }
    // Touches the flags only when the image changes, so at most one level image is visible at a
    // time.
    if(view->active_image != shown) {
        if(view->active_image) lv_obj_add_flag(view->active_image, LV_OBJ_FLAG_HIDDEN);
        if(shown) lv_obj_remove_flag(shown, LV_OBJ_FLAG_HIDDEN);
        view->active_image = shown;
    }
}

int32_t clamp(const SliderView* view, int32_t value) {
    return value < view->min_value ? view->min_value : value > view->max_value ? view->max_value : value;
}

// Returns true only when a short press moved the value. At the end of the range the key is left
// unconsumed, and the callback is not called.
bool input_feed(Widget* widget, const InputEvent* event) {
    auto* view = reinterpret_cast<SliderView*>(widget);
    if(event->type != InputTypeShort) return false;
    int32_t next;
    if(event->key == InputKeyUp) {
        if(view->value >= view->max_value) return false;
        // The last step may be shorter than the rest: with range 0 to 100 and step 30, Up from 90
        // gives 100, and Down from there gives 70, not 90.
        next = clamp(view, view->value + view->step);
    } else if(event->key == InputKeyDown) {
        if(view->value <= view->min_value) return false;
        next = clamp(view, view->value - view->step);
    } else {
        return false;
    }
    view->value = next;
    redraw(view);
    // Called after the redraw, so the display already shows the value being reported.
    if(view->callback) view->callback(view->value, view->context);
    return true;
}

void dimmed_when_disabled(lv_obj_t* arrow) {
    // The colour is tied to the disabled state, so redraw dims or restores an arrow just by
    // switching that state.
    lv_obj_set_style_text_color(arrow, lv_color_hex(kDimmedArrow), LV_PART_MAIN | LV_STATE_DISABLED);
}

// Fields not set here, such as value, suffix, active_image and callback, rely on LVGL zeroing the
// object's memory.
void constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* view = reinterpret_cast<SliderView*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    view->level_images = new std::vector<LevelImage>();
    view->min_value = 0;
    view->max_value = 100;
    view->step = 1;

    // Created before the texts because LVGL draws later siblings on top; on the front display the
    // bar fills the whole view behind the figure.
    view->bar = part(&bar_class, obj);
    lv_obj_set_style_bg_opa(view->bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_t* texts = part(&text_container_class, obj);
    lv_obj_set_size(texts, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_bg_opa(texts, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_pad_all(texts, 0, LV_PART_MAIN);
    lv_obj_set_style_pad_column(texts, 3, LV_PART_MAIN);
    lv_obj_set_style_text_color(texts, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_layout(texts, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(texts, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(texts, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    view->left_arrow_label = text(&arrow_class, texts, "<");
    view->value_label = lv_label_create(texts);
    view->right_arrow_label = text(&arrow_class, texts, ">");
    dimmed_when_disabled(view->left_arrow_label);
    dimmed_when_disabled(view->right_arrow_label);

    if(on_front(obj)) {
        // The bar is the view's background; figure in the middle, image at the left.
        lv_obj_center(texts);
    } else {
        lv_obj_set_size(view->bar, kBackBarWidth, kBackBarHeight);
        lv_obj_set_style_radius(view->bar, 2, LV_PART_MAIN);
        lv_obj_set_style_radius(view->bar, 2, LV_PART_INDICATOR);
        lv_obj_set_style_bg_opa(view->bar, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_bg_color(view->bar, lv_color_hex(kBackBarTrack), LV_PART_MAIN);
        lv_obj_set_style_bg_color(view->bar, lv_color_hex(kBackBarFill), LV_PART_INDICATOR);
        // The back layout is stacked by offsets from the centre: level image at -16, figure at 2,
        // bar at 14. Changing one means checking the other two.
        lv_obj_align(view->bar, LV_ALIGN_CENTER, 0, 14);
        lv_obj_align(texts, LV_ALIGN_CENTER, 0, 2);
    }
    widget_set_input_feed_callback(&view->base, input_feed);
    redraw(view);
}

// Frees only the heap data LVGL does not know about; the bar, labels and images are child objects
// that go with the view.
void destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* view = reinterpret_cast<SliderView*>(obj);
    delete view->level_images;
    // Matches the strdup in slider_view_set_suffix, hence free and not delete.
    free(view->suffix);
}

const lv_obj_class_t slider_view_class =
    widget_module_class("widget-slider-view", sizeof(SliderView), LV_PCT(100), LV_PCT(100), {constructor, destructor});

SliderView* checked(SliderView* view) {
    zelk_check(view);
    return view;
}

}  // namespace

SliderView* slider_view_alloc(Widget* parent) {
    return reinterpret_cast<SliderView*>(widget_create_object(&slider_view_class, parent));
}

void slider_view_free(SliderView* view) { widget_delete_object(&checked(view)->base.base); }

Widget* slider_view_get_base(SliderView* view) { return &checked(view)->base; }

void slider_view_set_range(SliderView* view, int32_t min, int32_t max) {
    SliderView* v = checked(view);
    zelk_check(max >= min);
    v->min_value = min;
    v->max_value = max;
    // Narrowing the range can move the value, for example 80 becomes 50 under 0 to 50, without a
    // callback; read it back if it matters.
    v->value = clamp(v, v->value);
    redraw(v);
}

void slider_view_set_step(SliderView* view, int32_t step) {
    SliderView* v = checked(view);
    zelk_check(step > 0);
    // The current value is not aligned to the new step; later presses count from wherever it
    // stands.
    v->step = step;
    redraw(v);
}

void slider_view_set_value(SliderView* view, int32_t value) {
    SliderView* v = checked(view);
    v->value = clamp(v, value);
    redraw(v);
}

int32_t slider_view_get_value(const SliderView* view) {
    zelk_check(view);
    return view->value;
}

void slider_view_set_suffix(SliderView* view, const char* suffix) {
    SliderView* v = checked(view);
    free(v->suffix);
    v->suffix = suffix ? strdup(suffix) : nullptr;
    redraw(v);
}

void slider_view_set_bar_gradient(SliderView* view, Color start, Color end) {
    SliderView* v = checked(view);
    // Replaces the plain fill colour the constructor gave the back display's bar; the track behind
    // it is unchanged.
    lv_obj_set_style_bg_color(v->bar, lv_color_make(start.r, start.g, start.b), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(v->bar, lv_color_make(end.r, end.g, end.b), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(v->bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    redraw(v);
}

void slider_view_add_level_image(SliderView* view, int32_t level, const char* file_path) {
    SliderView* v = checked(view);
    zelk_check(file_path);
    lv_obj_t* image = part(&image_class, &v->base.base);
    lv_image_set_src(image, file_path);
    // Starts hidden; the redraw below reveals it if it is the first match for the current value.
    lv_obj_add_flag(image, LV_OBJ_FLAG_HIDDEN);
    if(on_front(&v->base.base)) {
        lv_obj_align(image, LV_ALIGN_LEFT_MID, 2, 0);
    } else {
        lv_obj_align(image, LV_ALIGN_CENTER, 0, -16);
    }
    v->level_images->push_back(LevelImage{level, image});
    redraw(v);
}

void slider_view_set_callback(SliderView* view, SliderViewCallback callback, void* context) {
    SliderView* v = checked(view);
    v->callback = callback;
    v->context = context;
    redraw(v);
}
