// Golden frames: a display's frame compared with a reference PNG kept in tests/golden/.
//
// The front (RGB888) compares as an RGB PNG, the back (L8) as a grey PNG, pixel for pixel. On a
// mismatch, or when there is no reference yet, the actual frame is written to
// <build>/lvgl_frames/<name>.actual.png for a person to look at; every check also writes
// <name>.x8.png there, scaled up 8 times. LVGL_GOLDEN_UPDATE=1 in the environment writes the
// reference instead (review it by eye before keeping it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lvgl.h"

// Texts that a scene scrolls, marquees or clips on purpose (a ticker, a long mode shown as such),
// or draws with the replacement box of a missing glyph: the legibility check holds every other
// text to fit its box and to have its glyphs.
using GoldenOnPurpose = std::vector<std::string>;

// "" when the frame matches the reference <dir>/<name>.png and the scene on the display is
// legible (legibility.h); otherwise what differs (first pixel, count), what is missing, or the
// legibility check's findings, one a line. Writing references (LVGL_GOLDEN_UPDATE=1) still
// fails an illegible scene, so that no reference keeps a fault.
std::string golden_check_in(const char* dir, const char* name, lv_display_t* disp, const GoldenOnPurpose& on_purpose = {});
// The library's references, in lib/lvgl/tests/golden.
std::string golden_check(const char* name, lv_display_t* disp, const GoldenOnPurpose& on_purpose = {});
// The legibility check of the scene on `disp` alone, "" when it is legible, else one line per
// finding after "<name>: ". Its result is kept as <build>/legibility/<dir in the sources>/<name>.txt
// ("legible" or the findings, then the texts excused on purpose) for the screens page.
std::string golden_legibility(const char* dir, const char* name, lv_display_t* disp, const GoldenOnPurpose& on_purpose = {});
// Writes the frame scaled up (x8) as <build>/lvgl_frames/<name>.x8.png.
void golden_write_scaled(const char* name, lv_display_t* disp);
// The path of a file in <build>/lvgl_frames (made if missing), for pictures handed to checkers.
std::string golden_frames_path(const char* file);
// A PNG file of w x h pixels, 3 channels (R, G, B) or 1 (grey), for fixtures.
void golden_write_png(const std::string& path, const uint8_t* px, unsigned w, unsigned h, unsigned channels);
