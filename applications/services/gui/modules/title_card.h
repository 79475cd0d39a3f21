// The title card: an icon and a white title side by side, centred in the card. A NULL handle,
// path or title is a crash.
#pragma once

#include "widget.h"

typedef struct TitleCard TitleCard;

// 100 % x 100 % of the parent.
TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* title_card);
Widget* title_card_get_base(TitleCard* title_card);

// A ".bin" or ".png" file; one that cannot be shown leaves no icon.
void title_card_set_icon(TitleCard* title_card, const char* file_path);
void title_card_set_title(TitleCard* title_card, const char* title);
