// What a settings application tells the settings menu about itself: the titles of its rows on
// both displays, the sub-label (its current value, or empty) and the two icons (image paths).
//
// A settings application's entry takes one of these as its argument when the menu builds its
// list, fills it and returns at once; started by the loader (no argument) it runs.
#pragma once

#include <zelk/core/zelk_string.h>

typedef struct {
    ZelkString* front_title;
    ZelkString* back_title;
    ZelkString* menu_extra;
    ZelkString* front_icon;
    ZelkString* back_icon;
} SettingsAppDescriptor;

// Five empty strings.
SettingsAppDescriptor* settings_app_descriptor_alloc();
// Empties all five strings.
void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor);
void settings_app_descriptor_free(SettingsAppDescriptor* descriptor);

// True when `arg` is a descriptor made by settings_app_descriptor_alloc and not freed yet. A
// settings entry takes its argument for a descriptor only then: started by the loader, its
// argument is a start text (from the command line, say), which is never read as one.
bool settings_app_descriptor_is_descriptor(const void* arg);

// Fills a descriptor of a row whose title is the same on both displays, with no sub-label.
void settings_app_descriptor_set(SettingsAppDescriptor* descriptor, const char* title, const char* front_icon,
                                 const char* back_icon);
