// The label: text in lines (wrapped when its width is fixed), long modes, recolour commands.
//
// SCROLL runs the text 0 -> (box - text width) and back, SCROLL_CIRCULAR runs it
// 0 -> -(text width + 3 spaces) and draws it a second time behind; both linear, for ever, over
// the anim_duration style or, when that is 0, at 40 px a second. A text that fits never scrolls.
#include <cstdarg>
#include <cstdio>

#include "lv_draw_private.h"

using namespace lvx;

namespace {

constexpr int32_t kScrollSpeed = 40;  // px a second when no anim_duration is set
// label_draw_prepare allocates four bytes beyond the text for these three dots and the terminator;
// a longer string here needs more room there.
constexpr const char* kDots = "...";

// The base object must stay first, because L casts between the two pointers.
struct lv_label_t {
    lv_obj_t obj;
    char* text;
    // Set while text is the caller's memory, which free_text must not free.
    uint8_t static_txt : 1;
    // Layout and drawing both have to know about this flag, or the measured widths would not match
    // what is drawn.
    uint8_t recolor : 1;
    lv_label_long_mode_t long_mode;
    // Horizontal shift in px, 0 or negative, written by the scroll animation.
    int32_t offset;
    // The running scroll animation's parameters, so that a refresh with the same ones keeps it.
    int32_t anim_end;
    int32_t anim_dur;
    // The long mode the running animation was started for, 0 when none runs.
    uint8_t anim_mode;
};

lv_label_t* L(const lv_obj_t* obj) { return reinterpret_cast<lv_label_t*>(const_cast<lv_obj_t*>(obj)); }

const lv_font_t* font_of(lv_obj_t* obj) {
    const lv_font_t* f = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    return f ? f : LV_FONT_DEFAULT;
}

// Layouts in the other modes pass -1, the value for no wrapping.
bool wraps(const lv_label_t* l) { return l->long_mode == LV_LABEL_LONG_MODE_WRAP || l->long_mode == LV_LABEL_LONG_MODE_DOTS; }

// The width of the widest line when nothing wraps, which decides whether the text has to scroll.
int32_t text_w_of(lv_obj_t* obj) {
    lv_label_t* l = L(obj);
    const lv_font_t* font = font_of(obj);
    if (!font || !l->text) return 0;
    Vec<TextLine> lines;
    text_layout(l->text, font, lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN), l->recolor, -1, lines);
    int32_t wmax = 0;
    for (const TextLine& t : lines) wmax = t.width > wmax ? t.width : wmax;
    return wmax;
}

int32_t space_w(const lv_font_t* font) { return font ? lv_font_get_glyph_width(font, ' ', 0) : 0; }

// Called by the animation for each step. Together with the label pointer it also identifies the
// animation, so starting, finding and deleting it must use the same pair.
void set_offset(void* var, int32_t v) {
    lv_label_t* l = static_cast<lv_label_t*>(var);
    l->offset = v;
    lv_obj_invalidate(&l->obj);
}

// Starts, keeps or stops the scroll animation for the current text, mode and box.
void refr_anim(lv_obj_t* obj) {
    lv_label_t* l = L(obj);
    int32_t box = lv_obj_get_content_width(obj);
    int32_t tw = text_w_of(obj);
    bool scroll = l->long_mode == LV_LABEL_LONG_MODE_SCROLL || l->long_mode == LV_LABEL_LONG_MODE_SCROLL_CIRCULAR;
    // Text that fits, or a box without width yet, needs no scrolling; the offset goes back to 0 so
    // that the text is not left shifted.
    if (!scroll || box <= 0 || tw <= box) {
        if (l->anim_mode) lv_anim_delete(l, set_offset);
        l->anim_mode = 0;
        l->offset = 0;
        return;
    }
    // For a 100 px box, 150 px of text and 5 px spaces, SCROLL ends at -50 and SCROLL_CIRCULAR at
    // -165.
    int32_t end = l->long_mode == LV_LABEL_LONG_MODE_SCROLL ? box - tw : -(tw + 3 * space_w(font_of(obj)));
    int32_t dur = int32_t(lv_obj_get_style_anim_duration(obj, LV_PART_MAIN));
    // The time in ms at the fixed speed: 165 px take 165 * 1000 / 40 = 4125 ms.
    if (dur <= 0) dur = (end < 0 ? -end : end) * 1000 / kScrollSpeed;
    // Layout and style events come here often; restarting each time would throw the text back to
    // its start.
    if (l->anim_mode == l->long_mode && l->anim_end == end && l->anim_dur == dur && lv_anim_get(l, set_offset)) return;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, l);
    lv_anim_set_exec_cb(&a, set_offset);
    lv_anim_set_values(&a, 0, end);
    lv_anim_set_duration(&a, uint32_t(dur));
    lv_anim_set_path_cb(&a, lv_anim_path_linear);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    // Only SCROLL runs back. The circular mode jumps from its end to 0, where the second copy
    // already stands in the first one's place.
    if (l->long_mode == LV_LABEL_LONG_MODE_SCROLL) lv_anim_set_reverse_duration(&a, uint32_t(dur));
    l->offset = 0;
    lv_anim_start(&a);
    l->anim_mode = l->long_mode;
    l->anim_end = end;
    l->anim_dur = dur;
}

// Shared by the setters. The scroll is worked out for the present box; if the new layout changes
// the size, LV_EVENT_SIZE_CHANGED does it again.
void text_changed(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    lv_obj_mark_layout_as_dirty(obj);
    refr_anim(obj);
}

void free_text(lv_label_t* l) {
    if (!l->static_txt) lv_free(l->text);
    l->text = nullptr;
}

void layout_of(lv_obj_t* obj, const char* text, int32_t max_w, Vec<TextLine>& lines) {
    text_layout(text, font_of(obj), lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN), L(obj)->recolor, max_w, lines);
}

int32_t lines_height(const lv_font_t* font, int32_t line_space, uint32_t n) {
    // Line space lies only between lines: three lines of 16 px with a space of 4 take 3 * 20 - 4 =
    // 56 px.
    return n ? int32_t(n) * (font->line_height + line_space) - line_space : 0;
}

void draw(lv_obj_t* obj, lv_layer_t* layer) {
    LabelDraw ld;
    if (!label_draw_prepare(obj, ld)) return;
    lv_area_t clip;
    if (!lv_area_intersect(&clip, &layer->_clip_area, &ld.box)) return;
    lv_area_t saved = layer->_clip_area;
    // The clip is narrowed to the content box so that scrolling text and its second copy do not
    // paint over the padding or beyond. It is put back afterwards because the layer is shared.
    layer->_clip_area = clip;
    draw_text_lines(layer, &ld.dsc, ld.box, ld.text, ld.lines.begin(), ld.lines.size());
    if (ld.second_copy) {
        // The same lines are drawn again, moved right by the distance of one full round.
        ld.dsc.ofs_x += ld.second_dx;
        draw_text_lines(layer, &ld.dsc, ld.box, ld.text, ld.lines.begin(), ld.lines.size());
    }
    layer->_clip_area = saved;
}

void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_label_t* l = L(obj);
    switch (lv_event_get_code(e)) {
        case LV_EVENT_GET_SELF_SIZE: {
            auto* p = static_cast<lv_point_t*>(lv_event_get_param(e));
            const lv_font_t* font = font_of(obj);
            if (!font || !l->text) break;
            // It wraps at a width that comes from outside its text: a fixed one, the one a flex row
            // gave it to grow into, or the max_width that caps it (of the parent's content box).
            int32_t max_w = -1;
            int32_t pads = lv_obj_get_style_pad_left(obj, LV_PART_MAIN) + lv_obj_get_style_pad_right(obj, LV_PART_MAIN);
            if (wraps(l)) {
                if (lv_obj_get_style_width(obj, LV_PART_MAIN) != LV_SIZE_CONTENT || obj->w_layout) {
                    // The padding comes off because the text wraps inside it: 120 px with 8 on
                    // each side leaves 104.
                    max_w = obj->layout_w - pads;
                } else if (int32_t cap = lv_obj_get_style_max_width(obj, LV_PART_MAIN); cap != LV_COORD_MAX) {
                    max_w = lv_pct_to_px(cap, obj->measured_pw) - pads;
                }
                if (max_w < -1) max_w = 0;
            }
            Vec<TextLine> lines;
            layout_of(obj, l->text, max_w, lines);
            int32_t wmax = 0;
            for (const TextLine& t : lines) wmax = t.width > wmax ? t.width : wmax;
            p->x = wmax > p->x ? wmax : p->x;
            int32_t hh = lines_height(font, lv_obj_get_style_text_line_space(obj, LV_PART_MAIN), lines.size());
            p->y = hh > p->y ? hh : p->y;
            break;
        }
        case LV_EVENT_SIZE_CHANGED:
        // A new size, font, letter space or duration can start, stop or change the scroll.
        case LV_EVENT_STYLE_CHANGED:
            refr_anim(obj);
            break;
        case LV_EVENT_DRAW_MAIN:
            draw(obj, lv_event_get_layer(e));
            break;
        case LV_EVENT_DELETE:
            // The animation holds a pointer to this label and would write to freed memory if it
            // outlived it.
            lv_anim_delete(l, set_offset);
            free_text(l);
            break;
        default:
            break;
    }
}

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    L(obj)->long_mode = LV_LABEL_LONG_MODE_WRAP;
    lv_label_set_text(obj, "Text");
}

}  // namespace

// Collects what drawing the label needs: box, font, text and laid-out lines. Returns false when
// there is no text or font, and the caller then must not use the rest.
bool lvx::label_draw_prepare(lv_obj_t* obj, LabelDraw& out) {
    lv_label_t* l = L(obj);
    out.font = font_of(obj);
    if (!l->text || !out.font) return false;
    lv_obj_get_content_coords(obj, &out.box);
    lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &out.dsc);
    out.dsc.font = out.font;
    if (l->recolor) out.dsc.flag |= LV_TEXT_FLAG_RECOLOR;
    out.text = l->text;
    const lv_area_t& box = out.box;
    layout_of(obj, out.text, wraps(l) ? w(box) : -1, out.lines);
    if (l->long_mode == LV_LABEL_LONG_MODE_DOTS && lines_height(out.font, out.dsc.line_space, out.lines.size()) > h(box)) {
        // The longest prefix that still fits with the dots after it.
        size_t len = std::strlen(l->text);
        out.dotted = static_cast<char*>(lv_malloc(len + 4));
        // Tries ever shorter prefixes, each with the dots, until the height fits: "Hello" becomes
        // "Hell...", then "Hel...". At n == 0 the dots alone are taken even if they do not fit.
        for (size_t n = len; n-- > 0;) {
            if ((uint8_t(l->text[n]) & 0xC0) == 0x80) continue;  // keep whole UTF-8 sequences
            std::memcpy(out.dotted, l->text, n);
            std::strcpy(out.dotted + n, kDots);
            layout_of(obj, out.dotted, w(box), out.lines);
            if (lines_height(out.font, out.dsc.line_space, out.lines.size()) <= h(box) || n == 0) break;
        }
        out.text = out.dotted;
    }
    if (l->long_mode == LV_LABEL_LONG_MODE_SCROLL || l->long_mode == LV_LABEL_LONG_MODE_SCROLL_CIRCULAR) out.dsc.ofs_x = l->offset;
    // anim_mode is tested too, as text that fits does not scroll and must not appear twice.
    if (l->long_mode == LV_LABEL_LONG_MODE_SCROLL_CIRCULAR && l->anim_mode) {
        out.second_copy = true;
        // This equals the full travel of the animation, so the second copy reaches offset 0 just
        // as the first one restarts.
        out.second_dx = text_w_of(obj) + 3 * space_w(out.font);
    }
    return true;
}

const lv_obj_class_t lv_label_class = {
    /*base_class*/ &lv_obj_class,
    /*constructor_cb*/ label_constructor,
    /*destructor_cb*/ nullptr,
    /*event_cb*/ label_event,
    /*name*/ "lv_label",
    /*width_def*/ LV_SIZE_CONTENT,
    /*height_def*/ LV_SIZE_CONTENT,
    /*editable*/ LV_OBJ_CLASS_EDITABLE_FALSE,
    /*group_def*/ LV_OBJ_CLASS_GROUP_DEF_FALSE,
    /*instance_size*/ sizeof(lv_label_t),
    /*theme_inheritable*/ LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

lv_obj_t* lv_label_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_label_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_label_set_text(lv_obj_t* obj, const char* text) {
    LV_ASSERT_OBJ(obj, &lv_label_class);
    lv_label_t* l = L(obj);
    // Null or the label's own pointer keeps the text but still refreshes, so a change made in
    // place is measured again. The copy is made before the old text is freed, because the new text
    // may point into it.
    if (text && text != l->text) {
        size_t n = std::strlen(text);
        char* copy = static_cast<char*>(lv_malloc(n + 1));
        std::memcpy(copy, text, n + 1);
        free_text(l);
        l->text = copy;
        l->static_txt = 0;
    }
    text_changed(obj);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // Output beyond 255 bytes is cut to fit the buffer with its terminator.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    lv_label_set_text(obj, buf);
}

void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    LV_ASSERT_OBJ(obj, &lv_label_class);
    lv_label_t* l = L(obj);
    if (text && l->text != text) {
        free_text(l);
        // Only the pointer is kept, so the caller's text must stay valid while the label uses it.
        // After editing it in place, calling this again with the same pointer refreshes the label.
        l->text = const_cast<char*>(text);
        l->static_txt = 1;
    }
    text_changed(obj);
}

// Returns the label's own pointer, not a copy; a heap text is freed when a different text is set.
char* lv_label_get_text(const lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_label_class);
    return L(obj)->text;
}

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
    LV_ASSERT_OBJ(obj, &lv_label_class);
    L(obj)->long_mode = long_mode;
    text_changed(obj);
}

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_label_class);
    return L(obj)->long_mode;
}

void lv_label_set_recolor(lv_obj_t* obj, bool en) {
    LV_ASSERT_OBJ(obj, &lv_label_class);
    L(obj)->recolor = en;
    text_changed(obj);
}

int32_t lv_label_get_scroll_offset(const lv_obj_t* obj) {
    LV_ASSERT_OBJ(obj, &lv_label_class);
    return L(obj)->offset;
}

}  // extern "C"
