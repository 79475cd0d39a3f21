#include "kivo_timer_settings.h"

#include "kivo_timer_json_i.h"
#include "kivo_timer_settings_file.h"

#include <toolbox/settings_file.h>
#include <zelk/core/check.h>

#include <cjson/cJSON.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::array<const char*, KivoTimerProfileIdMax> kPaths = {
    "/data/settings_kivo.json",
    "/data/settings_custom.json",
};

constexpr KivoTimerConfig make_default(KivoTimerMode mode) {
    KivoTimerConfig config{};
    config.mode = mode;
    config.time_mn = 20;
    config.work_time_mn = 20;
    config.rest_time_mn = 5;
    config.cycle_count = 3;
    config.enable_intervals = true;
    config.enable_autostart = false;
    config.enable_demo_mode = false;
    return config;
}

constexpr std::array<KivoTimerConfig, KivoTimerProfileIdMax> kDefaults = {
    make_default(KivoTimerModeInterval),
    make_default(KivoTimerModeInfinite),
};

// Stored mode names, matched ignoring case on load and written in lower case.
constexpr std::array<const char*, KivoTimerModeMax> kModeKeys = {"infinite", "simple", "interval"};

// Values a settings file may hold: the ranges and steps of the device's own
// Setup screens. Anything else (a cycle count of 0 would make an Interval
// run that never ends, huge minute counts overflow when turned into
// seconds) fails the load, so the profile's defaults are written back.
constexpr int64_t kMinuteStep = 5;
struct Range {
    int64_t min;
    int64_t max;
    int64_t step;
};
constexpr Range kTimeRange = {5, 1440, kMinuteStep};
constexpr Range kIntervalRange = {5, 480, kMinuteStep};
constexpr Range kCycleRange = {2, 35, 1};

// A settings document is a few hundred bytes; a file far beyond that is not
// ours, and reading it whole would only exhaust the heap.
constexpr uint64_t kMaxFileSize = 16 * 1024;

bool equals_ignoring_case(const char* a, const char* b) {
    for(; *a && *b; ++a, ++b) {
        char ca = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        char cb = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if(ca != cb) return false;
    }
    return *a == *b;
}

bool get_minutes(const cJSON* object, const char* key, const Range& range, uint32_t* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if(!cJSON_IsNumber(item)) return false;
    int64_t value = kivo_timer_json::to_i64(item->valuedouble);
    if(value < range.min || value > range.max || value % range.step != 0) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool get_bool(const cJSON* object, const char* key, bool* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if(!cJSON_IsBool(item)) return false;
    *out = cJSON_IsTrue(item);
    return true;
}

bool parse_document(const cJSON* root, KivoTimerConfig* config) {
    if(!cJSON_IsObject(root)) return false;
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "version");
    if(!cJSON_IsNumber(version) || kivo_timer_json::to_i64(version->valuedouble) != 0) return false;
    const cJSON* timer = cJSON_GetObjectItemCaseSensitive(root, "timer");
    if(!cJSON_IsObject(timer)) return false;

    const cJSON* mode = cJSON_GetObjectItemCaseSensitive(timer, "mode");
    if(!cJSON_IsString(mode) || mode->valuestring == nullptr) return false;
    bool mode_found = false;
    for(size_t i = 0; i < kModeKeys.size(); ++i) {
        if(equals_ignoring_case(mode->valuestring, kModeKeys[i])) {
            config->mode = static_cast<KivoTimerMode>(i);
            mode_found = true;
        }
    }
    return mode_found && get_minutes(timer, "time", kTimeRange, &config->time_mn) &&
           get_minutes(timer, "work_time", kIntervalRange, &config->work_time_mn) &&
           get_minutes(timer, "rest_time", kIntervalRange, &config->rest_time_mn) &&
           get_minutes(timer, "cycle_count", kCycleRange, &config->cycle_count) &&
           get_bool(timer, "enable_autostart", &config->enable_autostart) &&
           get_bool(timer, "enable_demo_mode", &config->enable_demo_mode);
}

const char* path_of(KivoTimerProfileId profile_id) {
    zelk_check(profile_id < KivoTimerProfileIdMax);
    return kPaths[profile_id];
}

}  // namespace

void kivo_timer_settings_set_default(KivoTimerSettings* settings, KivoTimerProfileId profile_id) {
    zelk_check(settings);
    zelk_check(profile_id < KivoTimerProfileIdMax);
    settings->timer_config = kDefaults[profile_id];
}

bool kivo_timer_settings_parse(KivoTimerSettings* settings, const char* text) {
    zelk_check(settings);
    if(text == nullptr) return false;
    cJSON* root = cJSON_Parse(text);
    // Parsed into a copy so that a failing document leaves no partial values.
    KivoTimerConfig config = settings->timer_config;
    bool ok = parse_document(root, &config);
    cJSON_Delete(root);
    if(ok) settings->timer_config = config;
    return ok;
}

char* kivo_timer_settings_print(const KivoTimerSettings* settings) {
    zelk_check(settings);
    const KivoTimerConfig& config = settings->timer_config;
    zelk_check(config.mode < KivoTimerModeMax);
    cJSON* root = cJSON_CreateObject();
    if(root == nullptr) return nullptr;
    cJSON_AddNumberToObject(root, "version", 0);
    cJSON* timer = cJSON_AddObjectToObject(root, "timer");
    char* text = nullptr;
    if(timer) {
        cJSON_AddStringToObject(timer, "mode", kModeKeys[config.mode]);
        cJSON_AddNumberToObject(timer, "time", config.time_mn);
        cJSON_AddNumberToObject(timer, "work_time", config.work_time_mn);
        cJSON_AddNumberToObject(timer, "rest_time", config.rest_time_mn);
        cJSON_AddNumberToObject(timer, "cycle_count", config.cycle_count);
        cJSON_AddBoolToObject(timer, "enable_autostart", config.enable_autostart);
        cJSON_AddBoolToObject(timer, "enable_demo_mode", config.enable_demo_mode);
        text = cJSON_Print(root);
    }
    cJSON_Delete(root);
    return text;
}

namespace {

bool load_file(const KivoTimerSettingsFileIo* io, const char* path, KivoTimerSettings* settings) {
    KivoTimerSettingsFile* file = io->open_read(path, io->context);
    if(file == nullptr) return false;
    bool ok = false;
    uint64_t size = io->size(file, io->context);
    if(size > 0 && size <= kMaxFileSize) {
        auto length = static_cast<size_t>(size);
        // One byte more, zero-filled, so the text is terminated.
        char* buffer = static_cast<char*>(calloc(length + 1, 1));
        if(io->read(file, buffer, length, io->context) == length) {
            ok = kivo_timer_settings_parse(settings, buffer);
        }
        free(buffer);
    }
    io->close(file, io->context);
    return ok;
}

}  // namespace

bool kivo_timer_settings_load(KivoTimerSettings* settings, KivoTimerProfileId profile_id) {
    zelk_check(settings);
    const char* path = path_of(profile_id);
    const KivoTimerSettingsFileIo* io = kivo_timer_settings_get_file_io();
    if(load_file(io, path, settings)) return true;
    // A reset while a saved profile was moved into place leaves the target
    // missing or cut short and the sibling whole: the sibling is the profile.
    if(!load_file(io, settings_file::temp_path(path).c_str(), settings)) return false;
    io->restore(path, io->context);
    return true;
}

bool kivo_timer_settings_save(const KivoTimerSettings* settings, KivoTimerProfileId profile_id) {
    zelk_check(settings);
    const char* path = path_of(profile_id);
    const KivoTimerSettingsFileIo* io = kivo_timer_settings_get_file_io();

    char* text = kivo_timer_settings_print(settings);
    if(text == nullptr) return false;
    const bool ok = io->replace(path, text, strlen(text), io->context);
    free(text);
    return ok;
}
