/*
 * Turns a timer snapshot into JSON text and back, and checks a snapshot's ranges as a step of its
 * own. Reading runs from the parsed tree through read_snapshot and the typed get_ helpers into a
 * scratch copy, which replaces the caller's record only when every required key was found. Parsing
 * accepts a card id of the right length whatever its characters, and clamps numbers, so a caller
 * that needs usable values has to run the validity check afterwards. No state is kept between
 * calls.
 */
#include "kivo_timer_snapshot.h"

#include "kivo_timer_json_i.h"

#include <zelk/core/check.h>

#include <cjson/cJSON.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by KivoTimerSnapshotType in both directions: the serializer looks up the text by type,
// and the reader turns the matching position back into the type. The order must follow the enum,
// and an enum value added without a string leaves a null entry that strcmp would then receive.
constexpr std::array<const char*, KivoTimerSnapshotTypeMax> snapshot_type_values = {
    "NOT_STARTED",
    "INFINITE",
    "SIMPLE",
    "INTERVAL",
};

constexpr uint32_t kMaxSimpleTimeLeftMs = 86400000;  // 24 h
constexpr uint32_t kMinIntervalMs = 300000;          // 5 min
constexpr uint32_t kMaxIntervalMs = 28800000;        // 8 h
constexpr uint32_t kMinCycles = 2;
constexpr uint32_t kMaxCycles = 35;
constexpr uint32_t kMaxIntervalIndex = 68;  // last rest of 35 cycles is 68

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Copies a fixed number of bytes into a zeroed buffer that is one longer, so the text is
// terminated even when the record's own characters are not.
void add_common(cJSON* object, const KivoTimerSnapshotCommon& common) {
    char card_id[KIVO_TIMER_CARD_ID_LENGTH + 1] = {};
    memcpy(card_id, common.card_id, KIVO_TIMER_CARD_ID_LENGTH);
    cJSON_AddStringToObject(object, "card_id", card_id);
    cJSON_AddBoolToObject(object, "is_paused", common.is_paused);
}

// A missing key gives a null item, which cJSON_IsNumber also rejects, so absence and a wrong type
// fail alike. `out` is written only on success.
bool get_number(const cJSON* object, const char* key, double* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if(!cJSON_IsNumber(item)) return false;
    *out = item->valuedouble;
    return true;
}

// Out-of-range numbers are clamped and do not fail: -5 reads as 0 and 1500.7 as 1500. Only a
// missing or non-numeric value gives false.
bool get_u32(const cJSON* object, const char* key, uint32_t* out) {
    double value;
    if(!get_number(object, key, &value)) return false;
    *out = kivo_timer_json::to_u32(value);
    return true;
}

bool get_bool(const cJSON* object, const char* key, bool* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if(!cJSON_IsBool(item)) return false;
    *out = cJSON_IsTrue(item);
    return true;
}

bool get_common(const cJSON* object, KivoTimerSnapshotCommon* common) {
    const cJSON* card_id = cJSON_GetObjectItemCaseSensitive(object, "card_id");
    if(!cJSON_IsString(card_id) || card_id->valuestring == nullptr) return false;
    // The exact length must be known before the copy below, which takes the terminator too: a
    // shorter text would be read past its end, a longer one would lose its terminator.
    if(strlen(card_id->valuestring) != KIVO_TIMER_CARD_ID_LENGTH) return false;
    memcpy(common->card_id, card_id->valuestring, KIVO_TIMER_CARD_ID_LENGTH + 1);
    return get_bool(object, "is_paused", &common->is_paused);
}

// Writes fields as it finds them, so after false `snapshot` may be half filled; the caller passes
// a copy for that reason. A null root, which cJSON_Parse gives for malformed text, fails the first
// test.
bool read_snapshot(const cJSON* root, KivoTimerSnapshot* snapshot) {
    if(!cJSON_IsObject(root)) return false;
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(root, "snapshot");
    if(!cJSON_IsObject(body)) return false;
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(body, "type");
    if(!cJSON_IsString(type) || type->valuestring == nullptr) return false;
    // One past the last index stands for "no match". The test after the loop keeps that value away
    // from the cast to the enum.
    size_t type_index = snapshot_type_values.size();
    for(size_t i = 0; i < snapshot_type_values.size(); ++i) {
        if(strcmp(type->valuestring, snapshot_type_values[i]) == 0) type_index = i;
    }
    if(type_index == snapshot_type_values.size()) return false;

    switch(static_cast<KivoTimerSnapshotType>(type_index)) {
    // Needs no card id or pause flag; only the timestamp is still required below.
    case KivoTimerSnapshotTypeNotStarted: break;
    case KivoTimerSnapshotTypeInfinite:
        if(!get_common(body, &snapshot->infinite.common)) return false;
        break;
    case KivoTimerSnapshotTypeSimple:
        if(!get_common(body, &snapshot->simple.common)) return false;
        if(!get_u32(body, "time_left_ms", &snapshot->simple.time_left_ms)) return false;
        break;
    case KivoTimerSnapshotTypeInterval: {
        KivoTimerSnapshotInterval& interval = snapshot->interval;
        if(!get_common(body, &interval.common)) return false;
        if(!get_u32(body, "current_interval", &interval.state.index) ||
           !get_u32(body, "current_interval_time_total_ms", &interval.state.time_total_ms) ||
           !get_u32(body, "current_interval_time_left_ms", &interval.state.time_left_ms)) {
            return false;
        }
        const cJSON* settings = cJSON_GetObjectItemCaseSensitive(body, "interval_settings");
        if(!cJSON_IsObject(settings)) return false;
        // The serializer also writes a "type" into this object. It is not looked at here, so a
        // text without it is still accepted.
        if(!get_u32(settings, "interval_work_ms", &interval.settings.work_time_ms) ||
           !get_u32(settings, "interval_rest_ms", &interval.settings.rest_time_ms) ||
           !get_u32(settings, "interval_work_cycles_count", &interval.settings.cycles_count) ||
           !get_bool(settings, "is_autostart_enabled", &interval.settings.is_autostart_enabled)) {
            return false;
        }
        break;
    }
    default: return false;
    }

    double timestamp;
    // The stamp sits beside "snapshot" and not inside it. It arrives as a double, which holds
    // whole numbers exactly up to 2^53, so a millisecond stamp such as 1765800003000 loses nothing
    // on the way.
    if(!get_number(root, "snapshot_timestamp_ms", &timestamp)) return false;
    snapshot->timestamp_ms = kivo_timer_json::to_i64(timestamp);
    snapshot->type = static_cast<KivoTimerSnapshotType>(type_index);
    return true;
}

}  // namespace

char* kivo_timer_snapshot_serialize(const KivoTimerSnapshot* snapshot) {
    zelk_check(snapshot);
    // The type indexes snapshot_type_values below, so it has to be in range before anything is
    // built.
    zelk_check(snapshot->type < KivoTimerSnapshotTypeMax);

    cJSON* root = cJSON_CreateObject();
    if(root == nullptr) return nullptr;
    cJSON* body = cJSON_AddObjectToObject(root, "snapshot");
    cJSON_AddStringToObject(body, "type", snapshot_type_values[snapshot->type]);
    switch(snapshot->type) {
    case KivoTimerSnapshotTypeNotStarted: break;
    case KivoTimerSnapshotTypeInfinite: add_common(body, snapshot->infinite.common); break;
    case KivoTimerSnapshotTypeSimple:
        add_common(body, snapshot->simple.common);
        cJSON_AddNumberToObject(body, "time_left_ms", snapshot->simple.time_left_ms);
        break;
    case KivoTimerSnapshotTypeInterval: {
        const KivoTimerSnapshotInterval& interval = snapshot->interval;
        add_common(body, interval.common);
        cJSON_AddNumberToObject(body, "current_interval", interval.state.index);
        cJSON_AddNumberToObject(body, "current_interval_time_total_ms", interval.state.time_total_ms);
        cJSON_AddNumberToObject(body, "current_interval_time_left_ms", interval.state.time_left_ms);
        cJSON* settings = cJSON_AddObjectToObject(body, "interval_settings");
        cJSON_AddStringToObject(settings, "type", "INTERVAL");
        cJSON_AddNumberToObject(settings, "interval_work_ms", interval.settings.work_time_ms);
        cJSON_AddNumberToObject(settings, "interval_rest_ms", interval.settings.rest_time_ms);
        cJSON_AddNumberToObject(settings, "interval_work_cycles_count", interval.settings.cycles_count);
        cJSON_AddBoolToObject(settings, "is_autostart_enabled", interval.settings.is_autostart_enabled);
        break;
    }
    default: break;
    }
    // Written as raw text: a double would print large stamps in exponent form.
    char timestamp[24];
    // The longest value, -9223372036854775808, has 20 characters, so it fits the 24 bytes with its
    // terminator.
    snprintf(timestamp, sizeof(timestamp), "%" PRId64, snapshot->timestamp_ms);
    cJSON_AddRawToObject(root, "snapshot_timestamp_ms", timestamp);

    // The printed text is an allocation of its own and outlives the tree. Deleting the root also
    // frees the nested body and settings objects.
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

bool kivo_timer_snapshot_deserialize(KivoTimerSnapshot* snapshot, const char* json_text) {
    zelk_check(snapshot);
    if(json_text == nullptr) return false;
    cJSON* root = cJSON_Parse(json_text);
    // Starts from the caller's record, so fields that the received type does not carry keep their
    // former values when the copy is written back.
    KivoTimerSnapshot parsed = *snapshot;
    bool ok = read_snapshot(root, &parsed);
    cJSON_Delete(root);
    if(ok) *snapshot = parsed;
    return ok;
}

bool kivo_timer_snapshot_is_valid_card_id(const char* card_id) {
    if(card_id == nullptr) return false;
    // Stops at the first wrong character, so a shorter text (its terminator
    // fails every test) is never read past its end.
    for(size_t i = 0; i < KIVO_TIMER_CARD_ID_LENGTH; ++i) {
        // The groups are 8-4-4-4-12 digits, so the dashes fall at 8, 8+5=13, 18 and 23.
        bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if(dash_position ? card_id[i] != '-' : !is_hex(card_id[i])) return false;
    }
    // Reached only after 36 good characters, so this index is still inside a terminated text; it
    // refuses longer ones.
    return card_id[KIVO_TIMER_CARD_ID_LENGTH] == '\0';
}

bool kivo_timer_snapshot_is_valid(const KivoTimerSnapshot* snapshot) {
    zelk_check(snapshot);
    switch(snapshot->type) {
    case KivoTimerSnapshotTypeNotStarted: return true;
    case KivoTimerSnapshotTypeInfinite: return kivo_timer_snapshot_is_valid_card_id(snapshot->infinite.common.card_id);
    case KivoTimerSnapshotTypeSimple: {
        const KivoTimerSnapshotSimple& simple = snapshot->simple;
        // Both ends are allowed: 0 and 86400000 pass, 86400001 does not.
        return kivo_timer_snapshot_is_valid_card_id(simple.common.card_id) &&
               simple.time_left_ms <= kMaxSimpleTimeLeftMs;
    }
    case KivoTimerSnapshotTypeInterval: {
        const KivoTimerSnapshotInterval& interval = snapshot->interval;
        const KivoTimerIntervalSettings& settings = interval.settings;
        const KivoTimerIntervalState& state = interval.state;
        // Keeping the time left at or below the total stops total minus left from wrapping in
        // unsigned arithmetic: 300000 total with 120000 left is 180000 elapsed. A total and a left
        // of 0 pass as well.
        return kivo_timer_snapshot_is_valid_card_id(interval.common.card_id) && settings.cycles_count >= kMinCycles &&
               settings.cycles_count <= kMaxCycles && settings.work_time_ms >= kMinIntervalMs &&
               settings.work_time_ms <= kMaxIntervalMs && settings.rest_time_ms >= kMinIntervalMs &&
               settings.rest_time_ms <= kMaxIntervalMs && state.index <= kMaxIntervalIndex &&
               state.time_left_ms <= state.time_total_ms && state.time_left_ms <= kMaxIntervalMs;
    }
    default: return false;
    }
}
