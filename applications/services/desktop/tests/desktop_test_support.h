// Test rig for the desktop: a loader on "LoaderSrv" over tables that carry
// the device's application names (every application an echo application
// but "Stubborn", which has no signal callback), the desktop on
// "DesktopSrv" with its overlay on the front display of the fixture's
// library, and a switch-position state the test sets as the input service
// would. Runs in the tests' GUI thread (anim_test_main.cpp).
#pragma once

#include "anim_test_env.h"
#include "desktop_i.h"
#include "loader_i.h"
#include "log_capture.h"

#include <zelk/core/thread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop_test {

// What the test applications saw, in order.
struct Start {
    std::string name;  // the thread name
    std::string args;  // "-" for none
};
std::vector<Start> starts();
size_t start_count();
// ZelkSignalAboutToExit calls received by applications.
size_t about_to_exit_count();

// Holds: while armed, the named point keeps the thread that reached it
// until released.
struct Hold {
    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    void arm() {
        released = false;
        holding = false;
        armed = true;
    }
    void release() {
        armed = false;
        released = true;
    }
    // On the thread to hold.
    void reach();
};
// The running application's ZelkSignalAboutToExit callback (on the loader
// thread, so the desktop waits in loader_send_signal).
extern Hold g_hold_about_to_exit;
// The loader's publication of ApplicationStopped, after the desktop's own
// hub callback (so the desktop has the stop and waits in its next loader call).
extern Hold g_hold_stopped;

bool wait_until(const std::function<bool()>& condition, uint32_t timeout_ms = 10000);

class DesktopTest : public AnimTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the loader, then the desktop with the switch at `position`.
    void start_desktop(uint8_t position);
    // As the input service reports a position.
    void set_switch(uint8_t position);
    // Waits for `count` application starts in all; the last one.
    Start wait_starts(size_t count);
    // True while the overlay says a transition is under way.
    bool transition_shown();
    // Ends the running echo application as if it had returned by itself.
    void end_running_app();
    void end_stubborn_app();

    // Whether the desktop logs `line` at Debug within `timeout_ms`. Polls the
    // capture, so that the simulated clock moves while the test waits.
    bool debug_logged_within(const std::string& line, uint32_t timeout_ms);

    Desktop* desktop() const;
    Loader* loader() const;
    DesktopOverlay* overlay() const;
    log_capture::LogCapture* log() { return log_.get(); }

private:
    std::unique_ptr<log_capture::LogCapture> log_;
    ZelkState* switch_state_ = nullptr;
};

}  // namespace desktop_test
