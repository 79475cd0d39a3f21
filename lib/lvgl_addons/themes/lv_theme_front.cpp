// The front display's theme: on the 16-row matrix one row of a list shows at a time, so rows,
// cursors, sub-labels and arrows stay transparent until focused, the lists snap the focused row
// to the centre, and every row is as tall as its list, so that no neighbour shows above or below
// the focused one.

#include "lv_themes.h"
#include "theme_i.h"

namespace {

using namespace lv_themes;

// The styles that the rules below combine. LVGL stores their addresses in the objects, so the
// record has to stay in place as long as any object uses it. A new member also has to join the
// list in init_styles.
struct FrontStyles {
    lv_style_t screen, normal, focused, disabled, transparent, scrollbar, list_row, menu_item, menu_icon, menu_sublabel,
        menu_arrow, submenu, submenu_cursor, dialog, dialog_text, var_item_editor, margin_right, title_card,
        progress_bar, progress_bar_fill, status_view_icon, status_view_header, status_view_additional_text;
};

// Runs with the fonts already in th, as normal copies one from it. All styles are initialised
// first, because the setters add to an initialised style and a later init would drop what they
// set.
void init_styles(FrontStyles& s, const lv_theme_t& th) {
    // clang-format off
    lv_style_t* all[] = {&s.screen, &s.normal, &s.focused, &s.disabled, &s.transparent, &s.scrollbar, &s.list_row, &s.menu_item,
                         &s.menu_icon, &s.menu_sublabel, &s.menu_arrow, &s.submenu, &s.submenu_cursor, &s.dialog,
                         &s.dialog_text, &s.var_item_editor, &s.margin_right, &s.title_card, &s.progress_bar,
                         &s.progress_bar_fill, &s.status_view_icon, &s.status_view_header, &s.status_view_additional_text};
    // clang-format on
    for (lv_style_t* style : all) lv_style_init(style);

    lv_style_set_bg_opa(&s.screen, LV_OPA_COVER);
    lv_style_set_bg_color(&s.screen, lv_color_black());

    lv_style_set_text_opa(&s.normal, LV_OPA_COVER);
    lv_style_set_text_color(&s.normal, lv_color_hex(0x666666));
    lv_style_set_text_font(&s.normal, th.font_normal);

    // Sets text opacity as well as colour, so on focus it also uncovers text that transparent
    // hides. It touches neither background nor images: a focused row stays black, and an icon
    // needs menu_icon to reappear.
    lv_style_set_text_opa(&s.focused, LV_OPA_COVER);
    lv_style_set_text_color(&s.focused, lv_color_white());

    lv_style_set_text_opa(&s.disabled, 127);
    lv_style_set_image_opa(&s.disabled, 127);

    // Hides images too, so it works for icons as well as text. The part keeps its size and place
    // in the row, so nothing shifts when focus reveals it.
    lv_style_set_bg_opa(&s.transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s.transparent, LV_OPA_TRANSP);
    lv_style_set_image_opa(&s.transparent, LV_OPA_TRANSP);

    lv_style_set_bg_opa(&s.scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&s.scrollbar, lv_color_white());
    // With zero width nothing is drawn, and no column of the matrix is lost to a bar.
    lv_style_set_width(&s.scrollbar, 0);

    // A row fills its list's height; its parts stay centred across it (the rows' flex rule).
    lv_style_set_height(&s.list_row, LV_PCT(100));
    lv_style_set_flex_cross_place(&s.list_row, LV_FLEX_ALIGN_CENTER);

    // Padding would eat into the 16 rows that the text needs.
    lv_style_set_pad_all(&s.menu_item, 0);
    // Used in the focused state, where it overrides the zero image opacity of transparent.
    lv_style_set_image_opa(&s.menu_icon, LV_OPA_COVER);
    // On the 72 px matrix this leaves at least 46 px for the rest of the row.
    lv_style_set_max_width(&s.menu_sublabel, 26);
    lv_style_set_pad_left(&s.menu_arrow, 1);
    // Rows as tall as a 16 px list are thus 17 px apart; the snap to the centre absorbs the extra
    // pixel when scrolling.
    lv_style_set_pad_row(&s.submenu, 1);
    lv_style_set_pad_left(&s.submenu_cursor, 2);
    lv_style_set_pad_right(&s.submenu_cursor, 1);

    // Puts the dialog's children side by side, the first and last pushed to opposite ends and all
    // of them centred vertically, since 16 rows leave no room for a stack.
    lv_style_set_layout(&s.dialog, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s.dialog, LV_FLEX_FLOW_ROW);
    lv_style_set_flex_main_place(&s.dialog, LV_FLEX_ALIGN_SPACE_BETWEEN);
    lv_style_set_flex_cross_place(&s.dialog, LV_FLEX_ALIGN_CENTER);
    lv_style_set_flex_track_place(&s.dialog, LV_FLEX_ALIGN_CENTER);

    lv_style_set_pad_top(&s.dialog_text, 0);
    lv_style_set_pad_bottom(&s.dialog_text, 0);
    // 60 % of 72 px is 43 px, which leaves 29 px for the options beside the text.
    lv_style_set_width(&s.dialog_text, LV_PCT(60));

    // A row the matrix's 72 px fill exactly ("Mode" beside "Manual") leaves its label no room
    // before the editor: the editor keeps 2 px from the label and 1 px between its arrows and
    // its value, so the value reads with its arrows and apart from the label.
    lv_style_set_pad_column(&s.var_item_editor, 1);
    lv_style_set_margin_left(&s.var_item_editor, 2);
    // A style of its own, so that the menu icon can take the 2 px gap without any other setting.
    lv_style_set_margin_right(&s.margin_right, 2);

    lv_style_set_pad_column(&s.title_card, 2);
    lv_style_set_text_font(&s.title_card, &lv_font_ark_regular_10);

    // Opaque dark grey, so the track's length can be seen behind the fill.
    lv_style_set_bg_opa(&s.progress_bar, LV_OPA_COVER);
    lv_style_set_bg_color(&s.progress_bar, lv_color_hex(0x333333));
    lv_style_set_bg_opa(&s.progress_bar_fill, LV_OPA_COVER);
    // The gradient runs from this dark green on the left to the brighter green on the right. It
    // spans the fill's own width, so the bright end marks the current progress at any length.
    lv_style_set_bg_color(&s.progress_bar_fill, lv_color_hex(0x104224));
    lv_style_set_bg_grad_color(&s.progress_bar_fill, lv_color_hex(0x16A34A));
    lv_style_set_bg_grad_dir(&s.progress_bar_fill, LV_GRAD_DIR_HOR);

    // All three parts sit on one line, centred vertically. Header and additional text both start
    // 10 px in, past the icon, so they share one place and read well only one at a time.
    lv_style_set_align(&s.status_view_icon, LV_ALIGN_LEFT_MID);
    lv_style_set_align(&s.status_view_header, LV_ALIGN_LEFT_MID);
    lv_style_set_x(&s.status_view_header, 10);
    lv_style_set_text_color(&s.status_view_header, lv_color_white());
    lv_style_set_align(&s.status_view_additional_text, LV_ALIGN_LEFT_MID);
    lv_style_set_x(&s.status_view_additional_text, 10);
    lv_style_set_text_color(&s.status_view_additional_text, lv_color_hex(0x666666));
}

using R = Rule<FrontStyles>;
// With the same selector, the style added last wins; a style for a state beats a plain one in
// either order.
void add(lv_obj_t* o, lv_style_t* s, lv_style_selector_t sel = kMain) { lv_obj_add_style(o, s, sel); }
// Snapping is a setting of the object and not a style property, so each list's rule has to call
// this.
void snap_centre(lv_obj_t* o) { lv_obj_set_scroll_snap_y(o, LV_SCROLL_SNAP_CENTER); }

// clang-format off
constexpr R kRules[] = {
    {nullptr, &lv_obj_class, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.scrollbar, kScrollbar); }},
    {nullptr, &lv_bar_class, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.focused, kIndicator); }},
    {"widget", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); }},
    {"widget-label", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.focused); }},
    {"widget-menu", nullptr, [](FrontStyles&, lv_obj_t* o) { snap_centre(o); }},
    {"menu-item", nullptr,
     [](FrontStyles& s, lv_obj_t* o) {
         add(o, &s.normal);
         add(o, &s.menu_item);
         // Gives the row its list's full height, which together with the list's snapping keeps the
         // neighbours out of view.
         add(o, &s.list_row);
         add(o, &s.focused, kFocused);
     }},
    {"menu-icon", nullptr,
     [](FrontStyles& s, lv_obj_t* o) {
         // The icon is hidden by the plain style below and shown by this one on focus. Their order
         // is free, as the focused state outranks the plain one.
         add(o, &s.menu_icon, kFocused);
         add(o, &s.transparent);
         // The gap is the same 2 px in both states, so the label does not move when the row gains
         // focus.
         add(o, &s.margin_right);
         add(o, &s.margin_right, kFocused);
     }},
    {"menu-sublabel", nullptr,
     [](FrontStyles& s, lv_obj_t* o) { add(o, &s.menu_sublabel); add(o, &s.transparent); add(o, &s.focused, kFocused); }},
    {"menu-arrow", nullptr,
     [](FrontStyles& s, lv_obj_t* o) { add(o, &s.menu_arrow); add(o, &s.transparent); add(o, &s.focused, kFocused); }},
    {"widget-submenu", nullptr,
     [](FrontStyles& s, lv_obj_t* o) {
         // Unlike the menu's rule, this one also sets normal: the submenu's rows add no font or
         // grey of their own and inherit both from the list.
         snap_centre(o);
         add(o, &s.normal);
         add(o, &s.submenu);
         add(o, &s.scrollbar, kScrollbar);
     }},
    {"submenu-item", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.list_row); add(o, &s.focused, kFocused); }},
    {"submenu-cursor", nullptr,
     [](FrontStyles& s, lv_obj_t* o) { add(o, &s.transparent); add(o, &s.focused, kFocused); add(o, &s.submenu_cursor); }},
    {"widget-var-item-list", nullptr,
     [](FrontStyles& s, lv_obj_t* o) { snap_centre(o); add(o, &s.normal); add(o, &s.scrollbar, kScrollbar); }},
    {"var-item", nullptr,
     [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.list_row); add(o, &s.focused, kFocused); }},
    {"var-item-editor", nullptr,
     [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.focused, kEdited); add(o, &s.var_item_editor); }},
    {"var-item-cursor", nullptr,
     [](FrontStyles& s, lv_obj_t* o) {
         add(o, &s.transparent);
         // LVGL ranks edited above focused, so a row that is in both states shows a grey cursor.
         // It is white with focus alone, and hidden with neither.
         add(o, &s.normal, kEdited);
         add(o, &s.focused, kFocused);
         // Holds only padding, so it collides with none of the styles above.
         add(o, &s.submenu_cursor);
     }},
    {"var-item-arrow", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal, kDisabled); }},
    {"widget-dialog", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.dialog); }},
    {"dialog-text", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.focused); add(o, &s.dialog_text); }},
    {"dialog-text-sub", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.dialog_text); }},
    {"dialog-option", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.focused, kFocused); }},
    {"dialog-cursor", nullptr,
     [](FrontStyles& s, lv_obj_t* o) { add(o, &s.transparent); add(o, &s.focused, kFocused); add(o, &s.submenu_cursor); }},
    {"widget-progress-bar", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.progress_bar); }},
    {"widget-progress-bar-fill", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.progress_bar_fill); }},
    {"widget-title-card", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.title_card); }},
    {"widget-anim-title-card", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.title_card); }},
    {"widget-status-view", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.normal); }},
    {"status-view-icon", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.status_view_icon); }},
    {"status-view-header", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.status_view_header); }},
    {"status-view-additional-text", nullptr, [](FrontStyles& s, lv_obj_t* o) { add(o, &s.status_view_additional_text); }},
};
// clang-format on

void apply(lv_theme_t* th, lv_obj_t* obj) { apply_rules(styles_of<FrontStyles>(th), kRules, obj); }

}  // namespace

// Keeps its theme in a static pointer that starts null and lasts between calls, separate from the
// back theme's. Displays given to this function share that one pointer, and the styles have to
// live on for the objects that refer to them.
lv_theme_t* lv_theme_front_alloc(lv_display_t* disp) {
    static Theme<FrontStyles>* theme = nullptr;
    return theme_once(theme, disp, apply, &lv_font_tiny_6, &lv_font_tiny5_8, &lv_font_ark_numerals_regular_10,
                      init_styles);
}
