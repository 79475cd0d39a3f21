// Not a test: prints the audio path's CPU time per second of playback (the
// audio service's refills with the volume scaling, and the storage service's
// reads for them), beside a plain memcpy of the same samples in the same
// run. Playback runs at the interface's rate, so the figures are per second
// of sound. The run-time counters count the time a task held the simulated
// processor, as the device's "top" does: on a loaded host they grow with the
// host's own delays.
//
//   audio_bench [SECONDS]   (default 5)
#include "audio_i.h"

#include <zelk_hal.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <chip/models.h>

#include <kernel/kernel.h>

#include "kernel_test_support.h"
#include "storage_test_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr double kRate = 160000000.0 / (14 * 256);

Storage* s_storage;
Audio* s_audio;

struct Figures {
    double seconds;
    double audio_us;
    double storage_us;
};

Figures play(const char* path, float volume) {
    kernel_test::run_in_task([volume] { audio_set_volume(s_audio, volume); });
    uint32_t before = chip_sai_stats().playbacks;
    uint64_t audio_before = kernel_test::task_runtime_us("AudioSrv");
    uint64_t storage_before = kernel_test::task_runtime_us("StorageSrv");
    uint64_t frames_before = chip_sai_stats().frames;
    kernel_test::run_in_task([path] { audio_play_file(s_audio, path); });
    while(!(chip_sai_stats().playbacks > before && !chip_sai_stats().enabled)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Figures f;
    f.seconds = (chip_sai_stats().frames - frames_before) / kRate;
    f.audio_us = (double)(kernel_test::task_runtime_us("AudioSrv") - audio_before);
    f.storage_us = (double)(kernel_test::task_runtime_us("StorageSrv") - storage_before);
    return f;
}

// Microseconds a memcpy of one second of samples takes, in the refill's
// 4096-byte pieces (median of many rounds).
double memcpy_us_per_second() {
    const size_t bytes = (size_t)kRate * 2;
    std::vector<uint8_t> source(bytes), target(4096);
    for(size_t i = 0; i < bytes; ++i) source[i] = (uint8_t)(i * 31);
    std::vector<double> rounds;
    for(int r = 0; r < 201; ++r) {
        auto begin = std::chrono::steady_clock::now();
        for(size_t at = 0; at < bytes; at += target.size()) {
            memcpy(target.data(), source.data() + at, std::min(target.size(), bytes - at));
            asm volatile("" : : "r"(target.data()) : "memory");
        }
        rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    if(seconds < 1) seconds = 1;
    char folder[] = "/tmp/audio_bench_XXXXXX";
    if(!mkdtemp(folder)) return 1;
    chip_set_state_folder(folder);
    chip_set_reset_handler([] {});
    chip_sai_set_recording(false);
    s_storage = storage_test::start();
    kernel_test::run_in_task([] {
        zelk_record_create(RECORD_STORAGE, s_storage);
        zelk_hal_init_early();
        zelk_hal_init();
    });
    std::string sound((size_t)(kRate * seconds) * 2, '\0');
    for(size_t i = 0; i < sound.size() / 2; ++i) {
        int16_t s = (int16_t)std::lround(20000.0 * std::sin(i * 0.05));
        memcpy(&sound[2 * i], &s, 2);
    }
    storage_test::run_as("audio_bench", [&] {
        storage_common_mkdir(s_storage, "/ext/sounds");
        storage_test::write_file(s_storage, "/ext/sounds/bench.snd", sound);
    });
    kernel_test::run_in_task([] {
        ZelkThread* thread = zelk_thread_alloc_ex("AudioSrv", 2048, audio_srv, nullptr);
        zelk_thread_set_appid(thread, "audio");
        zelk_thread_start(thread);
        s_audio = static_cast<Audio*>(zelk_record_open(RECORD_AUDIO));
    });
    double copy = memcpy_us_per_second();
    printf("audio path, %d s of sound at %.2f Hz\n", seconds, kRate);
    for(float volume : {1.0f, 0.5f}) {
        Figures f = play("/ext/sounds/bench.snd", volume);
        double audio = f.audio_us / f.seconds, storage = f.storage_us / f.seconds;
        printf("  volume %.1f: AudioSrv %.0f us, StorageSrv %.0f us per second of sound (%.2f s played)\n", volume,
               audio, storage, f.seconds);
        printf("    beside memcpy of the same samples: %.1f us (AudioSrv %.0fx, both %.0fx)\n", copy, audio / copy,
               (audio + storage) / copy);
    }
    printf("  underruns: %u in the service (playback ended early), %llu frames without data at the interface\n",
           s_audio->underruns, (unsigned long long)chip_sai_stats().underruns);
    fflush(stdout);
    _exit(0);
}
