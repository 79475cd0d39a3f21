// The animated title card of the front display: an icon animation beside a title, over a wave
// that lifts both for a moment when it runs. A NULL handle or argument is a crash.
#pragma once

#include <cstdint>

#include "anim_image.h"
#include "widget.h"

// The wave's file on the card.
#define ANIM_TITLE_CARD_WAVE_PATH "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"

typedef struct AnimTitleCard AnimTitleCard;

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* anim_title_card);
Widget* anim_title_card_get_base(AnimTitleCard* anim_title_card);

// Loads the icon animation and keeps it on its first frame.
void anim_title_card_set_icon(AnimTitleCard* anim_title_card, const char* file_path);
void anim_title_card_set_title(AnimTitleCard* anim_title_card, const char* title);
// Plays icon frames `start` to `stop` once.
void anim_title_card_run_icon_anim(AnimTitleCard* anim_title_card, uint32_t start, uint32_t stop);
// Runs the wave from its start.
void anim_title_card_run_background_anim(AnimTitleCard* anim_title_card);
