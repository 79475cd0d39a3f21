// The title-card scene that both menus (apps and settings) open with: the menu's animated icon
// and title on the front over the wave, which plays a second after entering and every five
// seconds after that, the icon and title on the back; Ok or Start opens the menu's list.
//
// The scene's context is the menu application, whose record begins with a MenuApp.
#pragma once

#include <cstdint>

#include <anim_title_card.h>
#include <scene_manager.h>
#include <title_card.h>

#include <zelk/core/event_loop_timer.h>

#include "settings_frame.h"

typedef struct {
    const char* title;
    const char* front_icon_anim;
    const char* back_icon;
    uint32_t open_menu_event;
    uint32_t about_to_exit_event;
    uint32_t main_scene_id;
} MenuStartSceneConfig;

// The head of a menu application's record.
typedef struct {
    SettingsFrame frame;
    const MenuStartSceneConfig* start;
} MenuApp;

// The icon animation's frame ranges.
typedef enum {
    MenuStartSceneInOutAnimTypeNone = 0,
    MenuStartSceneInOutAnimTypeEnter = 1,
    MenuStartSceneInOutAnimTypeExit = 2,
} MenuStartSceneInOutAnimType;

typedef struct {
    uint32_t first;
    uint32_t last;
} MenuIconRange;

extern const MenuIconRange menu_start_scene_icon_ranges[3];

typedef struct {
    AnimTitleCard* front_card;
    TitleCard* back_card;
    ZelkEventLoopTimer* timer;
    bool is_not_first_enter;
    bool is_timer_initial_run;
} MenuStartSceneData;

extern const Scene menu_start_scene;
