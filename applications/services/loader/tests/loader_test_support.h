// Test rig for the loader: a "LoaderSrv" thread over test tables inside the
// simulated kernel, test applications that report what they were given, a
// hub recorder and a log capture. Everything here runs inside kernel tasks
// (kernel_test::run_in_task).
#pragma once

#include "loader_i.h"

#include <zelk/core/event_loop.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace loader_test {

// The test tables, in the loader's search order (settings, system, debug,
// applications). Rows:
//   settings: "Shared Name"/settings_shared (echo)
//   system:   "Power On"/power_on (echo), "Echo"/echo (echo)
//   debug:    "Stubborn"/stubborn (no signal callback; ends on thread flag
//             0x1 with 3), "debug_shared"/"Echo" (echo, shadowed by name)
//   apps:     "Shared Name"/app_shared (echo, shadowed), "Quick"/quick
//             (returns 7 at once), "Insomnia Safe"/safe (echo, flag
//             InsomniaSafe)
extern const LoaderAppTable kTables[kLoaderAppTableCount];

// What the running test application saw, written on its own thread.
struct AppTrace {
    std::atomic<int> starts{0};
    std::atomic<bool> running{false};
    std::atomic<bool> args_null{false};
    std::string args;
    std::string name;   // its thread name
    std::string appid;  // its thread's application id
    std::atomic<ZelkThreadId> thread{nullptr};
    std::atomic<ZelkEventLoop*> loop{nullptr};  // echo applications
    // Signals its callback received (echo applications), with their args.
    std::vector<std::pair<uint32_t, void*>> signals;
    std::atomic<size_t> signal_count{0};
    // Signal 101 holds the caller (the loader thread) until this is set.
    std::atomic<bool> release_hold{false};
    std::atomic<bool> holding{false};
};
AppTrace& trace();
void reset_trace();

// Polls `condition` every millisecond until it holds or `timeout_ms` pass.
bool wait_until(const std::function<bool()>& condition, uint32_t timeout_ms = 3000);

class Rig {
public:
    // Starts "LoaderSrv" with the test tables and the record "loader";
    // `autorun` is run as the autorun application before the loop.
    void start(const char* autorun = nullptr);
    // Stops the loop, then frees the loader and destroys the record. No
    // application may be running.
    void stop();
    Loader* loader() const { return loader_; }

    // Hub events in order since start.
    std::vector<LoaderEventType> events() const;
    bool wait_events(size_t count, uint32_t timeout_ms = 3000) const;

private:
    Loader* loader_ = nullptr;
    void* subscription_ = nullptr;
};

// Captures log text between start and stop, without colour sequences.
class LogCapture {
public:
    void start();
    std::string stop();
};

// Runtime once per process.
void start_runtime();

}  // namespace loader_test
