// Event flags: 24 usable bits (0x000001..0xFFFFFF) that tasks wait on.
#pragma once

#include "base.h"

typedef struct ZelkEventFlag ZelkEventFlag;

ZelkEventFlag* zelk_event_flag_alloc();
void zelk_event_flag_free(ZelkEventFlag* flag);
// From an interrupt the bits are set later; the return value is then just the requested flags, or
// an error status when the request can't be queued.
uint32_t zelk_event_flag_set(ZelkEventFlag* flag, uint32_t flags);
uint32_t zelk_event_flag_clear(ZelkEventFlag* flag, uint32_t flags);
uint32_t zelk_event_flag_get(ZelkEventFlag* flag);
uint32_t zelk_event_flag_wait(ZelkEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);
