// The focus-timer service tests' fixture: a started service in a kernel task,
// the checkpoints a scenario records of the events on its hub, and the
// snapshots the tests hand it.
#pragma once

#include "kivo_timer_settings.h"
#include "kivo_timer_snapshot.h"
#include "kivo_timer_test_support.h"
#include "kivo.h"
#include "kernel_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kivo_timer_service_test {

using namespace kivo_timer_test;
using Events = std::vector<std::string>;

// One checkpoint of a scenario: what the hub carried since the previous one.
struct Checkpoint {
    std::string label;
    Events events;
};
using Trail = std::vector<Checkpoint>;

class KivoTimerService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_runtime(); }
    void SetUp() override {
        fake_files().reset();
        fake_app().reset();
    }

    // Runs `body` with a started service, in a task.
    template <typename Body>
    void run(Body body) {
        kernel_test::run_in_task([&] {
            Rig rig;
            rig.start();
            body(rig);
            rig.stop();
        });
    }

    // Timer events since the previous checkpoint. UserInteracted events,
    // which follow user actions by a second of kernel time, are left out
    // here and checked on their own where they matter.
    static void mark(Trail& trail, Rig& rig, const std::string& label) {
        Events events;
        for(std::string& e : rig.take()) {
            if(e.rfind("User(", 0) != 0) events.push_back(std::move(e));
        }
        trail.push_back({label, events});
    }

    static void expect_trail(const Trail& got, const Trail& expected) {
        ASSERT_EQ(got.size(), expected.size());
        for(size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].label, expected[i].label);
            EXPECT_EQ(got[i].events, expected[i].events) << "at " << expected[i].label;
        }
    }
};

// Waits in the task, a second of kernel time at most, until the desktop has
// been asked `count` times in all.
inline void wait_replace_calls(int count) {
    for(int i = 0; i < 1000 && fake_app().replace_calls.load() < count; ++i) zelk_delay_ms(1);
}

inline KivoTimerSnapshot simple_snapshot(int64_t stamp, uint32_t left_ms, bool paused) {
    KivoTimerSnapshot s{};
    s.type = KivoTimerSnapshotTypeSimple;
    s.timestamp_ms = stamp;
    memcpy(s.simple.common.card_id, "00000000-0000-0000-0000-000000000000", 37);
    s.simple.common.is_paused = paused;
    s.simple.time_left_ms = left_ms;
    return s;
}

inline KivoTimerSnapshot interval_snapshot(int64_t stamp, uint32_t index, uint32_t total_ms, uint32_t left_ms,
                                           bool paused) {
    KivoTimerSnapshot s{};
    s.type = KivoTimerSnapshotTypeInterval;
    s.timestamp_ms = stamp;
    memcpy(s.interval.common.card_id, "00000000-0000-0000-0000-000000000000", 37);
    s.interval.common.is_paused = paused;
    s.interval.state = {index, total_ms, left_ms};
    s.interval.settings = {1500000, 300000, 4, false};
    return s;
}

}  // namespace kivo_timer_service_test
