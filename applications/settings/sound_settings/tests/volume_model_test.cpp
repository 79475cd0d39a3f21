// The volume of the sound settings over the audio service's 0.0 to 1.0, and back.
#include "volume_model.h"

#include <gtest/gtest.h>

TEST(VolumeModel, PercentagesMapToTheAudioVolumeAndReadBack) {
    for(uint8_t volume = 0; volume <= 100; volume += 5) {
        EXPECT_FLOAT_EQ(volume_model_audio_of(volume), volume / 100.0f) << int(volume);
        EXPECT_EQ(volume_model_level_of(volume_model_audio_of(volume)), volume) << int(volume);
    }
}

TEST(VolumeModel, AudioVolumesSetElsewhereReadAsTheNextStep) {
    struct Case {
        float audio;
        uint8_t shown;
    };
    const Case cases[] = {
        {0.33f, 35}, {0.31f, 35}, {0.30f, 30}, {0.01f, 5},
        {0.0f, 0},   {1.0f, 100}, {-0.5f, 0},  {1.7f, 100},  // outside the range: the nearest end
    };
    for(const Case& c : cases) EXPECT_EQ(volume_model_level_of(c.audio), c.shown) << c.audio;
}
