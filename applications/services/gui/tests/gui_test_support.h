// What the GUI service's tests and benchmark share: the service on its thread "Gui" beside the
// power service and both display services, with a test card, the charger, the front matrix and
// the back OLED models, and an input hub "input_events" of the test's own (what it publishes is
// what the input service would publish).
#pragma once

#include "gui_i.h"

#include <zelk/core/pubsub.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace gui_test {

struct Services {
    Gui* gui;
    ZelkPubSub* input_hub;
};

// Once per process; returns when both panels are lit (the front matrix warms up first), or
// with gui NULL when they did not light within 20 s.
Services start();

// Runs `body` in a firmware task under the GUI lock, as any thread other than the GUI thread
// calls the library.
void locked(Gui* gui, const std::function<void()>& body);

// Polls (every 2 ms) until `done` holds; false when `limit_ms` ran out first.
bool wait_until(const std::function<bool()>& done, int limit_ms = 20000);

// What a panel model shows now, decoded from what the display service sent it: the front
// matrix as red, green, blue bytes (72 x 16), the back OLED as grey bytes (160 x 80, its
// 4-bit levels times 17), as their PNG files hold them.
std::vector<uint8_t> panel_picture(GuiDisplayId display);
// A PNG of either panel's kind read back in that form; empty when it cannot be read.
std::vector<uint8_t> read_panel_png(GuiDisplayId display, const std::string& path);

// start() for the tests that compare the panels with the library's frames: the front display
// at full brightness, where the matrix shows a frame's own colours (the test card has no
// brightness setting, so the display would follow the dark light sensor to a quarter), and
// `files` (card path, bytes) written on the card, their folders made. NULL when the panels did
// not light or a file was not written.
Gui* start_at_full_brightness(const std::vector<std::pair<std::string, std::string>>& files);
// What the panel shows of a frame the library drew into the display's buffer: the front's
// bytes as they are (at full brightness), the back's grey at the OLED's 4 bits (the back
// display service's rule).
std::vector<uint8_t> as_panel_shows(GuiDisplayId display, std::vector<uint8_t> frame);

// Waits (20 s at most, the panels take frames on their own schedule) until the panel shows the
// picture of the PNG `golden`; "" then, else what differs, with the panel's picture kept beside
// the test's temporary files. With KIVO_UPDATE_GOLDEN set, `golden` is first written from the
// panel once a few more frames have reached both panels.
std::string check_panel_golden(GuiDisplayId display, const std::string& golden);
// The same against a picture of the panel's kind, waiting `limit_ms` at most; `name` names the
// kept picture.
std::string check_panel_shows(GuiDisplayId display, const std::vector<uint8_t>& want, const std::string& name,
                              int limit_ms = 20000);
// With KIVO_KEEP_PANEL_FRAMES=DIR set, writes what the panel shows as DIR/<name>.png, to be
// looked at by eye; the checks above keep each picture they found so.
void keep_panel_picture(GuiDisplayId display, const std::string& name);
// Returns once both panels took a few more frames: what was drawn before has been sent.
void settle_panels();

// The Main layer's root of `display`, and the deletion of every widget on it (under the lock).
Widget* main_root(Gui* gui, GuiDisplayId display);
void clear_main(Gui* gui, GuiDisplayId display);

}  // namespace gui_test
