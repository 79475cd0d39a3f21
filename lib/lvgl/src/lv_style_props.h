/* Style property table: one line per property, expanded into the property ids, the style and
 * object setters, the getters and the defaults. P(name, NAME, c_type, kind, inherit, layout):
 *   kind    NUM (int32_t value), COLOR (lv_color_t) or PTR (const void*)
 *   inherit 1 for the text properties, which fall back to the parent's MAIN value
 *   layout  1 where a change can move or resize objects (sizes, positions, spacing, flex, and the
 *           text metrics that size labels); the others only change the drawing.
 * The defaults live beside the resolver in lv_style.cpp. */
#pragma once

// clang-format off
#define LV_STYLE_PROP_LIST(P)                                                          \
    P(width, WIDTH, int32_t, NUM, 0, 1)                                                   \
    P(min_width, MIN_WIDTH, int32_t, NUM, 0, 1)                                           \
    P(max_width, MAX_WIDTH, int32_t, NUM, 0, 1)                                           \
    P(height, HEIGHT, int32_t, NUM, 0, 1)                                                 \
    P(min_height, MIN_HEIGHT, int32_t, NUM, 0, 1)                                         \
    P(max_height, MAX_HEIGHT, int32_t, NUM, 0, 1)                                         \
    P(x, X, int32_t, NUM, 0, 1)                                                           \
    P(y, Y, int32_t, NUM, 0, 1)                                                           \
    P(align, ALIGN, lv_align_t, NUM, 0, 1)                                                \
    P(translate_x, TRANSLATE_X, int32_t, NUM, 0, 0)                                       \
    P(translate_y, TRANSLATE_Y, int32_t, NUM, 0, 0)                                       \
    P(pad_top, PAD_TOP, int32_t, NUM, 0, 1)                                               \
    P(pad_bottom, PAD_BOTTOM, int32_t, NUM, 0, 1)                                         \
    P(pad_left, PAD_LEFT, int32_t, NUM, 0, 1)                                             \
    P(pad_right, PAD_RIGHT, int32_t, NUM, 0, 1)                                           \
    P(pad_row, PAD_ROW, int32_t, NUM, 0, 1)                                               \
    P(pad_column, PAD_COLUMN, int32_t, NUM, 0, 1)                                         \
    P(margin_top, MARGIN_TOP, int32_t, NUM, 0, 1)                                         \
    P(margin_bottom, MARGIN_BOTTOM, int32_t, NUM, 0, 1)                                   \
    P(margin_left, MARGIN_LEFT, int32_t, NUM, 0, 1)                                       \
    P(margin_right, MARGIN_RIGHT, int32_t, NUM, 0, 1)                                     \
    P(bg_color, BG_COLOR, lv_color_t, COLOR, 0, 0)                                        \
    P(bg_opa, BG_OPA, lv_opa_t, NUM, 0, 0)                                                \
    P(bg_grad_color, BG_GRAD_COLOR, lv_color_t, COLOR, 0, 0)                              \
    P(bg_grad_dir, BG_GRAD_DIR, lv_grad_dir_t, NUM, 0, 0)                                 \
    P(bg_main_stop, BG_MAIN_STOP, int32_t, NUM, 0, 0)                                     \
    P(bg_grad_stop, BG_GRAD_STOP, int32_t, NUM, 0, 0)                                     \
    P(border_width, BORDER_WIDTH, int32_t, NUM, 0, 0)                                     \
    P(border_color, BORDER_COLOR, lv_color_t, COLOR, 0, 0)                                \
    P(border_opa, BORDER_OPA, lv_opa_t, NUM, 0, 0)                                        \
    P(border_side, BORDER_SIDE, lv_border_side_t, NUM, 0, 0)                              \
    P(radius, RADIUS, int32_t, NUM, 0, 0)                                                 \
    P(clip_corner, CLIP_CORNER, bool, NUM, 0, 0)                                          \
    P(text_color, TEXT_COLOR, lv_color_t, COLOR, 1, 0)                                    \
    P(text_opa, TEXT_OPA, lv_opa_t, NUM, 1, 0)                                            \
    P(text_font, TEXT_FONT, const lv_font_t*, PTR, 1, 1)                                  \
    P(text_letter_space, TEXT_LETTER_SPACE, int32_t, NUM, 1, 1)                           \
    P(text_line_space, TEXT_LINE_SPACE, int32_t, NUM, 1, 1)                               \
    P(text_align, TEXT_ALIGN, lv_text_align_t, NUM, 1, 0)                                 \
    P(image_opa, IMAGE_OPA, lv_opa_t, NUM, 0, 0)                                          \
    P(image_recolor, IMAGE_RECOLOR, lv_color_t, COLOR, 0, 0)                              \
    P(image_recolor_opa, IMAGE_RECOLOR_OPA, lv_opa_t, NUM, 0, 0)                          \
    P(opa, OPA, lv_opa_t, NUM, 0, 0)                                                      \
    P(blend_mode, BLEND_MODE, lv_blend_mode_t, NUM, 0, 0)                                 \
    P(anim_duration, ANIM_DURATION, uint32_t, NUM, 0, 0)                                  \
    P(layout, LAYOUT, uint16_t, NUM, 0, 1)                                                \
    P(flex_flow, FLEX_FLOW, lv_flex_flow_t, NUM, 0, 1)                                    \
    P(flex_main_place, FLEX_MAIN_PLACE, lv_flex_align_t, NUM, 0, 1)                       \
    P(flex_cross_place, FLEX_CROSS_PLACE, lv_flex_align_t, NUM, 0, 1)                     \
    P(flex_track_place, FLEX_TRACK_PLACE, lv_flex_align_t, NUM, 0, 1)                     \
    P(flex_grow, FLEX_GROW, uint8_t, NUM, 0, 1)
// clang-format on
