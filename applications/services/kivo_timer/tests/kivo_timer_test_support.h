// Test doubles for the focus-timer service: an in-memory settings store
// behind the settings file seam, a wall clock the test moves, a recorder of
// hub events, fakes for the application and desktop calls, and a rig that
// runs the service on its own thread "KivoTimer" inside the simulated kernel.
#pragma once

#include "kivo_timer.h"
#include "kivo_timer_api.h"
#include "kivo_timer_i.h"
#include "kivo_timer_settings_file.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace kivo_timer_test {

// In-memory files keyed by path. Opens and closes are counted so that tests
// can check every handle is closed.
struct FakeFiles {
    std::map<std::string, std::string> files;
    bool fail_open_write = false;  // a save cannot create its file
    size_t short_read_by = 0;      // bytes missing from each read
    size_t short_write_by = 0;     // a save is cut short
    int opens = 0;
    int closes = 0;

    void install();
    void reset();
};
FakeFiles& fake_files();

// The wall clock the service reads; counts its reads so that a test can
// wait for the poll that saw a new time.
struct FakeClock {
    std::atomic<int64_t> now_ms{0};
    std::atomic<uint32_t> reads{0};
    void install();
};
FakeClock& fake_clock();

// Fakes of the application's and the desktop's calls.
struct FakeApp {
    std::atomic<int> show_calls{0};
    std::atomic<int> exit_calls{0};
    std::atomic<int> replace_calls{0};
    std::atomic<int> replace_refusals{0};  // the next N switch requests find the queue full
    std::string last_replace;              // "name args"
    void install();
    void reset();
};
FakeApp& fake_app();

// Text form of one hub event: "Tick(3/297)", "Mode(Interval)",
// "State(Rest)", "Ended(false)", "Paused(true)", "User(SIMPLE)".
std::string describe(const KivoTimerEvent& event);

// Runs the service on its own thread for one test body (in a task).
class Rig {
public:
    // Starts the service (loading its settings) and subscribes the recorder.
    void start();
    // Unsubscribes, stops the loop and frees the service.
    void stop();
    KivoTimer* timer() const { return timer_; }

    // Events published since the previous take.
    std::vector<std::string> take();
    // Last UserInteracted snapshot recorded.
    KivoTimerSnapshot last_user_snapshot();

    // Sets the clock to start + `ms` and waits until a poll has seen it and
    // finished; false when no poll came (the clock is not counting).
    bool at(int64_t ms);
    // Waits for the next poll at the current time.
    bool poll();
    // Sets the clock without waiting for a poll, then lets `settle_ms` of
    // kernel time pass and waits for the service to be idle.
    void at_idle(int64_t ms, uint32_t settle_ms = 120);
    int64_t start_ms() const { return start_ms_; }

private:
    bool wait_for_poll();
    void barrier();
    KivoTimer* timer_ = nullptr;
    void* thread_ = nullptr;
    void* subscription_ = nullptr;
    int64_t start_ms_ = 1765800000000;  // an arbitrary wall-clock origin
    size_t taken_ = 0;
};

// Config helpers.
KivoTimerConfig simple_config(uint32_t time_mn, bool demo = false);
KivoTimerConfig interval_config(uint32_t cycles, uint32_t work_mn, uint32_t rest_mn, bool autostart);

// Runtime, clock, files and app fakes, once per process.
void start_runtime();

}  // namespace kivo_timer_test
