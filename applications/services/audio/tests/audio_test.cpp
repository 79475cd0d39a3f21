// The audio service: its volume rule on its own, and the service on its
// thread with a test card and the audio interface's model, which records
// what the speaker got. Sound files are seeded on the card; what was played
// is compared with them sample for sample, and the recordings are checked
// by sox. One service per test process: the tests run in order on it.
#include "audio_i.h"

#include <zelk_hal.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <board/amplifier.h>

#include <chip/models.h>
#include <chip/reset.h>

#include "audio_test_support.h"
#include "kernel_test_support.h"
#include "log_capture.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AudioVolume, SamplesAreScaledRoundingHalfAwayFromZero) {
    struct Case {
        int16_t sample;
        float volume;
        int16_t scaled;
    };
    // clang-format off
    const Case cases[] = {
        {3, 0.5f, 2},           {-3, 0.5f, -2},          {1, 0.5f, 1},       {-1, 0.5f, -1},
        {2, 0.5f, 1},           {32767, 0.5f, 16384},    {-32768, 0.5f, -16384},
        {32767, 1.0f, 32767},   {-32768, 1.0f, -32768},  {12345, 1.0f, 12345},
        {12345, 0.0f, 0},       {-12345, 0.0f, 0},       {10, 0.25f, 3},     {-10, 0.25f, -3},
        {6, 0.25f, 2},          {-6, 0.25f, -2},         {1000, 0.1f, 100},
    };
    // clang-format on
    for(const Case& c : cases) {
        int16_t sample = c.sample;
        audio_adjust_volume(&sample, 1, c.volume);
        EXPECT_EQ(sample, c.scaled) << c.sample << " x " << c.volume;
    }
}

// ---------------------------------------------------------------------------
// The service

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if(!pipe) return out;
    char buffer[256];
    while(fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    pclose(pipe);
    return out;
}

std::string bytes_of(const std::vector<int16_t>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

// A tone with a slow sweep and the extremes, odd values and negatives in it.
std::vector<int16_t> test_sound(size_t count) {
    std::vector<int16_t> s(count);
    for(size_t i = 0; i < count; ++i) s[i] = (int16_t)std::lround(30000.0 * std::sin(i * (0.01 + i * 1e-7)));
    s[0] = 32767;
    s[1] = -32768;
    s[2] = 3;
    s[3] = -3;
    return s;
}

std::vector<int16_t> scaled(std::vector<int16_t> samples, double volume) {
    if(volume >= 1.0) return samples;
    for(int16_t& s : samples) s = (int16_t)std::lround(s * volume);
    return samples;
}

class AudioService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool started = false;
        if(started) return;
        started = true;
        s_storage = audio_test::start_board("audio_test");
        s_log = new log_capture::LogCapture(ZelkLogLevelDebug);
        // A stored volume out of range: replaced by the default at start.
        put("/ext/apps_data/audio/audio.json", "{\"volume\": 2.5}");
        s_audio = audio_test::start_service();
    }

    static void put(const std::string& path, const std::string& bytes) {
        storage_test::run_as("audio_test", [&] {
            storage_common_mkdir(s_storage, "/ext/apps_data");
            storage_common_mkdir(s_storage, "/ext/apps_data/audio");
            storage_common_mkdir(s_storage, "/ext/sounds");
            ASSERT_TRUE(storage_test::write_file(s_storage, path, bytes));
        });
    }

    static std::string get(const std::string& path) {
        std::string text;
        storage_test::run_as("audio_test", [&] { text = storage_test::read_file(s_storage, path); });
        return text;
    }

    static bool play(const std::string& path) {
        bool started = false;
        kernel_test::run_in_task([&] { started = audio_play_file(s_audio, path.c_str()); });
        return started;
    }

    static void set_volume(float volume) {
        kernel_test::run_in_task([volume] { audio_set_volume(s_audio, volume); });
    }

    static float volume() {
        float v = -1;
        kernel_test::run_in_task([&] { v = audio_get_volume(s_audio); });
        return v;
    }

    // Waits until the playback `playbacks` (counted since the process
    // started) has ended; returns its recording.
    static std::vector<int16_t> played(uint32_t playbacks, int timeout_ms = 20000) {
        uint32_t rate = 0;
        std::vector<int16_t> samples = audio_test::played(playbacks, &rate, timeout_ms);
        if(!samples.empty()) {
            EXPECT_EQ(rate, 44642u);
        }
        return samples;
    }

    static log_capture::LogCapture* s_log;
    static Storage* s_storage;
    static Audio* s_audio;
};

log_capture::LogCapture* AudioService::s_log = nullptr;
Storage* AudioService::s_storage = nullptr;
Audio* AudioService::s_audio = nullptr;

TEST_F(AudioService, AStoredVolumeOutOfRangeIsReplacedByTheDefault) {
    EXPECT_FLOAT_EQ(volume(), 1.0f);
    EXPECT_NE(get("/ext/apps_data/audio/audio.json").find("\"volume\":\t1"), std::string::npos)
        << get("/ext/apps_data/audio/audio.json");
}

TEST_F(AudioService, PlaysASoundFileAtTwoVolumesSampleForSampleEndingInSilence) {
    const std::vector<int16_t> sound = test_sound(9001);  // neither whole halves nor whole bytes of a buffer
    put("/ext/sounds/tone.snd", bytes_of(sound));
    for(float v : {1.0f, 0.5f}) {
        set_volume(v);
        uint32_t before = chip_sai_stats().playbacks;
        ASSERT_TRUE(play("/ext/sounds/tone.snd")) << v;
        std::vector<int16_t> out = played(before + 1);
        std::vector<int16_t> expected = scaled(sound, v);
        ASSERT_GE(out.size(), expected.size()) << v;
        for(size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "volume " << v << " sample " << i;
        for(size_t i = expected.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "volume " << v << " sample " << i;
        EXPECT_EQ(chip_sai_stats().underruns, 0u);
        // sox takes the recording as a well-formed 16-bit mono WAV at the rate.
        std::string path = chip_sai_stats().last_recording;
        EXPECT_EQ(run_command("soxi -r " + path), "44642\n");
        EXPECT_EQ(run_command("soxi -c " + path), "1\n");
        EXPECT_EQ(run_command("soxi -b " + path), "16\n");
        EXPECT_EQ(run_command("soxi -s " + path), std::to_string(out.size()) + "\n");
        EXPECT_EQ(run_command("sox " + path + " -n stat > /dev/null; echo $?"), "0\n");
    }
    EXPECT_FALSE(board_amplifier_view().on);     // off with the interface
    EXPECT_EQ(board_amplifier_view().mode, 4u);  // it was on at 65 Hz
}

TEST_F(AudioService, AFileOfWholeHalvesEndsInSilenceWithoutReplayingItsLastHalf) {
    set_volume(1.0f);
    // Three halves exactly, then a file of 100 bytes: the halves that found
    // nothing to read are silent, not what they held before.
    const std::vector<int16_t> halves = test_sound(3 * 2048);
    put("/ext/sounds/halves.snd", bytes_of(halves));
    const std::vector<int16_t> tiny(halves.begin(), halves.begin() + 50);
    put("/ext/sounds/tiny.snd", bytes_of(tiny));
    for(const auto& [path, sound] :
        {std::pair{"/ext/sounds/halves.snd", halves}, std::pair{"/ext/sounds/tiny.snd", tiny}}) {
        uint32_t before = chip_sai_stats().playbacks;
        ASSERT_TRUE(play(path));
        std::vector<int16_t> out = played(before + 1);
        for(size_t i = 0; i < sound.size() && i < out.size(); ++i)
            ASSERT_EQ(out[i], sound[i]) << path << " sample " << i;
        ASSERT_GE(out.size(), std::max<size_t>(sound.size(), 4096)) << path;
        for(size_t i = sound.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << path << " sample " << i;
    }
}

TEST_F(AudioService, VolumeIsPersistedAndAnnounced) {
    static std::atomic<int> updates{0};
    updates = 0;
    kernel_test::run_in_task([] {
        zelk_pubsub_subscribe(
            audio_get_pubsub(s_audio), [](const void*, void*) { updates++; }, nullptr);
    });
    set_volume(0.25f);
    EXPECT_FLOAT_EQ(volume(), 0.25f);
    EXPECT_EQ(updates.load(), 1);
    EXPECT_NE(get("/ext/apps_data/audio/audio.json").find("0.25"), std::string::npos);
    set_volume(1.0f);
    EXPECT_FLOAT_EQ(volume(), 1.0f);
    EXPECT_EQ(updates.load(), 2);
}

TEST_F(AudioService, MissingAndEmptyFilesDoNotPlay) {
    uint32_t before = chip_sai_stats().playbacks;
    EXPECT_FALSE(play("/ext/sounds/missing.snd"));
    EXPECT_TRUE(s_log->has('E', "Audio", "Failed to open file: /ext/sounds/missing.snd"));
    put("/ext/sounds/empty.snd", "");
    EXPECT_FALSE(play("/ext/sounds/empty.snd"));
    EXPECT_TRUE(s_log->has('E', "Audio", "Failed to load file data: /ext/sounds/empty.snd"));
    EXPECT_EQ(chip_sai_stats().playbacks, before);
    // The file object is free for the next one.
    put("/ext/sounds/short.snd", bytes_of(test_sound(300)));
    EXPECT_TRUE(play("/ext/sounds/short.snd"));
    played(before + 1);
}

TEST_F(AudioService, StopEndsThePlaybackAndANewPlayRestartsAtOnce) {
    const std::vector<int16_t> long_sound = test_sound(44642 * 4);  // four seconds
    put("/ext/sounds/long.snd", bytes_of(long_sound));
    const std::vector<int16_t> other = scaled(test_sound(5000), 0.3);
    put("/ext/sounds/other.snd", bytes_of(other));
    uint32_t before = chip_sai_stats().playbacks;
    ASSERT_TRUE(play("/ext/sounds/long.snd"));
    // A new play while playing: the new file from its first sample.
    ASSERT_TRUE(play("/ext/sounds/other.snd"));
    std::vector<int16_t> out = played(before + 2);
    ASSERT_GE(out.size(), other.size());
    for(size_t i = 0; i < other.size(); ++i) ASSERT_EQ(out[i], other[i]) << i;
    for(size_t i = other.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;

    before = chip_sai_stats().playbacks;
    ASSERT_TRUE(play("/ext/sounds/long.snd"));
    kernel_test::run_in_task([] { audio_stop(s_audio); });
    out = played(before + 1, 3000);  // long before the file's four seconds
    EXPECT_LT(out.size(), long_sound.size() / 2);
    for(size_t i = 0; i < out.size() && i < long_sound.size(); ++i) {
        if(out[i] != long_sound[i]) {
            // Only the silence of the last half may differ.
            ASSERT_EQ(out[i], 0) << i;
        }
    }
}

TEST_F(AudioService, AHoldUpOfDeviceTimeHoldsThePlaybackWithoutLosingOrRepeatingASample) {
    // A task above the audio thread spins with interrupts masked, so that
    // no tick is taken: device time stands still, as while the host holds
    // the simulated CPU up, and so does the audio interface. The playback
    // then goes on from where it stood: the speaker gets the file whole,
    // with nothing dropped, replayed or inserted.
    set_volume(1.0f);
    const std::vector<int16_t> sound = test_sound(44642);  // one second, about 22 halves
    put("/ext/sounds/held.snd", bytes_of(sound));
    const ChipSaiStats start = chip_sai_stats();
    const uint32_t service_underruns = s_audio->underruns;
    ASSERT_TRUE(play("/ext/sounds/held.snd"));
    struct Hold {
        uint64_t frames_in, frames_out, held_up_ms;
    };
    static Hold hold;
    std::vector<Hold> holds;
    for(uint64_t at : {3000u, 12000u, 25000u}) {  // samples into the playback
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for(ChipSaiStats now = chip_sai_stats(); now.frames - start.frames < at; now = chip_sai_stats()) {
            ASSERT_TRUE(now.enabled) << "the playback ended before sample " << at;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the playback did not reach sample " << at;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kernel_test::run_in_task(
            [] {
                uint64_t held_before = kern_tick_held_up_ms();
                kern_critical_enter();
                {
                    KernHostHeapScope host_heap;
                    hold.frames_in = chip_sai_stats().frames;
                }
                kern_busy_wait_us(150000);
                {
                    KernHostHeapScope host_heap;
                    hold.frames_out = chip_sai_stats().frames;
                }
                kern_critical_exit();
                hold.held_up_ms = kern_tick_held_up_ms() - held_before;
            },
            20);
        holds.push_back(hold);
    }
    std::vector<int16_t> out = played(start.playbacks + 1);
    for(const Hold& h : holds) {
        EXPECT_GE(h.held_up_ms, 100u) << "device time was not held up";
        // At most what the tick taken just before the hold-up gives (45
        // samples a tick), not the 6,700 of 150 ms.
        EXPECT_LE(h.frames_out - h.frames_in, 90u);
    }
    ASSERT_GE(out.size(), sound.size());
    for(size_t i = 0; i < sound.size(); ++i) ASSERT_EQ(out[i], sound[i]) << "sample " << i;
    for(size_t i = sound.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "sample " << i;
    EXPECT_EQ(chip_sai_stats().underruns, start.underruns);
    EXPECT_EQ(s_audio->underruns, service_underruns);
}

TEST_F(AudioService, ASoundMadeWithSoxComesBackThroughSoxAsPlayed) {
    // A sweep as users make sound files (raw signed 16-bit little-endian
    // mono), with a stray byte at the end: that half sample is not played.
    std::string folder = chip_state_folder();
    std::string snd = folder + "/sweep.snd", raw = folder + "/played.raw";
    ASSERT_EQ(run_command("sox -n -r 44642 -e signed -b 16 -c 1 -L -t raw " + snd +
                          " synth 0.2 sine 200:4000 vol 0.9; printf '\\177' >> " + snd + "; echo $?"),
              "0\n");
    std::ifstream in(snd, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size() % 2, 1u);
    std::vector<int16_t> sound(bytes.size() / 2);
    for(size_t i = 0; i < sound.size(); ++i) {
        sound[i] = (int16_t)((uint8_t)bytes[2 * i] | ((uint8_t)bytes[2 * i + 1] << 8));
    }
    put("/ext/sounds/sweep.snd", bytes);
    set_volume(0.5f);
    uint32_t before = chip_sai_stats().playbacks;
    ASSERT_TRUE(play("/ext/sounds/sweep.snd"));
    played(before + 1);
    set_volume(1.0f);
    // sox reads the recording back to samples.
    ASSERT_EQ(run_command("sox " + chip_sai_stats().last_recording + " -t raw -e signed -b 16 -L " + raw + "; echo $?"),
              "0\n");
    std::ifstream back(raw, std::ios::binary);
    std::string out_bytes((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(out_bytes.size() / 2);
    memcpy(out.data(), out_bytes.data(), out.size() * 2);
    std::vector<int16_t> expected = scaled(sound, 0.5);
    ASSERT_GE(out.size(), expected.size() + 1);
    for(size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "sample " << i;
    for(size_t i = expected.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "sample " << i;
}

TEST_F(AudioService, AnUnderrunEndsThePlaybackWithoutHaltingTheDevice) {
    const std::vector<int16_t> long_sound = test_sound(44642 * 4);
    uint32_t before = chip_sai_stats().playbacks;
    ASSERT_TRUE(play("/ext/sounds/long.snd"));
    // A task above the audio thread keeps the processor for 150 ms of
    // device time (the interface's clock; a busy wait on host time may pass
    // less of it on a loaded host): both halves play out before the audio
    // thread can refill one.
    kernel_test::run_in_task(
        [] {
            const KernTick start = kern_tick_count();
            while(kern_tick_count() - start < 150) {
            }
        },
        17);
    ASSERT_TRUE(s_log->wait_for('E', "Audio", "Buffer underrun, playback stopped"));
    played(before + 1, 3000);
    // The service goes on.
    put("/ext/sounds/after.snd", bytes_of(test_sound(1000)));
    EXPECT_TRUE(play("/ext/sounds/after.snd"));
    std::vector<int16_t> out = played(before + 2);
    std::vector<int16_t> expected = test_sound(1000);
    for(size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(out[i], expected[i]) << i;
}

TEST_F(AudioService, TheRecordingsFolderKeepsTheLatestWithinTheLimitItStates) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(chip_state_folder()) / "sai";
    auto text_of = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path) << bytes; };
    auto names = [&] {
        std::vector<std::string> out;
        for(const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto total = [&] {
        uintmax_t bytes = 0;
        for(const auto& e : fs::directory_iterator(folder)) {
            if(e.path().extension() == ".wav") bytes += e.file_size();
        }
        return bytes;
    };
    // The earlier playbacks wrote the default limit, with what it means.
    const fs::path keep_file = fs::path(chip_state_folder()) / "sai-keep.txt";
    const std::string keep = text_of(keep_file);
    EXPECT_NE(keep.find("\nmax_bytes 67108864\n"), std::string::npos) << keep;
    EXPECT_EQ(keep[0], '#');

    set_volume(1.0f);
    const std::vector<int16_t> sound = test_sound(9001);
    put("/ext/sounds/kept.snd", bytes_of(sound));
    write(keep_file, "max_bytes 120000\n");
    write(folder / "play-0900.wav", std::string(50000, 'a'));
    write(folder / "play-0901.wav", std::string(50000, 'b'));
    write(folder / "notes.txt", "not a recording");
    uint32_t before = chip_sai_stats().playbacks;
    ASSERT_TRUE(play("/ext/sounds/kept.snd"));
    const size_t samples = played(before + 1).size();
    ASSERT_EQ(samples * 2 + 44, fs::file_size(folder / "play-0902.wav"));
    // The newest two fit; the one before them and every earlier test's do not.
    EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "play-0901.wav", "play-0902.wav"}));
    EXPECT_LE(total(), 120000u);

    // A limit below one recording: that one alone, cut short but well-formed.
    write(keep_file, "# smaller\nmax_bytes 10000\n");
    ASSERT_TRUE(play("/ext/sounds/kept.snd"));
    std::vector<int16_t> out = played(before + 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "play-0903.wav"}));
    EXPECT_LE(fs::file_size(folder / "play-0903.wav"), 10000u);
    EXPECT_EQ(out.size() * 2 + 44, fs::file_size(folder / "play-0903.wav"));
    ASSERT_GT(out.size(), 4000u);
    for(size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], sound[i]) << i;
    write(keep_file, keep);
}

}  // namespace
