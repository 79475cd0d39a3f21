// The back display's theme: grey text on black, a focused row drawn inverted (white background,
// black text), every row visible in its list.
#include <initializer_list>

#include "lv_themes.h"
#include "theme_i.h"

namespace {

using namespace lv_themes;

// One style for each role; the rules below combine them on objects. LVGL keeps a pointer to an
// added style, not a copy, so this record has to outlive the objects and must not move. A new
// member also has to join the list in init_styles.
struct BackStyles {
    lv_style_t screen, normal, focused, disabled, inverted, transparent, scrollbar, menu, menu_item, menu_icon,
        menu_arrow, submenu_item, var_item, submenu_cursor, var_item_editor, dialog, dialog_text_main, dialog_text_sub,
        dialog_option, dialog_cursor, title_card, title_card_label, qr_code_card, progress_bar, progress_bar_fill,
        status_view_icon, status_view_header, status_view_additional_text;
};

// The inset shared by menu, submenu and setting rows. The negative margins of var_item_editor undo
// these same four numbers, so change both together.
void row_padding(lv_style_t* s) {
    lv_style_set_pad_left(s, 3);
    lv_style_set_pad_right(s, 3);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_bottom(s, 1);
}

// Fills the styles once the theme's fonts are known, since normal and menu_arrow copy font
// pointers out of th. The init loop has to run before any setter: initialising a style empties it,
// and a setter needs an initialised one.
void init_styles(BackStyles& s, const lv_theme_t& th) {
    // clang-format off
    lv_style_t* all[] = {&s.screen, &s.normal, &s.focused, &s.disabled, &s.inverted, &s.transparent, &s.scrollbar,
                         &s.menu, &s.menu_item, &s.menu_icon, &s.menu_arrow, &s.submenu_item, &s.var_item,
                         &s.submenu_cursor, &s.var_item_editor, &s.dialog, &s.dialog_text_main, &s.dialog_text_sub,
                         &s.dialog_option, &s.dialog_cursor, &s.title_card, &s.title_card_label, &s.qr_code_card,
                         &s.progress_bar, &s.progress_bar_fill, &s.status_view_icon, &s.status_view_header,
                         &s.status_view_additional_text};
    // clang-format on
    for (lv_style_t* style : all) lv_style_init(style);

    lv_style_set_bg_opa(&s.screen, LV_OPA_COVER);
    lv_style_set_bg_color(&s.screen, lv_color_black());

    // The base for most text. It is the one that brings the font: focused and inverted change
    // colours and opacity, and leave the font to this style or to the parent, from which LVGL
    // inherits it.
    lv_style_set_text_opa(&s.normal, LV_OPA_COVER);
    lv_style_set_text_color(&s.normal, lv_color_hex(0xAAAAAA));
    lv_style_set_text_font(&s.normal, th.font_normal);

    lv_style_set_text_opa(&s.focused, LV_OPA_COVER);
    lv_style_set_text_color(&s.focused, lv_color_white());

    lv_style_set_text_opa(&s.disabled, LV_OPA_COVER);
    lv_style_set_text_color(&s.disabled, lv_color_hex(0x444444));

    // Undoes transparent as well: background and text opacity go back to full, so a part hidden by
    // that style reappears on focus. The image recolour has no opacity here, so it shows just
    // where another style supplies one, as menu_icon does.
    lv_style_set_bg_opa(&s.inverted, LV_OPA_COVER);
    lv_style_set_bg_color(&s.inverted, lv_color_white());
    lv_style_set_text_opa(&s.inverted, LV_OPA_COVER);
    lv_style_set_text_color(&s.inverted, lv_color_black());
    lv_style_set_image_recolor(&s.inverted, lv_color_black());

    // Hides background and text but leaves images alone, as the parts given it here are text.
    lv_style_set_bg_opa(&s.transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&s.transparent, LV_OPA_TRANSP);

    lv_style_set_bg_opa(&s.scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&s.scrollbar, lv_color_white());
    lv_style_set_width(&s.scrollbar, 3);

    // The wider right side keeps the rows clear of the 3 px scrollbar, which LVGL draws over the
    // list's right edge.
    lv_style_set_pad_left(&s.menu, 2);
    lv_style_set_pad_top(&s.menu, 2);
    lv_style_set_pad_right(&s.menu, 8);
    lv_style_set_pad_row(&s.menu, 2);

    row_padding(&s.menu_item);
    lv_style_set_radius(&s.menu_item, 4);
    lv_style_set_flex_cross_place(&s.menu_item, LV_FLEX_ALIGN_CENTER);

    // Tints the icon the same grey as normal text. On focus, inverted replaces the tint with black
    // while the full recolour opacity from here still applies, so the icon stays visible on the
    // white row.
    lv_style_set_margin_right(&s.menu_icon, 6);
    lv_style_set_image_recolor(&s.menu_icon, lv_color_hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(&s.menu_icon, LV_OPA_COVER);

    lv_style_set_pad_top(&s.menu_arrow, 1);
    lv_style_set_pad_left(&s.menu_arrow, 1);
    lv_style_set_text_font(&s.menu_arrow, th.font_small);

    // Submenu and setting rows share one geometry. The 3 px column gap also matters to
    // submenu_cursor, whose margin cancels it.
    for (lv_style_t* style : {&s.submenu_item, &s.var_item}) {
        row_padding(style);
        lv_style_set_pad_column(style, 3);
        lv_style_set_radius(style, 4);
    }

    // Takes the cursor out of the row without removing the object: 0 px width, plus the 3 px
    // column gap, minus the 3 px margin is 0, so the label starts right at the row's padding.
    lv_style_set_width(&s.submenu_cursor, 0);
    lv_style_set_margin_right(&s.submenu_cursor, -3);

    // The editor also carries var_item, so it has a row's padding of its own; the wider gap here
    // wins because this style is added later. The margins cancel the gap before the editor (3) and
    // the row's right, top and bottom padding (3, 2, 1), so the white box of an edited value
    // reaches the edges of the row.
    lv_style_set_pad_column(&s.var_item_editor, 4);
    lv_style_set_margin_left(&s.var_item_editor, -3);
    lv_style_set_margin_right(&s.var_item_editor, -3);
    lv_style_set_margin_top(&s.var_item_editor, -2);
    lv_style_set_margin_bottom(&s.var_item_editor, -1);

    // Stacks the dialog's children from the top left with 2 px between them. The flex settings
    // take effect because the layout is set along with them.
    lv_style_set_layout(&s.dialog, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&s.dialog, LV_FLEX_FLOW_COLUMN);
    lv_style_set_flex_main_place(&s.dialog, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&s.dialog, LV_FLEX_ALIGN_START);
    lv_style_set_flex_track_place(&s.dialog, LV_FLEX_ALIGN_START);
    lv_style_set_pad_left(&s.dialog, 2);
    lv_style_set_pad_top(&s.dialog, 2);
    lv_style_set_pad_right(&s.dialog, 2);
    lv_style_set_pad_row(&s.dialog, 2);

    // In a column, growing means height: the main text takes whatever is left over and pushes what
    // follows it to the bottom. The secondary text stays at its own height and wraps or clips at
    // 60 % of the dialog's width.
    lv_style_set_flex_grow(&s.dialog_text_main, 1);
    lv_style_set_flex_grow(&s.dialog_text_sub, 0);
    lv_style_set_max_width(&s.dialog_text_sub, LV_PCT(60));
    lv_style_set_width(&s.dialog_option, LV_PCT(100));
    // Reverses submenu_cursor for the focused option: its width returns to the content's size and
    // the -3 margin to 0, so the cursor appears and the option's text moves right to make room.
    lv_style_set_width(&s.dialog_cursor, LV_SIZE_CONTENT);
    lv_style_set_margin_right(&s.dialog_cursor, 0);

    lv_style_set_pad_column(&s.title_card, 6);
    lv_style_set_text_font(&s.title_card, &lv_font_ark_regular_20);
    // Translation shifts the label when it is placed, without changing the room that the card's
    // layout gives it.
    lv_style_set_translate_y(&s.title_card_label, 2);

    // The padding leaves a white border of 4 px around the code, which would otherwise touch the
    // black screen.
    lv_style_set_radius(&s.qr_code_card, 4);
    lv_style_set_pad_all(&s.qr_code_card, 4);
    lv_style_set_bg_opa(&s.qr_code_card, LV_OPA_COVER);
    lv_style_set_bg_color(&s.qr_code_card, lv_color_white());

    // 51 of 255 is 20 % opacity. No colour is set, so LVGL's default white applies and gives a
    // dark grey track on black, under the fully white fill.
    lv_style_set_bg_opa(&s.progress_bar, 51);
    lv_style_set_radius(&s.progress_bar, 3);
    lv_style_set_bg_opa(&s.progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&s.progress_bar_fill, lv_color_white());
    lv_style_set_radius(&s.progress_bar_fill, 3);

    // The three parts are placed by offsets from the view's centre: icon at -15, header at 2, text
    // at 15. Their centres are thus 17 and 13 px apart, whatever the view's height; a taller font
    // or icon needs new offsets.
    lv_style_set_align(&s.status_view_icon, LV_ALIGN_CENTER);
    lv_style_set_y(&s.status_view_icon, -15);
    lv_style_set_align(&s.status_view_header, LV_ALIGN_CENTER);
    lv_style_set_y(&s.status_view_header, 2);
    lv_style_set_text_color(&s.status_view_header, lv_color_white());
    lv_style_set_align(&s.status_view_additional_text, LV_ALIGN_CENTER);
    lv_style_set_y(&s.status_view_additional_text, 15);
    lv_style_set_text_color(&s.status_view_additional_text, lv_color_hex(0xAAAAAA));
}

using R = Rule<BackStyles>;
// Order matters between styles with the same selector: LVGL lets the one added last win. Between
// states it does not, as a focused style beats a plain one wherever it stands.
void add(lv_obj_t* o, lv_style_t* s, lv_style_selector_t sel = kMain) { lv_obj_add_style(o, s, sel); }

// clang-format off
constexpr R kRules[] = {
    {nullptr, &lv_obj_class, [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.scrollbar, kScrollbar); }},
    {nullptr, &lv_bar_class, [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.focused, kIndicator); }},
    {"widget", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.scrollbar, kScrollbar); }},
    {"widget-label", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.focused); add(o, &s.scrollbar, kScrollbar); }},
    {"widget-menu", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.menu); add(o, &s.scrollbar, kScrollbar); }},
    {"menu-item", nullptr,
     [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.inverted, kFocused); add(o, &s.menu_item); }},
    {"menu-icon", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.menu_icon); add(o, &s.inverted, kFocused); }},
    {"menu-sublabel", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.transparent); add(o, &s.inverted, kFocused); }},
    {"menu-arrow", nullptr,
     [](BackStyles& s, lv_obj_t* o) { add(o, &s.menu_arrow); add(o, &s.transparent); add(o, &s.inverted, kFocused); }},
    {"widget-submenu", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.menu); add(o, &s.scrollbar, kScrollbar); }},
    {"submenu-item", nullptr,
     [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.inverted, kFocused); add(o, &s.submenu_item); }},
    {"submenu-cursor", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.submenu_cursor); }},
    {"widget-var-item-list", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.menu); add(o, &s.scrollbar, kScrollbar); }},
    {"var-item", nullptr,
     [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.inverted, kFocused); add(o, &s.var_item); }},
    {"var-item-editor", nullptr,
     [](BackStyles& s, lv_obj_t* o) { add(o, &s.var_item); add(o, &s.var_item_editor); add(o, &s.inverted, kEdited); }},
    {"var-item-cursor", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.submenu_cursor); }},
    {"var-item-arrow", nullptr,
     [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal, kDisabled); add(o, &s.menu_arrow); add(o, &s.menu_arrow, kDisabled); }},
    {"widget-dialog", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.dialog); }},
    {"dialog-text", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.focused); add(o, &s.dialog_text_main); }},
    {"dialog-text-sub", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); add(o, &s.dialog_text_sub); }},
    {"dialog-option", nullptr,
     [](BackStyles& s, lv_obj_t* o) {
         add(o, &s.normal);
         add(o, &s.inverted, kFocused);
         // Brings the row padding and radius; dialog_option then only adds the full width, so
         // options look like submenu rows.
         add(o, &s.submenu_item);
         add(o, &s.dialog_option);
     }},
    {"dialog-cursor", nullptr,
     [](BackStyles& s, lv_obj_t* o) {
         // Collapsed to nothing by default. The two focused styles below bring it back, one with
         // the colours and the other with the width and margin.
         add(o, &s.submenu_cursor);
         add(o, &s.inverted, kFocused);
         add(o, &s.dialog_cursor, kFocused);
     }},
    {"widget-progress-bar", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.progress_bar); }},
    {"widget-progress-bar-fill", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.progress_bar_fill); }},
    {"widget-title-card", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.title_card); }},
    {"title-card-label", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.title_card_label); }},
    {"widget-qr_code", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.qr_code_card); }},
    {"widget-status-view", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.normal); }},
    {"status-view-icon", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.status_view_icon); }},
    {"status-view-header", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.status_view_header); }},
    {"status-view-additional-text", nullptr, [](BackStyles& s, lv_obj_t* o) { add(o, &s.status_view_additional_text); }},
};
// clang-format on

void apply(lv_theme_t* th, lv_obj_t* obj) { apply_rules(styles_of<BackStyles>(th), kRules, obj); }

}  // namespace

// The static pointer starts null and keeps its value between calls, so there is one theme for this
// function, not one for each display. It has to persist because objects go on pointing at the
// styles inside.
lv_theme_t* lv_theme_back_alloc(lv_display_t* disp) {
    static Theme<BackStyles>* theme = nullptr;
    return theme_once(theme, disp, apply, &lv_font_tiny5_8, &lv_font_ark_regular_10, &lv_font_ark_regular_10,
                      init_styles);
}
