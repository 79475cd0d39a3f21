/*
 * Lays out an icon and a title in a centred row and plays a wave animation over them. The wave's
 * frame callback walks a small table that shifts icon and title at chosen frames, each row naming
 * the frame for the next call; its completed callback hides the wave again. Both animations are
 * loaded and then stopped, so they move only when one of the run functions is called. The table
 * position, the armed frame and the wave's own frame index must be reset together for a run to
 * start cleanly.
 */
#include "anim_title_card.h"

#include <zelk/core/check.h>

#include "widget_class.h"

struct AnimTitleCard {
    Widget base;
    AnimImage* background_anim_image;
    AnimImage* icon_anim_image;
    lv_obj_t* title_label;
    // A row number in kWave, not a frame number; it reaches 6 after the last row.
    uint32_t background_anim_frame_idx;
};

namespace {

const lv_obj_class_t anim_title_card_class =
    widget_module_class("widget-anim-title-card", sizeof(AnimTitleCard), LV_PCT(100), LV_PCT(100));

// The themes style the title by this class.
const lv_obj_class_t anim_title_card_label_class = widget_part_class(&lv_label_class, "anim-title-card-label");

// How the wave lifts the icon and the title: from the frame the hook is called at, the offset
// holds until the next row's frame.
struct AnimTitleCardBackgroundAnimFrame {
    uint32_t next_frame_idx;
    int32_t offset;
};
// Armed at frame 2, the rows give offset 1 from frame 2, 2 from 6, 1 from 8, 0 from 12, 1 from 24
// and 0 from 30. The last row names frame 2 again, ready for a replay.
constexpr AnimTitleCardBackgroundAnimFrame kWave[] = {{6, 1}, {8, 2}, {12, 1}, {24, 0}, {30, 1}, {2, 0}};
constexpr uint32_t kWaveFirstHookFrame = 2;

AnimTitleCard* checked(AnimTitleCard* card) {
    zelk_check(card);
    return card;
}

uint32_t wave_frame_callback(AnimImage*, void* context) {
    auto* card = static_cast<AnimTitleCard*>(context);
    // A wave replayed without a restart (anim_image_start alone, or a loop) begins its table again.
    if(card->background_anim_frame_idx >= sizeof kWave / sizeof kWave[0]) card->background_anim_frame_idx = 0;
    const AnimTitleCardBackgroundAnimFrame& row = kWave[card->background_anim_frame_idx++];
    // A translation is added after layout, so the flex row is not rearranged.
    lv_obj_set_style_translate_y(card->title_label, row.offset, LV_PART_MAIN);
    lv_obj_set_style_translate_y(&anim_image_get_base(card->icon_anim_image)->base, row.offset, LV_PART_MAIN);
    return row.next_frame_idx;
}

void wave_completed_callback(AnimImage* wave, void*) { widget_set_visible(anim_image_get_base(wave), false); }

}  // namespace

// The order of creation matters: the icon comes before the title in the row, and the wave, created
// last, is drawn over both.
AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    auto* card = reinterpret_cast<AnimTitleCard*>(widget_create_object(&anim_title_card_class, parent));
    lv_obj_t* obj = &card->base.base;
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    card->icon_anim_image = anim_image_alloc(&card->base);

    card->title_label = lv_obj_class_create_obj(&anim_title_card_label_class, obj);
    lv_obj_class_init_obj(card->title_label);
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);

    card->background_anim_image = anim_image_alloc(&card->base);
    Widget* wave = anim_image_get_base(card->background_anim_image);
    // Keeps the wave from taking a place in the row beside the icon and title.
    widget_set_ignore_layout(wave, true);
    widget_set_visible(wave, false);
    widget_set_blend_mode(wave, WidgetBlendModeAdditive);
    anim_image_set_source(card->background_anim_image, ANIM_TITLE_CARD_WAVE_PATH);
    anim_image_set_frame_callback(card->background_anim_image, kWaveFirstHookFrame, wave_frame_callback, card);
    anim_image_set_completed_callback(card->background_anim_image, wave_completed_callback, card);
    // Has to follow the loading of the source, which starts playing at once and turns looping on;
    // with looping on, the completed callback would not run and the wave would stay visible.
    anim_image_set_loop(card->background_anim_image, false);
    anim_image_stop(card->background_anim_image);
    return card;
}

// The two players are child objects, so their own destructor releases their files and buffers when
// the card is deleted.
void anim_title_card_free(AnimTitleCard* anim_title_card) {
    widget_delete_object(&checked(anim_title_card)->base.base);
}

Widget* anim_title_card_get_base(AnimTitleCard* anim_title_card) { return &checked(anim_title_card)->base; }

void anim_title_card_set_icon(AnimTitleCard* anim_title_card, const char* file_path) {
    AnimTitleCard* card = checked(anim_title_card);
    zelk_check(file_path);
    anim_image_set_source(card->icon_anim_image, file_path);
    // Loading has already shown the first frame; stopping here leaves it as a still picture.
    anim_image_stop(card->icon_anim_image);
}

void anim_title_card_set_title(AnimTitleCard* anim_title_card, const char* title) {
    AnimTitleCard* card = checked(anim_title_card);
    zelk_check(title);
    lv_label_set_text(card->title_label, title);
}

// Reopens the file closed by the stop in anim_title_card_set_icon, plays the frames once and
// leaves the last one showing.
void anim_title_card_run_icon_anim(AnimTitleCard* anim_title_card, uint32_t start, uint32_t stop) {
    anim_image_set_range(checked(anim_title_card)->icon_anim_image, start, stop, false, false);
}

void anim_title_card_run_background_anim(AnimTitleCard* anim_title_card) {
    AnimTitleCard* card = checked(anim_title_card);
    // A wave interrupted at frame 10 leaves 3 here, which would apply the row {24, 0} at frame 2.
    card->background_anim_frame_idx = 0;
    // Re-armed too, so that a wave restarted halfway lifts the title from its first row.
    anim_image_set_frame_callback(card->background_anim_image, kWaveFirstHookFrame, wave_frame_callback, card);
    widget_set_visible(anim_image_get_base(card->background_anim_image), true);
    // Starting alone would continue from the frame where the wave was stopped.
    anim_image_rewind(card->background_anim_image);
    anim_image_start(card->background_anim_image);
}
