/*
 * Shows the distance between a stored moment and the real-time clock in a label. An LVGL timer,
 * created paused with the widget, calls the same render function that countdown_begin calls
 * directly. Rendering is skipped while the clock's second equals the remembered one, so beginning
 * again first resets that memory. The timer belongs to the widget and is deleted with it.
 */
#include "countdown.h"

#include <datetime.h>
#include <zelk/core/check.h>
#include <zelk_hal_rtc.h>

#include <cinttypes>

#include "widget_class.h"

struct Countdown {
    Widget base;
    lv_obj_t* label;
    lv_timer_t* timer;
    time_t timestamp;
    // Clock second of the last rendered text, or kNoSecond to force the next render.
    uint8_t last_update_second;
    CountdownDirection direction;
    CountdownShowHour hours;
};

namespace {

constexpr uint32_t kCheckPeriodMs = 100;
// No clock second has this value: the next check renders whatever second it reads.
constexpr uint8_t kNoSecond = 0xFF;

void countdown_constructor(const lv_obj_class_t*, lv_obj_t* obj);
void countdown_destructor(const lv_obj_class_t*, lv_obj_t* obj);

const lv_obj_class_t countdown_class =
    widget_module_class("widget-countdown", sizeof(Countdown), LV_SIZE_CONTENT, LV_SIZE_CONTENT,
                        {countdown_constructor, countdown_destructor}, true);

Countdown* checked(Countdown* countdown) {
    zelk_check(countdown);
    return countdown;
}

void render(Countdown* c) {
    DateTime now_dt;
    zelk_hal_rtc_get_datetime(&now_dt);
    if(now_dt.second == c->last_update_second) return;
    c->last_update_second = now_dt.second;
    // Made from the same reading as the second compared above, so the text and the remembered
    // second cannot disagree.
    const time_t now = datetime_datetime_to_timestamp(&now_dt);

    int64_t difference =
        c->direction == CountdownDirectionTimeLeft ? int64_t(c->timestamp) - now : int64_t(now) - c->timestamp;
    // Covers a target already passed and a start still ahead; a negative value would turn into
    // huge numbers in the unsigned casts below.
    if(difference < 0) difference = 0;
    // 3725 s gives 3725 % 60 = 5 seconds, 62 % 60 = 2 minutes and 3725 / 3600 = 1 hour:
    // "01:02:05".
    const unsigned seconds = unsigned(difference % 60);
    const unsigned minutes = unsigned(difference / 60 % 60);
    // Whole hours, not cut to 8 bits: 300 hours show as 300, not as 44.
    const int64_t hours = difference / 3600;
    // With CountdownShowHourWhenNonZero, 3599 s shows as "59:59" and 3600 s as "01:00:00".
    if(hours != 0 || c->hours == CountdownShowHourAlways) {
        lv_label_set_text_fmt(c->label, "%02" PRId64 ":%02u:%02u", hours, minutes, seconds);
    } else {
        lv_label_set_text_fmt(c->label, "%02u:%02u", minutes, seconds);
    }
}

void timer_callback(lv_timer_t* timer) { render(static_cast<Countdown*>(lv_timer_get_user_data(timer))); }

void countdown_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_lvgl_constructor(&widget_lvgl_class, obj);
    auto* c = reinterpret_cast<Countdown*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    c->label = lv_label_create(obj);
    lv_label_set_text(c->label, "");
    c->last_update_second = kNoSecond;
    c->timer = lv_timer_create(timer_callback, kCheckPeriodMs, c);
    // Paused until countdown_begin has set a moment and a direction to render from.
    lv_timer_pause(c->timer);
}

void countdown_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* c = reinterpret_cast<Countdown*>(obj);
    // The timer carries this object as its user data and would otherwise call render on freed
    // memory.
    lv_timer_delete(c->timer);
    c->timer = nullptr;
}

}  // namespace

Countdown* countdown_alloc(Widget* parent) {
    return reinterpret_cast<Countdown*>(widget_create_object(&countdown_class, parent));
}

void countdown_free(Countdown* countdown) { widget_delete_object(&checked(countdown)->base.base); }

Widget* countdown_get_base(Countdown* countdown) { return &checked(countdown)->base; }

void countdown_set_text_color(Countdown* countdown, Color color) {
    Countdown* c = checked(countdown);
    lv_obj_set_style_text_color(c->label, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    // lv_color_t has no alpha, so it is set as a separate style property.
    lv_obj_set_style_text_opa(c->label, color.a, LV_PART_MAIN);
}

void countdown_begin(Countdown* countdown, time_t time, CountdownDirection direction, CountdownShowHour hours) {
    Countdown* c = checked(countdown);
    // Also rejects the MAX enumerator, which is a count and not a direction.
    zelk_check(direction <= CountdownDirectionTimeSince);
    zelk_check(hours <= CountdownShowHourWhenNonZero);
    c->timestamp = time;
    c->direction = direction;
    c->hours = hours;
    // A new begin renders at once even within the second the last text was made in.
    c->last_update_second = kNoSecond;
    render(c);
    // Restarts the period, so the next check comes a full 100 ms after this render; resuming a
    // timer that already runs changes nothing.
    lv_timer_reset(c->timer);
    lv_timer_resume(c->timer);
}
