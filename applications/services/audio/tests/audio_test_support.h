// What tests that play sounds through the audio service share: the board and the HAL over a
// fresh test card, the service on its thread, and waiting for a playback to end on the audio
// interface's model, which records what the speaker got.
#pragma once

#include <audio.h>
#include <zelk_hal.h>

#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <board/amplifier.h>
#include <chip/models.h>
#include <chip/reset.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "storage_test_support.h"

namespace audio_test {

// A state folder under /tmp named after `name`, the amplifier, the storage service on a fresh
// card (its record created) and the HAL; returns the storage record.
inline Storage* start_board(const std::string& name) {
    std::string folder = "/tmp/" + name + "_XXXXXX";
    EXPECT_NE(mkdtemp(folder.data()), nullptr);
    chip_set_state_folder(folder.c_str());
    chip_set_reset_handler([] {});
    board_amplifier_attach();
    Storage* storage = storage_test::start();
    kernel_test::run_in_task([storage] {
        zelk_record_create(RECORD_STORAGE, storage);
        zelk_hal_init_early();
        zelk_hal_init();
    });
    return storage;
}

// The service's thread "AudioSrv" started as the start-up table starts it; returns its record.
inline Audio* start_service() {
    Audio* audio = nullptr;
    kernel_test::run_in_task([&] {
        ZelkThread* thread = zelk_thread_alloc_ex("AudioSrv", 2048, audio_srv, nullptr);
        zelk_thread_set_appid(thread, "audio");
        zelk_thread_start(thread);
        audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
    });
    return audio;
}

// Waits until the playback `playbacks` (counted since the process started) has ended; returns
// its recording and its rate (empty, with a test failure, when it does not end in time).
inline std::vector<int16_t> played(uint32_t playbacks, uint32_t* rate, int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for(;;) {
        ChipSaiStats s = chip_sai_stats();
        if(s.playbacks >= playbacks && !s.enabled) break;
        if(std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the playback did not end";
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The model closes the file right after the block stops: its header is rewritten after
    // every write, so what it holds is consistent.
    return chip_sai_read_recording(chip_sai_stats().last_recording, rate);
}

}  // namespace audio_test
