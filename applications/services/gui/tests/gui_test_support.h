// What the GUI service's tests and benchmark share: the service on its thread "Gui" beside the
// power service and both display services, with a test card, the charger, the front matrix and
// the back OLED models, and an input hub "input_events" of the test's own (what it publishes is
// what the input service would publish).
#pragma once

#include "gui_i.h"

#include <zelk/core/pubsub.h>

#include <functional>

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

}  // namespace gui_test
