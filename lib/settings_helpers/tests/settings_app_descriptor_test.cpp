// A settings entry's argument is a descriptor only when the settings menu made it.
#include "settings_app_descriptor.h"

#include <gtest/gtest.h>

TEST(SettingsAppDescriptor, OnlyLiveDescriptorsAreTakenForOne) {
    SettingsAppDescriptor* first = settings_app_descriptor_alloc();
    SettingsAppDescriptor* second = settings_app_descriptor_alloc();
    EXPECT_TRUE(settings_app_descriptor_is_descriptor(first));
    EXPECT_TRUE(settings_app_descriptor_is_descriptor(second));
    // What the loader may pass instead: no argument, or a start text.
    EXPECT_FALSE(settings_app_descriptor_is_descriptor(nullptr));
    EXPECT_FALSE(settings_app_descriptor_is_descriptor("sound_settings"));
    zelk_string_set_str(first->front_title, "Sound");
    settings_app_descriptor_reset(first);
    EXPECT_TRUE(zelk_string_empty(first->front_title));
    settings_app_descriptor_free(first);
    EXPECT_FALSE(settings_app_descriptor_is_descriptor(first)) << "a freed descriptor";
    EXPECT_TRUE(settings_app_descriptor_is_descriptor(second));
    settings_app_descriptor_free(second);
}
