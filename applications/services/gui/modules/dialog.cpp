/*
 * Builds a dialog from a text container and an option container, with the two options held in an
 * LVGL group that tracks the focus. The constructor creates all parts up front, and the setters
 * only change their texts, colours or visibility. Key events enter through the widget's input
 * callback, move the group's focus or end in the caller's callback with the focused option's
 * index. Focus changes come back as LVGL events, which carry the focused state to the option's
 * label and arrow.
 */
#include "dialog.h"

#include <zelk/core/check.h>

#include "list_rows_i.h"

using namespace widget_rows;

struct Dialog {
    // Stays first, so that the object, the widget and the dialog share one address for the casts.
    Widget widget;
    lv_obj_t* text_cont;
    lv_obj_t* text_main;
    lv_obj_t* text_sub;
    lv_obj_t* options_cont;
    // Holds the options in index order; owned by the dialog and not part of the object tree.
    lv_group_t* options_group;
    DialogCallback callback;
    void* context;
};

namespace {

constexpr uint8_t kOptionCount = 2;

// An LVGL object extended with its parts. `obj` must stay first, as the group hands back plain
// objects that are cast to this type.
struct DialogOption {
    lv_obj_t obj;
    lv_obj_t* label;
    lv_obj_t* arrow;
    uint8_t index;
};

void dialog_constructor(const lv_obj_class_t*, lv_obj_t* obj);
void dialog_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // Deleting the object tree does not delete a group, so it is done here. The options are
    // already gone, since children are deleted before their parent's destructor runs.
    lv_group_delete(reinterpret_cast<Dialog*>(obj)->options_group);
}

constexpr lv_obj_class_t dialog_class = class_record(&widget_lvgl_class, "widget-dialog", sizeof(Dialog), LV_PCT(100),
                                                     LV_PCT(100), dialog_constructor, dialog_destructor);
constexpr lv_obj_class_t dialog_text_class = class_record(&lv_label_class, "dialog-text");
constexpr lv_obj_class_t dialog_text_sub_class = class_record(&lv_label_class, "dialog-text-sub");
constexpr lv_obj_class_t dialog_option_class =
    class_record(&lv_obj_class, "dialog-option", sizeof(DialogOption), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
constexpr lv_obj_class_t dialog_cursor_class = class_record(&lv_label_class, "dialog-cursor");

// Relies on the constructor adding the options to the group in index order. Callers keep `index`
// below kOptionCount, because past the end there is no object to return.
DialogOption* option_at(const Dialog* dialog, uint8_t index) {
    return reinterpret_cast<DialogOption*>(lv_group_get_obj_by_index(dialog->options_group, index));
}

// The lambda captures nothing, so the dialog reaches it through the context argument.
bool dialog_input(Widget* widget, const InputEvent* event) {
    Dialog* dialog = reinterpret_cast<Dialog*>(widget);
    return choice_keys(
        dialog->options_group, event,
        [](lv_obj_t* focused, void* context) {
            Dialog* dialog = static_cast<Dialog*>(context);
            // Comes before the focus check: with no callback set, a choice is ignored whatever the
            // focus is.
            if(!dialog->callback) return;
            zelk_check(focused);
            dialog->callback(reinterpret_cast<DialogOption*>(focused)->index, dialog->context);
        },
        dialog);
}

// The group focuses the option object alone, and LVGL children do not inherit a parent's state.
// Without this the label and arrow would never use their focused colours.
void option_focus_event(lv_event_t* e) {
    const lv_event_code_t code = lv_event_get_code(e);
    // The callback is registered for all events, so everything but focus changes is filtered out
    // here.
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    DialogOption* option = reinterpret_cast<DialogOption*>(lv_event_get_current_target_obj(e));
    state_follow(&option->obj, LV_STATE_FOCUSED, {option->label, option->arrow});
}

void option_add(Dialog* dialog, uint8_t index) {
    lv_obj_t* obj = part_create(&dialog_option_class, dialog->options_cont);
    DialogOption* option = reinterpret_cast<DialogOption*>(obj);
    option->index = index;
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // Created before the label, because the row places children in creation order and the arrow
    // belongs in front.
    option->arrow = label_create(obj, &dialog_cursor_class, "▶");
    option->label = label_create(obj, nullptr, "");
    lv_obj_set_width(option->label, LV_SIZE_CONTENT);
    lv_label_set_long_mode(option->label, LV_LABEL_LONG_MODE_SCROLL_CIRCULAR);
    // Attached before the object joins the group: LVGL focuses the first object added to an empty
    // group, and that event must already reach the label and arrow. This is also how option 0
    // starts focused.
    lv_obj_add_event_cb(obj, option_focus_event, LV_EVENT_ALL, nullptr);
    lv_group_add_obj(dialog->options_group, obj);
}

// The theme gives the dialog its flow: a column (back) stacks the texts over the options; a row
// (front) puts the texts, centred in a column, beside the options.
void dialog_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Dialog* dialog = reinterpret_cast<Dialog*>(obj);
    dialog->widget.input_feed_callback = dialog_input;
    // LVGL applies the theme before it runs the constructor, so the flow can be read here. It is
    // read once: a flow changed later does not rearrange the parts.
    const bool column = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN;

    dialog->text_cont = lv_obj_create(obj);
    lv_obj_set_layout(dialog->text_cont, LV_LAYOUT_FLEX);
    if(column) {
        lv_obj_set_flex_flow(dialog->text_cont, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(dialog->text_cont, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        lv_obj_set_size(dialog->text_cont, LV_PCT(100), LV_SIZE_CONTENT);
    } else {
        lv_obj_set_flex_flow(dialog->text_cont, LV_FLEX_FLOW_COLUMN);
        lv_obj_set_flex_align(dialog->text_cont, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        // The texts take the room the options leave: at the full width of the dialog they would
        // push the options out of sight.
        lv_obj_set_size(dialog->text_cont, LV_SIZE_CONTENT, LV_PCT(100));
        lv_obj_set_flex_grow(dialog->text_cont, 1);
    }
    dialog->text_main = label_create(dialog->text_cont, &dialog_text_class, "");
    lv_label_set_long_mode(dialog->text_main, LV_LABEL_LONG_MODE_WRAP);
    dialog->text_sub = label_create(dialog->text_cont, &dialog_text_sub_class, "");
    lv_label_set_long_mode(dialog->text_sub, LV_LABEL_LONG_MODE_DOTS);
    // Dots appear only when the text is taller than its label, and a label sized by its content
    // would just grow. Capping it at one line of its font forces the cut. The height is taken from
    // the font in force now.
    lv_obj_set_style_max_height(dialog->text_sub,
                                lv_font_get_line_height(lv_obj_get_style_text_font(dialog->text_sub, LV_PART_MAIN)),
                                LV_PART_MAIN);
    // Hidden objects take no room in a flex layout, so the main text has the container to itself
    // until a second line is set.
    lv_obj_add_flag(dialog->text_sub, LV_OBJ_FLAG_HIDDEN);

    dialog->options_cont = lv_obj_create(obj);
    if(column) {
        lv_obj_set_size(dialog->options_cont, LV_PCT(100), LV_SIZE_CONTENT);
    } else {
        lv_obj_set_size(dialog->options_cont, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    }
    lv_obj_set_layout(dialog->options_cont, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(dialog->options_cont, LV_FLEX_FLOW_COLUMN);
    // Must exist before the loop, as option_add puts each option into this group and into
    // options_cont.
    dialog->options_group = group_create();
    for(uint8_t i = 0; i < kOptionCount; i++) option_add(dialog, i);
}

}  // namespace

Dialog* dialog_alloc(Widget* parent) { return reinterpret_cast<Dialog*>(widget_create_object(&dialog_class, parent)); }

void dialog_free(Dialog* dialog) {
    zelk_check(dialog);
    widget_delete_object(&dialog->widget.base);
}

Widget* dialog_get_base(Dialog* dialog) {
    zelk_check(dialog);
    return &dialog->widget;
}

void dialog_set_text(Dialog* dialog, const char* text) {
    zelk_check(dialog);
    zelk_check(text);
    lv_label_set_text(dialog->text_main, text);
}

void dialog_set_text_sub(Dialog* dialog, const char* text) {
    zelk_check(dialog);
    if(text) {
        lv_label_set_text(dialog->text_sub, text);
        lv_obj_remove_flag(dialog->text_sub, LV_OBJ_FLAG_HIDDEN);
    } else {
        // Only hides the label; its old text stays in it until the next non-NULL text replaces it.
        lv_obj_add_flag(dialog->text_sub, LV_OBJ_FLAG_HIDDEN);
    }
}

void dialog_set_options(Dialog* dialog, const char* text_0, const char* text_1) {
    zelk_check(dialog);
    zelk_check(text_0);
    zelk_check(text_1);
    lv_label_set_text(option_at(dialog, 0)->label, text_0);
    lv_label_set_text(option_at(dialog, 1)->label, text_1);
}

// Sets local styles for the focused state only, so an unfocused option keeps its theme colours.
// The alpha of both colours is not used.
void dialog_set_option_colors(Dialog* dialog, Color color_0, Color color_1) {
    zelk_check(dialog);
    const Color colors[kOptionCount] = {color_0, color_1};
    for(uint8_t i = 0; i < kOptionCount; i++) {
        const DialogOption* option = option_at(dialog, i);
        const lv_color_t c = lv_color_make(colors[i].r, colors[i].g, colors[i].b);
        lv_obj_set_style_text_color(option->label, c, LV_PART_MAIN | LV_STATE_FOCUSED);
        lv_obj_set_style_text_color(option->arrow, c, LV_PART_MAIN | LV_STATE_FOCUSED);
    }
}

// Moves the focus as a key would, so option_focus_event updates both options' looks; the dialog's
// callback is not called.
void dialog_select_option(Dialog* dialog, uint8_t index) {
    zelk_check(dialog);
    zelk_check(index < kOptionCount);
    lv_group_focus_obj(&option_at(dialog, index)->obj);
}

// Replaces callback and context together. A NULL callback turns reporting off, and the context is
// only handed back, so its lifetime is the caller's concern.
void dialog_set_calback(Dialog* dialog, DialogCallback callback, void* context) {
    zelk_check(dialog);
    dialog->callback = callback;
    dialog->context = context;
}
