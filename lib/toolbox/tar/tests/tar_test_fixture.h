// The fixture of the archive tests: a storage service, a host scratch
// folder and a capture of the log.
#pragma once

#include <storage.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <functional>
#include <string>

#include "tar_test_host.h"

namespace tar_test {

class TarFixture : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    TempDir dir;
    void SetUp() override;
    void TearDown() override;
};

void run_as(const char* appid, const std::function<void()>& body);
void clear_log();
bool log_has(const std::string& text);
// The 7-byte header of our heatshrink archives before a raw stream.
std::string heatshrink_archive(const std::string& stream, int window, int lookahead);
// The time the card stamps on files written from now on (seconds since
// 1970, UTC, even seconds as FAT keeps them).
void set_card_time(uint32_t seconds);

}  // namespace tar_test
