// "FrontDisplayTest": fourteen test patterns in seven colours on the LED
// matrix, redrawn every 16 ms (the animated ones advance a frame each time),
// the pattern's and colour's names on the back display. Short Ok or Start:
// next pattern; short Up / Down: previous / next colour; long Start: the
// matrix supply switched off; short Back exits.
#include <canvas.h>
#include <debug_app.h>
#include <flex_layout.h>
#include <zelk_hal_gpio.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace {

constexpr int32_t W = GUI_FRONT_WIDTH;
constexpr int32_t H = GUI_FRONT_HEIGHT;
constexpr uint32_t kRedrawMs = 16;

typedef enum : uint8_t {
    FrontDisplayTestAppEventNextPattern = 0,
    FrontDisplayTestAppEventPrevPattern = 1,
    FrontDisplayTestAppEventNextColor = 2,
    FrontDisplayTestAppEventPrevColor = 3,
    FrontDisplayTestAppEventDisplayPower = 4,
    FrontDisplayTestAppEventTick = 5,
    FrontDisplayTestAppEventExit = 6,
} FrontDisplayTestAppEvent;

struct FrontDisplayTestColor {
    const char* name;
    uint32_t rgb;
};
// The gradient drawings count on every channel here being 0x00 or 0xFF. The table's order is the
// order in which Down steps.
constexpr FrontDisplayTestColor front_display_test_color[] = {
    {"Red", 0xFF0000},  {"Green", 0x00FF00},  {"Blue", 0x0000FF},  {"Yellow", 0xFFFF00},
    {"Cyan", 0x00FFFF}, {"Purple", 0xFF00FF}, {"White", 0xFFFFFF},
};
constexpr uint32_t kColorCount = sizeof(front_display_test_color) / sizeof(front_display_test_color[0]);

// Every drawing gets the canvas cleared to black, the colour and the number
// of redraws so far.
typedef void (*PatternDraw)(Canvas* canvas, Color color, uint32_t frame);

void draw_chess(Canvas* canvas, Color color, uint32_t) {
    for(int32_t y = 0; y < H; ++y) {
        for(int32_t x = 0; x < W; ++x) {
            // Squares of 4 by 4 pixels, lit where column and row have the same parity: the ones at
            // (0, 0) and (4, 4) are lit, the one at (4, 0) stays dark.
            if((x / 4) % 2 == (y / 4) % 2) canvas_draw_pixel(canvas, x, y, color);
        }
    }
}

// The colour argument goes unused here, as redraw has already set it as the canvas's line and fill
// colour; only the drawings that set single pixels need it passed in.
void draw_horizontal_lines(Canvas* canvas, Color, uint32_t) {
    for(int32_t y = 0; y < H; y += 2) canvas_draw_line(canvas, 0, y, W - 1, y);
}

void draw_vertical_lines(Canvas* canvas, Color, uint32_t) {
    for(int32_t x = 0; x < W; x += 2) canvas_draw_line(canvas, x, 0, x, H - 1);
}

void draw_full_fill(Canvas* canvas, Color, uint32_t) { canvas_draw_rect(canvas, 0, 0, W, H, true); }

// With the matrix 72 pixels wide the bars start at 0, 24 and 48, so a width below 24 keeps them
// apart. The animated callers pass 0 once in every cycle, which draws nothing.
void draw_bars(Canvas* canvas, int32_t width) {
    if(width <= 0) return;
    for(int32_t x : {0, W / 3, 2 * W / 3}) canvas_draw_rect(canvas, x, 0, width, H, true);
}

void draw_rectangulars(Canvas* canvas, Color, uint32_t) { draw_bars(canvas, W / 6); }

void draw_cross(Canvas* canvas, Color, uint32_t) {
    canvas_draw_line(canvas, 0, 0, W - 1, H - 1);
    canvas_draw_line(canvas, 0, H - 1, W - 1, 0);
}

void draw_frame(Canvas* canvas, Color, uint32_t) { canvas_draw_rect(canvas, 0, 0, W, H, false); }

void draw_gradient(Canvas* canvas, Color color, uint32_t) {
    for(int32_t x = 0; x < W; ++x) {
        const uint32_t k = 255 - (uint32_t)x * 255 / W;
        // The cast keeps the low byte of the product. For a channel of 255 that is 256 - k, so the
        // brightness rises to the right: on 72 columns x = 0 has k = 255 and level 1, x = 71 has k
        // = 4 and level 252. A channel of 0 stays dark. The values go in as blue, green, red.
        const Color c = {(uint8_t)(color.b * k), (uint8_t)(color.g * k), (uint8_t)(color.r * k), 255};
        for(int32_t y = 0; y < H; ++y) canvas_draw_pixel(canvas, x, y, c);
    }
}

void draw_gradient_low(Canvas* canvas, Color color, uint32_t) {
    for(int32_t x = 0; x < W; ++x) {
        // The column number itself is the level, at most 71 of 255 on 72 columns. It goes to the
        // channels the colour has: Yellow at x = 40 is red 40, green 40, blue 0.
        const auto level = (uint8_t)x;
        const Color c = {color.b ? level : (uint8_t)0, color.g ? level : (uint8_t)0, color.r ? level : (uint8_t)0, 255};
        for(int32_t y = 0; y < H; ++y) canvas_draw_pixel(canvas, x, y, c);
    }
}

// The width runs from 0 to 23 on a 72-pixel matrix and then starts again, a cycle of 24 redraws or
// about 384 ms.
void draw_animated_fill(Canvas* canvas, Color, uint32_t frame) { draw_bars(canvas, (int32_t)(frame % (W / 3))); }

// Grows twice as fast: widths 0, 2, 4 up to 22 and then again, so a cycle takes 12 redraws.
void draw_animated_half_fill(Canvas* canvas, Color, uint32_t frame) {
    draw_bars(canvas, (int32_t)((2 * frame) % (W / 3)));
}

// Each pixel is lit with a chance of 1 in one_in, decided anew on every redraw, so one_in = 4
// lights about a quarter of the matrix. one_in is the divisor and must not be zero.
void draw_noise(Canvas* canvas, Color color, int one_in) {
    for(int32_t y = 0; y < H; ++y) {
        for(int32_t x = 0; x < W; ++x) {
            if(rand() % one_in == 0) canvas_draw_pixel(canvas, x, y, color);
        }
    }
}

void draw_noise_10(Canvas* canvas, Color color, uint32_t) { draw_noise(canvas, color, 10); }
void draw_noise_25(Canvas* canvas, Color color, uint32_t) { draw_noise(canvas, color, 4); }
void draw_noise_50(Canvas* canvas, Color color, uint32_t) { draw_noise(canvas, color, 2); }

struct FrontDisplayTestPatternRow {
    PatternDraw draw;
    const char* name;
};
constexpr FrontDisplayTestPatternRow front_display_test_pattern[] = {
    {draw_chess, "Chess"},
    {draw_horizontal_lines, "Horizontal Lines"},
    {draw_vertical_lines, "Vertical Lines"},
    {draw_full_fill, "Full Fill"},
    {draw_rectangulars, "Rectangulars"},
    {draw_cross, "Cross"},
    {draw_frame, "Frame"},
    {draw_gradient, "Gradient"},
    {draw_gradient_low, "Gradient Low Brightness"},
    {draw_animated_fill, "Animated Rectangulars Fill"},
    {draw_animated_half_fill, "Animated Rectangulars Half Fill"},
    {draw_noise_10, "Animated Fill 10% Noise"},
    {draw_noise_25, "Animated Fill 25% Noise"},
    {draw_noise_50, "Animated Fill 50% Noise"},
};
constexpr uint32_t kPatternCount = sizeof(front_display_test_pattern) / sizeof(front_display_test_pattern[0]);

struct FrontDisplayTestApp {
    DebugApp* app;
    Canvas* canvas;
    Label* pattern_label;
    Label* color_label;
    uint32_t pattern;
    uint32_t color;
    // Runs on across pattern changes, so an animated pattern starts at whatever width the count
    // gives.
    uint32_t frame;
    bool display_off;
};

uint32_t key_map(const InputEvent* event, bool* consumed, void*) {
    *consumed = true;
    // Comes before the test for short events, which would drop a long one.
    if(event->key == InputKeyStart && event->type == InputTypeLong) return FrontDisplayTestAppEventDisplayPower;
    // consumed is already true here, so the other event types are taken as well, whatever the key;
    // only a short event of an unlisted key is passed on.
    if(event->type != InputTypeShort) return kDebugAppNoEvent;
    switch(event->key) {
    case InputKeyOk:
    case InputKeyStart: return FrontDisplayTestAppEventNextPattern;
    case InputKeyUp: return FrontDisplayTestAppEventPrevColor;
    case InputKeyDown: return FrontDisplayTestAppEventNextColor;
    case InputKeyBack: return FrontDisplayTestAppEventExit;
    default: *consumed = false; return kDebugAppNoEvent;
    }
}

// Under the GUI lock.
void show_names(FrontDisplayTestApp* test) {
    label_set_text_fmt(test->pattern_label, "Pattern: %s", front_display_test_pattern[test->pattern].name);
    label_set_text_fmt(test->color_label, "Color: %s", front_display_test_color[test->color].name);
}

void redraw(FrontDisplayTestApp* test) {
    const Color color = color_hex_to_rgb(front_display_test_color[test->color].rgb);
    Gui* gui = debug_app_get_gui(test->app);
    gui_lock(gui);
    canvas_draw_begin(test->canvas);
    canvas_clear(test->canvas);
    canvas_set_fill_color(test->canvas, color);
    canvas_set_line_color(test->canvas, color);
    canvas_set_line_width(test->canvas, 1);
    front_display_test_pattern[test->pattern].draw(test->canvas, color, test->frame);
    canvas_draw_end(test->canvas);
    gui_unlock(gui);
    test->frame++;
}

void on_event(uint32_t event, void* context) {
    auto* test = static_cast<FrontDisplayTestApp*>(context);
    switch(event) {
    case FrontDisplayTestAppEventNextPattern: test->pattern = (test->pattern + 1) % kPatternCount; break;
    case FrontDisplayTestAppEventPrevPattern:
        test->pattern = (test->pattern + kPatternCount - 1) % kPatternCount;
        break;
    case FrontDisplayTestAppEventNextColor: test->color = (test->color + 1) % kColorCount; break;
    // The count is added first because the index is unsigned: 0 + 7 - 1 gives 6, White, while 0 -
    // 1 would wrap to 4294967295, which % 7 turns into 3, Yellow.
    case FrontDisplayTestAppEventPrevColor: test->color = (test->color + kColorCount - 1) % kColorCount; break;
    case FrontDisplayTestAppEventDisplayPower:
        // The names do not change, so this case returns without touching the labels. Redraws go on
        // while the supply is off.
        test->display_off = true;
        zelk_hal_display_power_disable();
        return;
    case FrontDisplayTestAppEventTick: redraw(test); return;
    case FrontDisplayTestAppEventExit: debug_app_exit(test->app); return;
    default: return;
    }
    Gui* gui = debug_app_get_gui(test->app);
    gui_lock(gui);
    show_names(test);
    gui_unlock(gui);
}

void tick(void* context) { redraw(static_cast<FrontDisplayTestApp*>(context)); }

}  // namespace

int32_t front_display_test_app(void*) {
    FrontDisplayTestApp test = {};
    test.app = debug_app_alloc(16, 1, key_map, on_event, &test);
    Gui* gui = debug_app_get_gui(test.app);
    gui_lock(gui);
    test.canvas = canvas_alloc(debug_app_get_root(test.app, GuiDisplayIdFront), W, H);
    // The column holds the help text and both name labels, which have no free call of their own:
    // the one for the column covers them.
    FlexLayout* column = flex_layout_alloc(debug_app_get_root(test.app, GuiDisplayIdBack), FlexLayoutTypeColumn);
    Widget* base = flex_layout_get_base(column);
    Label* help = label_alloc(base);
    label_set_text(help, "Start/Ok - change pattern\nEncoder - change color");
    // The small font keeps each line of the help on one line of the display.
    label_set_font(help, GuiFontQf4x5);
    test.pattern_label = label_alloc(base);
    test.color_label = label_alloc(base);
    show_names(&test);
    gui_unlock(gui);

    debug_app_run_ticking(test.app, kRedrawMs, tick, &test);

    // The supply line is released again, so that the next application's
    // frames reach the matrix (the front display service restarts it on the
    // line's rising edge).
    if(test.display_off) zelk_hal_display_power_enable();
    // The loop has stopped by now, so no redraw can touch the canvas again. debug_app_free comes
    // last because it closes the record that gui was opened from.
    gui_lock(gui);
    flex_layout_free(column);
    canvas_free(test.canvas);
    gui_unlock(gui);
    debug_app_free(test.app);
    return 0;
}
