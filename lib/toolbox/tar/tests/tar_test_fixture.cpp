/*
 * Gives each test a running storage service, a searchable copy of the firmware log and a file
 * system clock it can set. SetUp starts the service and hooks `capture` into the log; TearDown
 * undoes this in reverse order. The captured text is shared under one mutex, since log lines may
 * arrive from other threads. It is not emptied between tests, so a test clears it before the step
 * whose messages it looks for.
 */
#include "tar_test_fixture.h"

#include "storage_test_support.h"

#include <datetime.h>
#include <ff.h>
#include <zelk/core/log.h>

#include <atomic>
#include <mutex>

namespace {
// 2026-01-01 00:00:00 until a test sets another.
std::atomic<uint32_t> s_card_time{1767225600};
}  // namespace

// The file system's clock, in place of the build's fixed one.
extern "C" DWORD get_fattime(void) {
    DateTime t{};
    datetime_timestamp_to_datetime(s_card_time.load(), &t);
    // The FAT layout: years from 1980 and seconds in steps of two. 2022-12-31 23:59:58 gives year
    // 42 and seconds 29; an odd second is rounded down.
    return DWORD(t.year - 1980) << 25 | DWORD(t.month) << 21 | DWORD(t.day) << 16 | DWORD(t.hour) << 11 |
           DWORD(t.minute) << 5 | DWORD(t.second / 2);
}

namespace tar_test {

void set_card_time(uint32_t seconds) { s_card_time = seconds; }

namespace {

std::mutex log_mutex;
std::string log_text;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

}  // namespace

void TarFixture::SetUp() {
    storage = storage_test::start();
    storage_test::run_as("test", [] {
        zelk_log_set_level(ZelkLogLevelDebug);
        zelk_log_add_handler({capture, nullptr});
    });
}

void TarFixture::TearDown() {
    storage_test::run_as("test", [] {
        // The same callback and context as in SetUp, so that this handler is the one removed, and
        // before the service stops.
        zelk_log_remove_handler({capture, nullptr});
        zelk_log_set_level(ZelkLogLevelInfo);
    });
    storage_test::stop();
}

void run_as(const char* appid, const std::function<void()>& body) { storage_test::run_as(appid, body); }

void clear_log() {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_text.clear();
}

bool log_has(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log_text.find(text) != std::string::npos;
}

std::string heatshrink_archive(const std::string& stream, int window, int lookahead) {
    std::string header = "HSDS";
    header.push_back('\x01');
    header.push_back(char(window));
    // Window 8 and lookahead 4 end the header with the bytes 08 04: 4 + 1 + 1 + 1 = 7 bytes in
    // all.
    header.push_back(char(lookahead));
    return header + stream;
}

}  // namespace tar_test
