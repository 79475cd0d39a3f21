// Displays: layers, the invalid-area list and the refresh cycle.
//
// A refresh (the display's timer, every LV_DEF_REFR_PERIOD ms) runs the pending layout, then
// clears each invalid area to black and renders it through the draw events of the bottom layer,
// the active screen, the top layer and the system layer (lv_draw_sw.cpp; the draw unit paints
// on its "swdraw" worker while the refresh waits), and hands it to the flush callback with the
// buffer's start.
// REFR_READY follows every run, also one that had nothing to draw: readers that count refreshes
// (the mirror) depend on it.
#include "lv_draw_private.h"

using namespace lvx;

namespace {

bool overlaps(const lv_area_t& a, const lv_area_t& b) { return a.x1 <= b.x2 && b.x1 <= a.x2 && a.y1 <= b.y2 && b.y1 <= a.y2; }

lv_area_t bounding(const lv_area_t& a, const lv_area_t& b) {
    return {a.x1 < b.x1 ? a.x1 : b.x1, a.y1 < b.y1 ? a.y1 : b.y1, a.x2 > b.x2 ? a.x2 : b.x2, a.y2 > b.y2 ? a.y2 : b.y2};
}

void render_area(lv_display_t* d, const lv_area_t& area) {
    lv_layer_t layer{};
    layer.draw_buf = &d->buf;
    layer.buf_area = {0, 0, d->hor_res - 1, d->ver_res - 1};
    layer.color_format = d->color_format;
    layer.disp = d;
    layer._clip_area = area;
    // The tree walk queues the area's draw tasks; the draw unit runs them on its worker, and the
    // refresh waits for it before the flush.
    draw_unit_begin(&layer);
    // Direct mode keeps every pixel outside the area; inside it starts from black.
    fill_area(&layer, area, 0);
    lv_obj_t* roots[] = {d->bottom_layer, d->screen_active, d->top_layer, d->sys_layer};
    for (lv_obj_t* r : roots)
        if (r) draw_obj_tree(&layer, r, area);
    draw_unit_finish(&layer);
}

void display_refr(lv_display_t* d) {
    display_layout(d);
    if (d->inv_cnt) {
        lv_area_t areas[LV_INV_BUF_SIZE];
        uint32_t n = d->inv_cnt;
        std::memcpy(areas, d->inv_areas, n * sizeof(lv_area_t));
        d->refreshing = true;
        for (uint32_t i = 0; i < n; i++) {
            render_area(d, areas[i]);
            if (d->flush_cb) {
                d->flushing = true;
                d->flush_cb(d, &areas[i], d->buf.data);
                // The flush normally reports done from inside; a port that finishes later needs a
                // delay source to wait on.
                while (d->flushing && g().delay_cb) lv_delay_ms(1);
                d->flushing = false;
            }
        }
        d->inv_cnt = 0;
        d->refreshing = false;
    }
    lv_display_send_event(d, LV_EVENT_REFR_READY, nullptr);
}

void update_buf_header(lv_display_t* d) {
    d->buf.header.magic = LV_IMAGE_HEADER_MAGIC;
    d->buf.header.cf = d->color_format;
    d->buf.header.w = uint32_t(d->hor_res);
    d->buf.header.h = uint32_t(d->ver_res);
    uint32_t row = uint32_t(d->hor_res) * lv_color_format_get_size(d->color_format);
    d->buf.header.stride = (row + LV_DRAW_BUF_STRIDE_ALIGN - 1) / LV_DRAW_BUF_STRIDE_ALIGN * LV_DRAW_BUF_STRIDE_ALIGN;
}

}  // namespace

namespace lvx {

void display_refr_timer_cb(lv_timer_t* t) { display_refr(static_cast<lv_display_t*>(lv_timer_get_user_data(t))); }

void displays_deinit() {
    Vec<lv_display_t*>& list = *g().displays;
    while (!list.empty()) {
        lv_display_t* d = list[list.size() - 1];
        while (!d->screens.empty()) lv_obj_delete(d->screens[d->screens.size() - 1]);
        list.erase(list.size() - 1);
        destroy(d);
    }
}

}  // namespace lvx

extern "C" {

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    LV_ASSERT_MSG(g().inited, "lv_init first");
    lv_display_t* d = make<lv_display_t>();
    d->hor_res = hor_res;
    d->ver_res = ver_res;
    d->color_format = LV_COLOR_FORMAT_RGB888;
    d->render_mode = LV_DISPLAY_RENDER_MODE_DIRECT;
    update_buf_header(d);
    g().displays->push_back(d);
    if (!g().default_disp) g().default_disp = d;
    d->refr_timer = timer_create_kind(display_refr_timer_cb, LV_DEF_REFR_PERIOD, d, TimerKindDisplay);
    // The layers stay unstyled and transparent: a themed System or Top layer would cover the
    // whole picture.
    d->bottom_layer = root_create(d);
    d->screen_active = root_create(d);
    d->top_layer = root_create(d);
    d->sys_layer = root_create(d);
    lv_obj_remove_flag(d->top_layer, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_remove_flag(d->sys_layer, LV_OBJ_FLAG_CLICKABLE);
    lv_display_invalidate_area(d, nullptr);
    return d;
}

lv_display_t* lv_display_get_default(void) { return g().inited ? g().default_disp : nullptr; }
void lv_display_set_default(lv_display_t* disp) { g().default_disp = disp; }
lv_display_t* lv_display_get_next(lv_display_t* disp) {
    Vec<lv_display_t*>& list = *g().displays;
    if (!disp) return list.empty() ? nullptr : list[0];
    int32_t i = list.index_of(disp);
    return i >= 0 && uint32_t(i) + 1 < list.size() ? list[uint32_t(i) + 1] : nullptr;
}
void lv_display_set_user_data(lv_display_t* disp, void* user_data) { disp->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* disp) { return disp->user_data; }
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb) { disp->flush_cb = flush_cb; }
void lv_display_flush_ready(lv_display_t* disp) { disp->flushing = false; }

void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format) {
    disp->color_format = color_format;
    update_buf_header(disp);
    lv_display_invalidate_area(disp, nullptr);
}
lv_color_format_t lv_display_get_color_format(lv_display_t* disp) { return disp->color_format; }

void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size, lv_display_render_mode_t render_mode) {
    LV_ASSERT_NULL(buf1);
    LV_ASSERT_MSG(buf2 == nullptr, "One buffer only");
    update_buf_header(disp);
    LV_ASSERT_MSG(buf_size >= disp->buf.header.stride * uint32_t(disp->ver_res), "Buffer smaller than a frame");
    disp->buf.data = static_cast<uint8_t*>(buf1);
    disp->buf.unaligned_data = buf1;
    disp->buf.data_size = buf_size;
    disp->render_mode = render_mode;
    lv_display_invalidate_area(disp, nullptr);
}

lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp) { return disp->buf.data ? &disp->buf : nullptr; }
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) {
    if (!disp) disp = lv_display_get_default();
    return disp ? disp->hor_res : 0;
}
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) {
    if (!disp) disp = lv_display_get_default();
    return disp ? disp->ver_res : 0;
}

static lv_display_t* or_default(lv_display_t* d) { return d ? d : lv_display_get_default(); }
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) { return or_default(disp)->screen_active; }
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) { return or_default(disp)->top_layer; }
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) { return or_default(disp)->sys_layer; }
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) { return or_default(disp)->bottom_layer; }
lv_obj_t* lv_screen_active(void) { return lv_display_get_screen_active(nullptr); }
lv_obj_t* lv_layer_top(void) { return lv_display_get_layer_top(nullptr); }
lv_obj_t* lv_layer_sys(void) { return lv_display_get_layer_sys(nullptr); }
lv_obj_t* lv_layer_bottom(void) { return lv_display_get_layer_bottom(nullptr); }

void lv_screen_load(lv_obj_t* scr) {
    LV_ASSERT_NULL(scr);
    lv_display_t* d = obj_display(scr);
    if (!d || d->screen_active == scr) return;
    d->screen_active = scr;
    d->layout_dirty = true;
    lv_display_invalidate_area(d, nullptr);
}

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th) {
    disp = or_default(disp);
    disp->theme = th;
    if (disp->screen_active) lv_theme_apply(disp->screen_active);
}
lv_theme_t* lv_display_get_theme(lv_display_t* disp) { return or_default(disp)->theme; }
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp) { return or_default(disp)->refr_timer; }

void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data) {
    LV_ASSERT_NULL(event_cb);
    disp->events.push_back({event_cb, user_data, uint32_t(filter)});
}

bool lv_display_remove_event_cb(lv_display_t* disp, lv_event_cb_t event_cb) {
    for (uint32_t i = 0; i < disp->events.size(); i++) {
        if (disp->events[i].cb == event_cb) {
            disp->events.erase(i);
            return true;
        }
    }
    return false;
}

uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb, void* user_data) {
    uint32_t removed = 0;
    for (uint32_t i = 0; i < disp->events.size();) {
        if (disp->events[i].cb == event_cb && disp->events[i].user_data == user_data) {
            disp->events.erase(i);
            removed++;
        } else {
            i++;
        }
    }
    return removed;
}

lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param) {
    lv_event_t e{};
    e.current_target = disp;
    e.original_target = disp;
    e.code = code;
    e.param = param;
    for (uint32_t i = 0; i < disp->events.size(); i++) {
        lv_event_dsc_t d = disp->events[i];  // a callback may remove itself
        if (d.filter != LV_EVENT_ALL && d.filter != uint32_t(code)) continue;
        e.user_data = d.user_data;
        d.cb(&e);
        if (e.stop_processing) break;
    }
    return LV_RESULT_OK;
}

// Areas are clipped to the display; one that overlaps a listed area merges with it into their
// bounding box (and again with whatever that box now overlaps). Past LV_INV_BUF_SIZE areas the
// whole display is taken. Drawing does not invalidate.
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area) {
    disp = or_default(disp);
    if (!disp || disp->refreshing) return;
    lv_area_t full = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_area_t a;
    if (!lv_area_intersect(&a, area ? area : &full, &full)) return;
    for (uint32_t i = 0; i < disp->inv_cnt;) {
        if (overlaps(a, disp->inv_areas[i])) {
            a = bounding(a, disp->inv_areas[i]);
            disp->inv_areas[i] = disp->inv_areas[--disp->inv_cnt];
            i = 0;
        } else {
            i++;
        }
    }
    if (disp->inv_cnt == LV_INV_BUF_SIZE) {
        disp->inv_areas[0] = full;
        disp->inv_cnt = 1;
        return;
    }
    disp->inv_areas[disp->inv_cnt++] = a;
}

uint32_t lv_display_get_invalid_area_count(lv_display_t* disp) { return or_default(disp)->inv_cnt; }
const lv_area_t* lv_display_get_invalid_area(lv_display_t* disp, uint32_t idx) {
    disp = or_default(disp);
    return idx < disp->inv_cnt ? &disp->inv_areas[idx] : nullptr;
}

void lv_display_refr_now(lv_display_t* disp) { display_refr(or_default(disp)); }

}  // extern "C"
