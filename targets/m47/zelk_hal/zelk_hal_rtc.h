// Real-time clock (UTC, milliseconds, years 2000-2099) and the random
// number generator. Calendar calls are for tasks (or main before the
// scheduler), never for interrupts; a read may yield while it waits for a
// fresh copy of the calendar.
#pragma once

#include <datetime.h>

#include <cstdint>
#include <ctime>

void zelk_hal_rtc_init_early();
void zelk_hal_rtc_deinit_early();
void zelk_hal_rtc_init();
void zelk_hal_rtc_get_datetime(DateTime* datetime);
void zelk_hal_rtc_set_datetime(DateTime* datetime);
time_t zelk_hal_rtc_get_timestamp();
time_t zelk_hal_rtc_get_timestamp_ms();

void zelk_hal_random_init();
uint32_t zelk_hal_random_get();
void zelk_hal_random_fill_buf(uint8_t* buf, uint32_t len);
