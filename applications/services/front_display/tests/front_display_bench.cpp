// Not a test: the matrix frame's encoding beside a plain copy of the same
// 3456 bytes, and the sustained frame rate of the front pipeline (driver,
// row scan and transfer on the chip models) while a drawer always has a
// newer frame ready. Prints its figures.
#include "front_display_driver.h"

#include <zelk_hal.h>
#include <zelk_hal_gpio.h>

#include <zelk/core/kernel.h>
#include <zelk/core/semaphore.h>

#include <board/led_matrix.h>
#include <chip/models.h>

#include "kernel_test_support.h"
#include "runtime_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Passes each completion from the interrupt to the drawing loop. It must exist before the first
// callback, which releases it unconditionally.
ZelkSemaphore* s_done = nullptr;
std::atomic<uint32_t> s_callbacks{0};

void frame_done(void*) {
    s_callbacks++;
    zelk_semaphore_release(s_done);
}

// Neighbouring bytes differ by 7, so no pixel is all zero and the encoder's shortcut for black
// pixels is not taken. Frames 1 and 2 differ by 13 in every byte.
std::vector<uint8_t> frame_number(uint32_t n) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); ++i) frame[i] = (uint8_t)(i * 7 + n * 13);
    return frame;
}

// Times both jobs with the same work around them: one input byte changed and one output byte read
// per round.
void encode_figures() {
    std::vector<uint16_t> index(FRONT_DISPLAY_PIXELS), gamma(256);
    led_driver_build_index_lut(index.data());
    front_display_gamma_lut_generate(gamma.data(), 100, FRONT_DISPLAY_GAMMA);
    std::vector<uint8_t> frame = frame_number(1), out(LED_DRIVER_BUFFER_SIZE), copy(FRONT_DISPLAY_FRAME_SIZE);
    constexpr int kRounds = 20000;
    // Volatile, so that the results count as used and the optimiser cannot drop the loops as dead
    // code.
    volatile uint8_t sink = 0;
    auto t0 = Clock::now();
    for(int i = 0; i < kRounds; ++i) {
        frame[i % frame.size()] = (uint8_t)i;
        led_driver_encode_buffer(out.data(), frame.data(), index.data(), gamma.data());
        sink = sink + out[i % out.size()];
    }
    auto t1 = Clock::now();
    for(int i = 0; i < kRounds; ++i) {
        frame[i % frame.size()] = (uint8_t)i;
        memcpy(copy.data(), frame.data(), copy.size());
        sink = sink + copy[i % copy.size()];
    }
    auto t2 = Clock::now();
    // The loop's own work is included, which weighs more on the short copy than on the encoding.
    double encode_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
    double copy_us = std::chrono::duration<double, std::micro>(t2 - t1).count() / kRounds;
    printf("encode one frame (3456 -> 13824 bytes): %.2f us\n", encode_us);
    printf("memcpy of 3456 bytes:                   %.3f us (encode / copy: %.0f x)\n", copy_us, encode_us / copy_us);
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number reads as 0, and then no frame is drawn.
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    encode_figures();
    char folder[] = "/tmp/front_display_bench_XXXXXX";
    if(!mkdtemp(folder)) return 1;
    chip_set_state_folder(folder);
    chip_set_reset_handler([] {});
    board_led_matrix_attach();
    runtime_test::start();
    double fps = 0;
    uint64_t matrix_frames = 0;
    uint32_t sent = 0;
    kernel_test::run_in_task([&] {
        zelk_hal_init_early();
        zelk_hal_init();
        zelk_hal_display_power_pin_init();
        zelk_hal_display_power_enable();
        // Starts empty, so the first acquire waits for a real completion.
        s_done = zelk_semaphore_alloc(4, 0);
        front_display_scan_init();
        front_display_driver_init(100);
        // Must follow the driver's init, which clears the callback.
        front_display_driver_set_update_callback(frame_done, nullptr);
        // The scan has to run before the driver's start, which waits for blank frames that only
        // TIM5's interrupt sets going.
        front_display_scan_start();
        front_display_driver_start();
        std::vector<uint8_t> frames[2] = {frame_number(1), frame_number(2)};
        // Read after the warm-up, to leave out the blank frames the matrix has already shown. The
        // callback count needs no such base, since warm-up frames do not call back.
        uint64_t before = board_led_matrix_view().frames;
        auto start = Clock::now();
        // A new frame is always waiting: each completion arms the next.
        while(Clock::now() - start < std::chrono::seconds(seconds)) {
            front_display_driver_send_frame(frames[sent % 2].data());
            sent++;
            // Also what makes it valid to encode the next frame, as the driver's buffer is free
            // again. A stalled pipeline ends the loop on the timeout, with one more frame armed
            // than called back.
            if(zelk_semaphore_acquire(s_done, 1000) != ZelkStatusOk) break;
        }
        // Measured rather than taken from the argument, because the last frame may finish after
        // the deadline.
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        fps = s_callbacks.load() / elapsed;
        matrix_frames = board_led_matrix_view().frames - before;
        // The scan goes first: its TIM5 interrupt could otherwise start a transfer on a DMA
        // channel the driver has already given back.
        front_display_scan_deinit();
        front_display_driver_deinit();
    });
    printf(
        "front pipeline, continuous drawing: %.1f frames/s (aim 62.5), %u armed, %u called back, %llu shown "
        "by the matrix\n",
        fps, sent, s_callbacks.load(), (unsigned long long)matrix_frames);
    return 0;
}
