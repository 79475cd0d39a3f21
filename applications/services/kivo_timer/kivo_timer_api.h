// Synchronous calls into the focus-timer service. Each call puts one request
// on the service's queue (depth 1: concurrent callers wait in the put) and
// blocks until the service thread has handled it, so results are written
// straight into the caller's records.
//
// Any thread may call, except the service thread itself and the service's
// hub callbacks (both would wait for themselves). There are no error
// results: a NULL instance or result pointer, or a profile id above 1, is a
// crash; a request the service declines (Skip while paused, a stale
// snapshot) returns normally.
#pragma once

#include "kivo_timer.h"

void kivo_timer_start(KivoTimer* instance);
void kivo_timer_stop(KivoTimer* instance);
void kivo_timer_get_config(KivoTimer* instance, KivoTimerConfig* config);
// Also saves the config as the current profile's settings file.
void kivo_timer_set_config(KivoTimer* instance, const KivoTimerConfig* config);
KivoTimerState kivo_timer_get_state(KivoTimer* instance);
void kivo_timer_get_time(KivoTimer* instance, KivoTimerTime* time);
void kivo_timer_get_cycles(KivoTimer* instance, KivoTimerCycles* cycles);
// Signed minutes; the application adds and removes 5.
void kivo_timer_add_time(KivoTimer* instance, int32_t time_mn);
void kivo_timer_toggle(KivoTimer* instance);
void kivo_timer_skip(KivoTimer* instance);
void kivo_timer_get_snapshot(KivoTimer* instance, KivoTimerSnapshot* snapshot);
void kivo_timer_set_snapshot(KivoTimer* instance, const KivoTimerSnapshot* snapshot);
void kivo_timer_set_profile(KivoTimer* instance, KivoTimerProfileId profile_id);
