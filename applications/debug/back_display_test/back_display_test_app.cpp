// "BackDisplayTest": thirteen test patterns in sixteen greys over the whole
// OLED (on the System layer, above the status bar), redrawn every 16 ms; the
// grey and the pattern named on the front display. Short Ok or Start: next
// pattern; short Up / Down: previous / next grey; short Back exits.
#include <canvas.h>
#include <debug_app.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int32_t W = GUI_BACK_WIDTH;
constexpr int32_t H = GUI_BACK_HEIGHT;
constexpr uint32_t kRedrawMs = 16;
// The literal 15s and 16s in the colour mapping, the inverted fill, the bands and the percentage
// depend on this count, so a change here has to reach them too.
constexpr uint32_t kColorCount = 16;

typedef enum : uint8_t {
    BackDisplayTestAppEventNextPattern = 0,
    BackDisplayTestAppEventPrevPattern = 1,
    BackDisplayTestAppEventNextColor = 2,
    BackDisplayTestAppEventPrevColor = 3,
    BackDisplayTestAppEventTick = 4,
    BackDisplayTestAppEventExit = 5,
} BackDisplayTestAppEvent;

// Index c is grey level 15 - c: white first, black last.
Color back_display_test_colors(uint32_t c) { return color_hex_to_rgb((15 - c) * 0x111111u); }

// Runs inside redraw, under the GUI lock and on a freshly cleared canvas. c is the grey's index,
// not its brightness, and frame is the number of redraws so far, which only the two tearing
// patterns use.
typedef void (*PatternDraw)(Canvas* canvas, uint32_t c, uint32_t frame);

void set_color(Canvas* canvas, Color color) {
    canvas_set_fill_color(canvas, color);
    canvas_set_line_color(canvas, color);
}

void draw_fill(Canvas* canvas, uint32_t c, uint32_t) {
    set_color(canvas, back_display_test_colors(c));
    canvas_draw_rect(canvas, 0, 0, W, H, true);
}

// Mirrors the index, so that c = 3 (0xCCCCCC) fills with index 12 (0x333333) and white turns to
// black.
void draw_fill_inverted(Canvas* canvas, uint32_t c, uint32_t frame) { draw_fill(canvas, 15 - c, frame); }

void draw_checker(Canvas* canvas, uint32_t c, uint32_t) {
    set_color(canvas, back_display_test_colors(c));
    for(int32_t y = 0; y < H; y += 16) {
        for(int32_t x = 0; x < W; x += 16) {
            // Draws the squares whose column and row numbers add up to an even number: the ones at
            // (0, 0) and (16, 16) are drawn, the one at (16, 0) gives 1 and keeps the cleared
            // background.
            if((x / 16 + y / 16) % 2 == 0) canvas_draw_rect(canvas, x, y, 16, 16, true);
        }
    }
}

// Band i in grey i: the bands from grey c on, or (reversed) those with 15 - i above c.
void draw_bands(Canvas* canvas, uint32_t c, bool vertical, bool reversed) {
    for(uint32_t i = 0; i < kColorCount; ++i) {
        // With c = 12 the plain form draws bands 12 to 15, the four darkest, and the reversed one
        // bands 0 to 2, as 15 - 2 = 13 is still above 12. The reversed comparison is strict, so c
        // = 0 gives all sixteen bands in the plain form but leaves out band 15 in the reversed
        // one, and c = 15 gives one black band or none.
        if(reversed ? !(15 - i > c) : !(i >= c)) continue;
        set_color(canvas, back_display_test_colors(i));
        if(vertical) {
            canvas_draw_rect(canvas, (int32_t)i * (W / 16), 0, W / 16, H, true);
        } else {
            canvas_draw_rect(canvas, 0, (int32_t)i * (H / 16), W, H / 16, true);
        }
    }
}

void draw_gradient_h(Canvas* canvas, uint32_t c, uint32_t) { draw_bands(canvas, c, true, false); }
void draw_gradient_v(Canvas* canvas, uint32_t c, uint32_t) { draw_bands(canvas, c, false, false); }
void draw_gradient_hr(Canvas* canvas, uint32_t c, uint32_t) { draw_bands(canvas, c, true, true); }
void draw_gradient_vr(Canvas* canvas, uint32_t c, uint32_t) { draw_bands(canvas, c, false, true); }

void draw_rand(Canvas* canvas, uint32_t c, uint32_t) {
    const Color color = back_display_test_colors(c);
    for(int32_t i = 0; i < W * H / 10; ++i) canvas_draw_pixel(canvas, rand() % W, rand() % H, color);
}

void draw_rand_grey(Canvas* canvas, uint32_t c, uint32_t) {
    // The three channels of a grey are equal, so red stands for the level. The return for zero
    // also matters to the modulo below, since rand() % 0 is undefined.
    const uint32_t top = back_display_test_colors(c).r;
    // Black has no grey below it: nothing to draw.
    if(top == 0) return;
    for(int32_t i = 0; i < W * H / 10; ++i) {
        // Levels run from 0 to top - 1, so the chosen grey itself is not reached: c = 14 has top =
        // 17 and gives 0 to 16.
        const auto level = (uint8_t)(rand() % top);
        canvas_draw_pixel(canvas, rand() % W, rand() % H, Color{level, level, level, 255});
    }
}

void draw_rand_lines(Canvas* canvas, uint32_t c, uint32_t) {
    set_color(canvas, back_display_test_colors(c));
    for(int i = 0; i < 30; ++i) canvas_draw_line(canvas, rand() % W, rand() % H, rand() % W, rand() % H);
}

void draw_rand_squares(Canvas* canvas, uint32_t c, uint32_t) {
    set_color(canvas, back_display_test_colors(c));
    for(int i = 0; i < 10; ++i) {
        // The side is 0 to 19. Only the corner is kept inside the canvas, so a square may reach
        // past the right or bottom edge.
        const int32_t side = rand() % 20;
        const int32_t x = rand() % W, y = rand() % H;
        if(side > 0) canvas_draw_rect(canvas, x, y, side, side, true);
    }
}

void draw_tearing_v(Canvas* canvas, uint32_t c, uint32_t frame) {
    set_color(canvas, back_display_test_colors(c));
    // The bar is 10 pixels wide and moves 5 per redraw, so frame 3 puts it at x = 15. The modulo
    // brings it back to the left edge, and a frame shown half updated would break its straight
    // sides.
    canvas_draw_rect(canvas, (int32_t)((frame * 5) % W), 0, 10, H, true);
}

void draw_tearing_h(Canvas* canvas, uint32_t c, uint32_t frame) {
    set_color(canvas, back_display_test_colors(c));
    canvas_draw_rect(canvas, 0, (int32_t)((frame * 5) % H), W, 10, true);
}

struct BackDisplayTestPatternRow {
    PatternDraw draw;
    const char* name;
};
// The position in this table is current_pattern, and its order is the order the keys step through.
// The count and the name on the front display come from here, so a new row needs nothing else.
constexpr BackDisplayTestPatternRow back_display_test_patterns[] = {
    {draw_fill, "Fill"},
    {draw_fill_inverted, "Fill inverted"},
    {draw_checker, "Checker"},
    {draw_gradient_h, "Gradient H"},
    {draw_gradient_v, "Gradient V"},
    {draw_gradient_hr, "Gradient HR"},
    {draw_gradient_vr, "Gradient VR"},
    {draw_rand, "Rand"},
    {draw_rand_grey, "Rand Gr"},
    {draw_rand_lines, "Rand Lines"},
    {draw_rand_squares, "Rand Squares"},
    {draw_tearing_v, "Tearing V"},
    {draw_tearing_h, "Tearing H"},
};
constexpr uint32_t kPatternCount = sizeof(back_display_test_patterns) / sizeof(back_display_test_patterns[0]);

struct BackDisplayTestApp {
    DebugApp* app;
    Canvas* canvas;
    Label* label;
    uint32_t current_pattern;
    uint32_t current_color;
    // Counts redraws and is not reset when the pattern changes, so a moving bar starts from
    // wherever the count stands.
    uint32_t frame;
};

uint32_t key_map(const InputEvent* event, bool* consumed, void*) {
    if(event->type != InputTypeShort) return kDebugAppNoEvent;
    *consumed = true;
    switch(event->key) {
    case InputKeyOk:
    case InputKeyStart: return BackDisplayTestAppEventNextPattern;
    case InputKeyUp: return BackDisplayTestAppEventPrevColor;
    case InputKeyDown: return BackDisplayTestAppEventNextColor;
    case InputKeyBack: return BackDisplayTestAppEventExit;
    default: *consumed = false; return kDebugAppNoEvent;
    }
}

// Under the GUI lock.
void show_names(BackDisplayTestApp* test) {
    // Steps of 100 / 15 percent: index 0 prints 100%, index 5 gives 10 * 6.67 and prints 67%,
    // index 15 prints 0%.
    label_set_text_fmt(test->label, "Color: %.0f%%\nPattern: %s", (15 - test->current_color) * 6.6666665,
                       back_display_test_patterns[test->current_pattern].name);
}

void redraw(BackDisplayTestApp* test) {
    Gui* gui = debug_app_get_gui(test->app);
    gui_lock(gui);
    canvas_draw_begin(test->canvas);
    canvas_clear(test->canvas);
    canvas_set_line_width(test->canvas, 1);
    back_display_test_patterns[test->current_pattern].draw(test->canvas, test->current_color, test->frame);
    canvas_draw_end(test->canvas);
    gui_unlock(gui);
    test->frame++;
}

void on_event(uint32_t event, void* context) {
    auto* test = static_cast<BackDisplayTestApp*>(context);
    switch(event) {
    case BackDisplayTestAppEventNextPattern: test->current_pattern = (test->current_pattern + 1) % kPatternCount; break;
    case BackDisplayTestAppEventPrevPattern:
        test->current_pattern = (test->current_pattern + kPatternCount - 1) % kPatternCount;
        break;
    case BackDisplayTestAppEventNextColor: test->current_color = (test->current_color + 1) % kColorCount; break;
    case BackDisplayTestAppEventPrevColor:
        // The count is added before the subtraction so that the unsigned index does not go below
        // zero: from white, (0 + 16 - 1) % 16 = 15, black.
        test->current_color = (test->current_color + kColorCount - 1) % kColorCount;
        break;
    case BackDisplayTestAppEventTick: redraw(test); return;
    case BackDisplayTestAppEventExit: debug_app_exit(test->app); return;
    default: return;
    }
    // Reached only after a step to another pattern or grey. The label changes at once, and the
    // canvas follows with the next tick.
    Gui* gui = debug_app_get_gui(test->app);
    gui_lock(gui);
    show_names(test);
    gui_unlock(gui);
}

void tick(void* context) { redraw(static_cast<BackDisplayTestApp*>(context)); }

}  // namespace

int32_t back_display_test(void*) {
    BackDisplayTestApp test = {};
    // The callbacks keep a pointer to this local, which holds because the loop has ended before
    // the function returns.
    test.app = debug_app_alloc(16, 1, key_map, on_event, &test);
    Gui* gui = debug_app_get_gui(test.app);
    gui_lock(gui);
    Widget* system_back = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdBack);
    test.canvas = canvas_alloc(system_back, W, H);
    test.label = debug_app_label_alloc(debug_app_get_root(test.app, GuiDisplayIdFront), "", AlignCenter);
    debug_app_label_fit_front(test.label, TextAlignCenter);
    show_names(&test);
    gui_unlock(gui);

    debug_app_run_ticking(test.app, kRedrawMs, tick, &test);

    gui_lock(gui);
    label_free(test.label);
    canvas_free(test.canvas);
    gui_unlock(gui);
    debug_app_free(test.app);
    return 0;
}
