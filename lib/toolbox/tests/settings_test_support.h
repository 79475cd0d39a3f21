// A storage service on a test card, published as the record "storage", with
// whole-file helpers and a capture of the log lines, for the tests of the
// settings files.
#pragma once

#include <storage_test_support.h>

#include "log_capture.h"

#include <functional>
#include <string>

namespace settings_test {

// Text of a file on the card, or "<missing>".
std::string get(const char* path);
void put(const char* path, const std::string& text);
bool exists(const char* path);
void remove(const char* path);

// Runs `body` as the application "settings_test" on a storage thread.
void run(const std::function<void()>& body);

class Card {
public:
    Card();
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
};

// Log lines at Debug and above while it lives.
class LogCapture : public log_capture::LogCapture {
public:
    LogCapture() : log_capture::LogCapture(ZelkLogLevelDebug) {}
    // True when a line of `level` ('E', 'W', 'I', 'D') under the tag
    // "SettingProvider" reads exactly `text`.
    bool has(char level, const std::string& text);
};

}  // namespace settings_test
