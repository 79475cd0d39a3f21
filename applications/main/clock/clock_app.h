// The clock ("clock"): the local date and time from the time-sync service on both displays,
// refreshed every half second, until a short Back.
#pragma once

#include <cstdint>

#include <datetime.h>
#include <zelk/core/zelk_string.h>

int32_t clock_app(void* arg);

// The clock's text for a local date and time: the time (after three blanks) above the date.
void clock_app_format(const DateTime* datetime, ZelkString* text);
