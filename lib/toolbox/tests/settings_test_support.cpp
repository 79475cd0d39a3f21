/*
 * Starts a storage service for the lifetime of a Card and gives tests simple calls on its files.
 * The Card constructor sets the shared pointer s_storage, publishes it as a record and makes the
 * settings folder. The file helpers read that pointer inside a body run as "settings_test", so a
 * Card must exist before get, put, exists or remove is called.
 */
#include "settings_test_support.h"

#include <kernel_test_support.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <mutex>

namespace settings_test {

namespace {

Storage* s_storage = nullptr;

}  // namespace

Card::Card() {
    s_storage = storage_test::start();
    Storage* storage = s_storage;
    kernel_test::run_in_task([storage] { zelk_record_create(RECORD_STORAGE, storage); });
    storage_test::run_as("settings_test", [storage] { storage_simply_mkdir(storage, "/ext/settings"); });
}

Card::~Card() {
    // Withdrawn before the service stops, so that the record never names a stopped service.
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

bool LogCapture::has(char level, const std::string& text) {
    return log_capture::LogCapture::has(level, "SettingProvider", text);
}

}  // namespace settings_test
