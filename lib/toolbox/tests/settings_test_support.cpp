#include "settings_test_support.h"

#include <kernel_test_support.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <mutex>

namespace settings_test {

namespace {

Storage* s_storage = nullptr;

std::mutex s_log_mutex;
std::string s_log;

void on_log(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> lock(s_log_mutex);
    s_log.append(reinterpret_cast<const char*>(data), size);
}

constexpr ZelkLogHandler kHandler = {on_log, nullptr};
ZelkLogLevel s_saved_level = ZelkLogLevelInfo;

}  // namespace

Card::Card() {
    s_storage = storage_test::start();
    Storage* storage = s_storage;
    kernel_test::run_in_task([storage] { zelk_record_create(RECORD_STORAGE, storage); });
    storage_test::run_as("settings_test", [storage] { storage_simply_mkdir(storage, "/ext/settings"); });
}

Card::~Card() {
    kernel_test::run_in_task([] { zelk_record_destroy(RECORD_STORAGE); });
    storage_test::stop();
    s_storage = nullptr;
}

void run(const std::function<void()>& body) { storage_test::run_as("settings_test", body); }

std::string get(const char* path) {
    std::string text;
    run([&] { text = storage_test::read_file(s_storage, path); });
    return text;
}

void put(const char* path, const std::string& text) {
    run([&] { storage_test::write_file(s_storage, path, text); });
}

bool exists(const char* path) {
    bool found = false;
    run([&] { found = storage_file_exists(s_storage, path); });
    return found;
}

void remove(const char* path) {
    run([&] { storage_simply_remove(s_storage, path); });
}

LogCapture::LogCapture() {
    clear();
    kernel_test::run_in_task([] {
        s_saved_level = zelk_log_get_level();
        zelk_log_set_level(ZelkLogLevelDebug);
        zelk_log_add_handler(kHandler);
    });
}

LogCapture::~LogCapture() {
    kernel_test::run_in_task([] {
        zelk_log_remove_handler(kHandler);
        zelk_log_set_level(s_saved_level);
    });
}

bool LogCapture::has(char level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(s_log_mutex);
    const std::string line = std::string("[") + level + "][SettingProvider] \033[0m" + text + "\r\n";
    return s_log.find(line) != std::string::npos;
}

bool LogCapture::mentions(const std::string& text) const {
    std::lock_guard<std::mutex> lock(s_log_mutex);
    return s_log.find(text) != std::string::npos;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(s_log_mutex);
    s_log.clear();
}

const std::string& LogCapture::text() const { return s_log; }

}  // namespace settings_test
