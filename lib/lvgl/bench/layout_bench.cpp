// Layout and refresh cost of a 200-object screen, beside a plain std::vector tree walk doing the
// same stacking and visit in the same run, and the layout cost of single style changes: "before"
// lays the whole tree out after the change (what every style change did until passes redid only
// what a change reaches), "after" is the library's own pass. Host tool: it times with the host
// clock; both trees live on the firmware heap (it runs in the GUI task), whose free-byte count
// gives the memory.
#include <zelk/core/memmgr.h>

#include <functional>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lv_test_support.h"
#include "lvgl.h"
#include "src/lv_private.h"

namespace {

constexpr int kRows = 20;
constexpr int kCells = 9;  // 20 rows + 180 cells = 200 objects
constexpr int kRuns = 301;

size_t heap_used() { return memmgr_get_total_heap() - memmgr_get_free_heap(); }

// ---------------------------------------------------------------- the library

void flush(lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); }

struct LvScene {
    lv_obj_t* list;
    std::vector<lv_obj_t*> rows, cells;
    size_t bytes;
};

LvScene build_lv(lv_display_t* d) {
    size_t before = heap_used();
    LvScene sc;
    lv_obj_t* list = lv_obj_create(lv_display_get_screen_active(d));
    lv_obj_set_size(list, LV_PCT(100), LV_PCT(100));
    lv_obj_set_layout(list, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(list, 1, 0);
    for (int r = 0; r < kRows; r++) {
        lv_obj_t* row = lv_obj_create(list);
        lv_obj_set_size(row, LV_PCT(100), LV_SIZE_CONTENT);
        lv_obj_set_layout(row, LV_LAYOUT_FLEX);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
        sc.rows.push_back(row);
        for (int c = 0; c < kCells; c++) {
            lv_obj_t* cell = lv_obj_create(row);
            lv_obj_set_size(cell, 12, 6 + c % 3);
            lv_obj_set_style_margin_left(cell, 1, 0);
            lv_obj_set_style_bg_opa(cell, LV_OPA_COVER, 0);
            if (c == kCells - 1) lv_obj_set_flex_grow(cell, 1);
            sc.cells.push_back(cell);
        }
    }
    sc.bytes = heap_used() - before;
    sc.list = list;
    lv_obj_update_layout(list);
    return sc;
}

void mark_all(lv_obj_t* o) {
    lv_obj_mark_layout_as_dirty(o);
    for (uint32_t i = 0; i < lv_obj_get_child_count(o); i++) mark_all(lv_obj_get_child(o, int32_t(i)));
}

struct ChangeCase {
    const char* name;
    std::function<void(int run)> change;  // a real change on every run
};

// One style change followed by the layout pass: its median time and the objects it measured.
void layout_after_change(lv_obj_t* screen, const ChangeCase& c) {
    double us[2];
    uint32_t measured[2];
    for (int whole = 1; whole >= 0; whole--) {
        uint32_t m0 = lvx::layout_measured_objects();
        us[whole] = lv_test::median_us(kRuns, [&](int i) {
            c.change(i);
            if (whole) mark_all(screen);
            lv_obj_update_layout(screen);
        });
        measured[whole] = (lvx::layout_measured_objects() - m0) / kRuns;
    }
    std::printf("  %-34s before %7.1f us (%3u objects measured)   after %6.1f us (%3u)   %5.0fx faster\n", c.name, us[1], measured[1],
                us[0], measured[0], us[1] / (us[0] > 0.05 ? us[0] : 0.05));
}

// ---------------------------------------------------------------- the baseline

struct Node {
    int x = 0, y = 0, w = 0, h = 0;
    bool column = false;
    std::vector<Node> children;
};

struct VecScene {
    Node root;
    size_t bytes;
};

VecScene build_vec() {
    size_t before = heap_used();
    VecScene s;
    s.root.w = 160;
    s.root.h = 80;
    s.root.column = true;
    for (int r = 0; r < kRows; r++) {
        Node row;
        row.w = 160;
        for (int c = 0; c < kCells; c++) {
            Node cell;
            cell.w = 12;
            cell.h = 6 + c % 3;
            row.children.push_back(cell);
        }
        s.root.children.push_back(std::move(row));
    }
    s.bytes = heap_used() - before;
    return s;
}

// Stacks the children (columns down, rows across with the cells centred), then visits every
// node once for drawing.
int walk(Node& n, int x, int y, int pad) {
    n.x = x;
    n.y = y;
    int pos = 0, cross = 0;
    for (Node& c : n.children) cross = std::max(cross, c.h);
    for (Node& c : n.children) {
        if (n.column) {
            walk(c, x, y + pos, pad);
            pos += c.h + 1;
        } else {
            walk(c, x + pos + 1, y + (cross - c.h) / 2 + pad, pad);
            pos += c.w + 1;
        }
    }
    if (!n.column && !n.children.empty()) n.h = cross;
    return n.x ^ n.y;
}

int visit(const Node& n) {
    int acc = n.x + n.y;
    for (const Node& c : n.children) acc += visit(c);
    return acc;
}

void bench() {
    lv_init();
    static uint8_t frame[160 * 80];
    lv_display_t* d = lv_display_create(160, 80);
    lv_display_set_color_format(d, LV_COLOR_FORMAT_L8);
    lv_display_set_buffers(d, frame, nullptr, sizeof frame, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_flush_cb(d, flush);

    LvScene lv = build_lv(d);
    int objects = 1 + kRows + kRows * kCells;
    lv_obj_t* screen = lv_display_get_screen_active(d);
    lv_style_t focused;
    lv_style_init(&focused);
    lv_style_set_bg_color(&focused, lv_color_white());
    lv_obj_add_style(lv.cells[75], &focused, LV_STATE_FOCUSED);
    // clang-format off
    const ChangeCase changes[] = {
        {"one cell's width", [&](int i) { lv_obj_set_width(lv.cells[76], 12 + (i & 1)); }},
        {"one cell's colour", [&](int i) { lv_obj_set_style_bg_color(lv.cells[77], lv_color_hex(i & 1 ? 0xFFFFFF : 0), 0); }},
        {"one cell focused (a colour)", [&](int i) { lv_obj_set_state(lv.cells[75], LV_STATE_FOCUSED, i & 1); }},
        {"one row's padding", [&](int i) { lv_obj_set_style_pad_top(lv.rows[9], i & 1, 0); }},
        {"the list's padding", [&](int i) { lv_obj_set_style_pad_top(lv.list, i & 1, 0); }},
        {"the list's font (inherited)",
         [&](int i) { lv_obj_set_style_text_font(lv.list, i & 1 ? &lv_font_tiny_6 : &lv_font_tiny5_8, 0); }},
    };
    // clang-format on
    std::printf("objects: %d (screen list, %d rows of %d cells)\n", objects, kRows, kCells);
    std::printf("layout pass after a style change, median of %d:\n", kRuns);
    for (const ChangeCase& c : changes) layout_after_change(screen, c);
    lv_style_reset(&focused);
    // A style change on the list moves every row: a full-screen draw walk on each pass.
    double lv_us = lv_test::median_us(kRuns, [&](int i) {
        lv_obj_set_style_pad_top(lv.list, i & 1, 0);
        lv_display_refr_now(d);
    });

    VecScene vs = build_vec();
    volatile int sink = 0;
    double vec_us = lv_test::median_us(kRuns, [&](int i) {
        sink = sink + walk(vs.root, 0, 0, i & 1);
        sink = sink + visit(vs.root);
    });

    double lv_per_obj = double(lv.bytes) / objects;
    double vec_per_obj = double(vs.bytes) / objects;
    std::printf("layout+refresh pass, median of %d: library %.1f us, std::vector walk %.2f us, ratio %.0fx\n", kRuns, lv_us, vec_us,
                lv_us / vec_us);
    std::printf("memory per object: library %.0f bytes, std::vector tree %.0f bytes, ratio %.1fx\n", lv_per_obj, vec_per_obj,
                lv_per_obj / vec_per_obj);
    std::printf("sizeof(lv_obj_t) = %zu\n", sizeof(lv_obj_t));
}

}  // namespace

int main() {
    lv_test::run_on_gui_thread(bench);
    return 0;
}
