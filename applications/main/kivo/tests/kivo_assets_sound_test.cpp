// The asset pack's sounds through the audio service, with a test card and the audio interface's
// model recording what the speaker got: each listed ".snd" plays whole, sample for sample, within
// its length, unclipped and starting and ending quietly (no click at either end).
#include <audio.h>

#include <chip/models.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "kernel_test_support.h"
#include "storage_test_support.h"

namespace {

std::string host_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> listed_sounds() {
    std::vector<std::string> out;
    std::istringstream lines(host_bytes(KIVO_ASSET_LIST));
    for(std::string line; std::getline(lines, line);) {
        if(line.size() > 4 && line[0] == '/' && line.compare(line.size() - 4, 4, ".snd") == 0) out.push_back(line);
    }
    return out;
}

class KivoAssetSounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_storage = audio_test::start_board("kivo_assets_sound");
        s_audio = audio_test::start_service();
    }

    static void put(const std::string& path, const std::string& bytes) {
        storage_test::run_as("kivo_assets", [&] {
            for(size_t at = path.find('/', 5); at != std::string::npos; at = path.find('/', at + 1)) {
                storage_common_mkdir(s_storage, path.substr(0, at).c_str());
            }
            ASSERT_TRUE(storage_test::write_file(s_storage, path, bytes)) << path;
        });
    }

    static Storage* s_storage;
    static Audio* s_audio;
};

Storage* KivoAssetSounds::s_storage = nullptr;
Audio* KivoAssetSounds::s_audio = nullptr;

TEST_F(KivoAssetSounds, EachSoundPlaysWholeUnclippedAndWithoutClicks) {
    const std::vector<std::string> sounds = listed_sounds();
    ASSERT_EQ(sounds.size(), 3u);
    for(const std::string& path : sounds) {
        const std::string bytes = host_bytes(std::string(KIVO_ASSETS_EXT_DIR) + path.substr(strlen("/ext")));
        ASSERT_EQ(bytes.size() % 2, 0u) << path;
        std::vector<int16_t> sound(bytes.size() / 2);
        memcpy(sound.data(), bytes.data(), bytes.size());
        // Between 20 ms and 2 s at 44.1 kHz: a cue, not music.
        EXPECT_GE(sound.size(), 882u) << path;
        EXPECT_LE(sound.size(), 88200u) << path;
        int peak = 0;
        for(int16_t s : sound) peak = std::max(peak, std::abs(int(s)));
        EXPECT_GT(peak, 3000) << path << " is nearly silent";
        EXPECT_LT(peak, 32767) << path << " clips";
        EXPECT_LT(std::abs(int(sound.front())), 500) << path;
        EXPECT_LT(std::abs(int(sound.back())), 500) << path;

        put(path, bytes);
        const uint32_t before = chip_sai_stats().playbacks;
        bool started = false;
        kernel_test::run_in_task([&] { started = audio_play_file(s_audio, path.c_str()); });
        ASSERT_TRUE(started) << path;
        uint32_t rate = 0;
        const std::vector<int16_t> out = audio_test::played(before + 1, &rate);
        ASSERT_GE(out.size(), sound.size()) << path;
        // At the default volume (1.0) the speaker gets the file's samples as they are.
        for(size_t i = 0; i < sound.size(); ++i) ASSERT_EQ(out[i], sound[i]) << path << " sample " << i;
    }
}

}  // namespace
