// The one brightness of the settings over the three services' scales, and back.
#include "brightness_model.h"

#include <gtest/gtest.h>

TEST(BrightnessModel, LevelsMapToEachServiceAndReadBack) {
    struct Case {
        uint8_t level, back, front, lights;
    };
    const Case cases[] = {
        {0, 5, 25, 1},  // the lowest level leaves every display readable
        {5, 9, 28, 5},
        {55, 57, 66, 55},
        {100, 100, 100, 100},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(brightness_model_back_of(c.level), c.back) << int(c.level);
        EXPECT_EQ(brightness_model_front_of(c.level), c.front) << int(c.level);
        EXPECT_EQ(brightness_model_lights_of(c.level), c.lights) << int(c.level);
        EXPECT_EQ(brightness_model_level_of(c.back), c.level) << "level " << int(c.level) << " reads back";
    }
    // Every level the settings offer (steps of 5) survives the round trip through the back
    // display's value, which is what the model reads.
    for(uint8_t level = 0; level <= 100; level += 5) {
        EXPECT_EQ(brightness_model_level_of(brightness_model_back_of(level)), level) << int(level);
    }
}

TEST(BrightnessModel, BackValuesSetElsewhereReadAsTheNextStep) {
    // A value another client set (the web API, say) rounds up to the settings' step of 5.
    EXPECT_EQ(brightness_model_level_of(56), 55);
    EXPECT_EQ(brightness_model_level_of(57), 55);
    EXPECT_EQ(brightness_model_level_of(58), 55);
    EXPECT_EQ(brightness_model_level_of(60), 60);
    EXPECT_EQ(brightness_model_level_of(0), 0) << "below the lowest back value";
    EXPECT_EQ(brightness_model_level_of(101), 100);
}
