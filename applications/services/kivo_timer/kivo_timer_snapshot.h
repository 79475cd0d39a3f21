// Snapshot codec: the JSON form in which the timer's state leaves the device
// (HTTP /api/kivo/snapshot, MQTT "kivo/snapshot") and the range checks the
// service makes before it applies a received snapshot. Pure; any thread.
#pragma once

#include "kivo_timer.h"

// Heap text (unformatted JSON) that the caller frees with free(); NULL only
// when the JSON library cannot build it. A type above 3 is a crash.
char* kivo_timer_snapshot_serialize(const KivoTimerSnapshot* snapshot);
// False, with `snapshot` untouched, when the text is not a complete
// snapshot. Numbers are clamped into their fields' ranges (fractions
// dropped, negative values give 0); range checks are is_valid's.
bool kivo_timer_snapshot_deserialize(KivoTimerSnapshot* snapshot, const char* json_text);
// Range checks by type; NULL is a crash.
bool kivo_timer_snapshot_is_valid(const KivoTimerSnapshot* snapshot);
// 36 characters in UUID layout, hexadecimal digits of either case.
bool kivo_timer_snapshot_is_valid_card_id(const char* card_id);
