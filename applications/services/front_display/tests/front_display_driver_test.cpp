// The matrix driver and row scan on the chip models, with the matrix model
// decoding what OCTOSPI1 and SPI2 carried: configuration, the warm-up and
// frames arriving later, from the transfer's interrupt.
#include "front_display_driver.h"

#include <zelk_hal.h>
#include <zelk_hal_gpio.h>

#include <zelk/core/kernel.h>
#include <zelk/core/semaphore.h>

#include <board/led_matrix.h>
#include <chip/models.h>

#include "kernel_test_support.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

struct Calls {
    std::atomic<uint32_t> count{0};
    std::atomic<bool> inside_send{false};
    std::atomic<bool> called_inside_send{false};
    std::atomic<uint64_t> passes_at_call{0};
    ZelkSemaphore* done = nullptr;
};
Calls s_calls;
bool s_running = false;

// Polls `done` until it holds or the limit passes (generous, for a loaded
// host): the models run on their own threads.
bool wait_until(const std::function<bool()>& done, int limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while(!done()) {
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void frame_done(void* context) {
    auto* calls = static_cast<Calls*>(context);
    if(calls->inside_send.load()) calls->called_inside_send = true;
    calls->passes_at_call = chip_scan_stats().passes;
    calls->count++;
    zelk_semaphore_release(calls->done);
}

class FrontDisplayDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/front_display_driver_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        board_led_matrix_attach();
        runtime_test::start();
        kernel_test::run_in_task([] {
            zelk_hal_init_early();
            zelk_hal_init();
            // The matrix's supply: the line released to its pull-up.
            zelk_hal_display_power_pin_init();
            zelk_hal_display_power_enable();
            s_calls.done = zelk_semaphore_alloc(16, 0);
        });
    }

    void TearDown() override {
        if(s_running) stop_matrix();
    }

    static void start_matrix(uint8_t brightness) {
        s_running = true;
        kernel_test::run_in_task([&] {
            front_display_scan_init();
            front_display_driver_init(brightness);
            front_display_driver_set_update_callback(frame_done, &s_calls);
            front_display_scan_start();
            front_display_driver_start();
        });
    }

    static void stop_matrix() {
        s_running = false;
        kernel_test::run_in_task([] {
            front_display_scan_deinit();
            front_display_driver_deinit();
        });
    }

    // Sends a frame; true once its callback came (within a generous limit).
    static bool send(const std::vector<uint8_t>& frame, uint64_t* passes_at_arm = nullptr) {
        bool called = false;
        kernel_test::run_in_task([&] {
            if(passes_at_arm) *passes_at_arm = chip_scan_stats().passes;
            s_calls.inside_send = true;
            front_display_driver_send_frame(frame.data());
            s_calls.inside_send = false;
            called = zelk_semaphore_acquire(s_calls.done, 5000) == ZelkStatusOk;
        });
        return called;
    }
};

std::vector<uint8_t> gradient() {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(uint32_t y = 0; y < 16; ++y) {
        for(uint32_t x = 0; x < 72; ++x) {
            uint8_t* p = &frame[(y * 72 + x) * 3];
            p[0] = (uint8_t)(y * 17);        // blue down
            p[1] = (uint8_t)(x * 255 / 71);  // green across
            p[2] = (uint8_t)(255 - x * 3);   // red back
        }
    }
    return frame;
}

TEST_F(FrontDisplayDriverTest, WarmUpThenFramesCallBackFromTheTransferInterrupt) {
    start_matrix(100);
    BoardMatrixView v = board_led_matrix_view();
    // Configuration in order, each after Preactive, with its values for
    // blue, green, red three times over.
    std::vector<BoardMatrixRegisterWrite> log = board_led_matrix_register_log(true);
    ASSERT_EQ(log.size(), 5u);
    for(size_t i = 0; i < 5; ++i) {
        const LedDriverRegWrite& w = led_driver_init_table[i];
        EXPECT_EQ(log[i].command, w.command) << i;
        std::vector<uint16_t> words;
        for(int r = 0; r < 3; ++r) words.insert(words.end(), {w.values[2], w.values[1], w.values[0]});
        EXPECT_EQ(log[i].words, words) << i;
    }
    EXPECT_TRUE(v.outputs_enabled);
    // Eleven blank frames, ten with VSYNC; the rows come on with the
    // eleventh, and nothing has called back.
    EXPECT_EQ(v.frames, 11u);
    EXPECT_EQ(v.vsyncs, 10u);
    // The rows follow at the next pass over the table: a whole pass of them
    // has been shifted once the last 24 lines hold no blank one.
    EXPECT_TRUE(wait_until([] {
        BoardMatrixView view = board_led_matrix_view();
        return view.rows_enabled && std::find(view.last_rows.begin(), view.last_rows.end(), FRONT_DISPLAY_SCAN_BLANK) ==
                                        view.last_rows.end();
    }));
    EXPECT_EQ(front_display_driver_refresh_count(), 11u);
    EXPECT_EQ(s_calls.count.load(), 0u);
    for(uint8_t b : board_led_matrix_shown()) ASSERT_EQ(b, 0);
    // The row-select table in scan order.
    std::vector<uint8_t> rows = board_led_matrix_view().last_rows;
    ASSERT_EQ(rows.size(), FRONT_DISPLAY_SCAN_LINES);
    std::vector<uint8_t> order(front_display_scan_order, front_display_scan_order + FRONT_DISPLAY_SCAN_LINES);
    std::rotate(order.begin(), std::find(order.begin(), order.end(), rows[0]), order.end());
    EXPECT_EQ(rows, order);

    // The first real frame calls back, later, from the interrupt: not inside
    // the call that armed it, and only after a pass boundary.
    std::vector<uint8_t> frame = gradient();
    uint64_t passes_at_arm = 0;
    ASSERT_TRUE(send(frame, &passes_at_arm));
    EXPECT_FALSE(s_calls.called_inside_send.load());
    EXPECT_GT(s_calls.passes_at_call.load(), passes_at_arm);
    EXPECT_EQ(board_led_matrix_view().vsyncs, 10u);  // no VSYNC after warm-up
    // The frame is blue, green, red; the picture red, green, blue. The
    // callback says the transfer is done; the matrix model decodes the
    // bytes on its own thread, so the picture may follow a moment later.
    auto differs_at = [&frame](const std::vector<uint8_t>& shown) {
        for(size_t i = 0; i < frame.size(); ++i) {
            int sent = frame[i], seen = shown[i - i % 3 + 2 - i % 3];
            if(sent >= 8 ? std::abs(seen - sent) > 2 : seen > 8) return i;
        }
        return frame.size();
    };
    wait_until([&] { return differs_at(board_led_matrix_shown()) == frame.size(); });
    std::vector<uint8_t> shown = board_led_matrix_shown();
    size_t i = differs_at(shown);
    ASSERT_EQ(i, frame.size()) << "byte " << i << " sent " << (int)frame[i] << ", seen "
                               << (int)shown[i - i % 3 + 2 - i % 3];
    // And every frame after it.
    for(int i = 0; i < 3; ++i) ASSERT_TRUE(send(frame));
    EXPECT_EQ(s_calls.count.load(), 4u);
}

TEST_F(FrontDisplayDriverTest, RestartRunsTheWholeSequenceAgain) {
    start_matrix(50);
    uint64_t vsyncs = board_led_matrix_view().vsyncs;
    board_led_matrix_register_log(true);
    stop_matrix();
    EXPECT_FALSE(board_led_matrix_view().shown);
    start_matrix(50);
    EXPECT_EQ(board_led_matrix_view().vsyncs, vsyncs + 10);
    EXPECT_EQ(board_led_matrix_register_log(true).size(), 5u);
    EXPECT_TRUE(wait_until([] { return board_led_matrix_view().shown; }));
    // Half brightness: white shows at the curve's value for 32767 of 65535.
    std::vector<uint8_t> white(FRONT_DISPLAY_FRAME_SIZE, 255);
    ASSERT_TRUE(send(white));
    // 255 x 0.5 ^ 0.35, once the model has decoded what was sent.
    wait_until([] { return std::abs(board_led_matrix_shown()[0] - 200) <= 1; });
    EXPECT_NEAR(board_led_matrix_shown()[0], 200, 1);
}

}  // namespace
