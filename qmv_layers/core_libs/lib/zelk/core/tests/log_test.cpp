// Log lines and handlers as a log listener sees them.
#include "kernel_test_support.h"

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Each test registers capture as a log handler, logs from inside a firmware task and, once that
// task has ended, checks on the test thread what was gathered in s_captured. The string is shared
// by the tests, so SetUp empties it before each one, and a test that adds the handler removes it
// again so that later log output stays out of it.
std::string s_captured;
void capture(const uint8_t* data, size_t size, void*) { s_captured.append(reinterpret_cast<const char*>(data), size); }

class Log : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kernel_test::start();
        kernel_test::run_in_task([] { zelk_log_init(); });
    }
    void SetUp() override { s_captured.clear(); }
};

// regex_match must cover the whole string, so a debug line that slipped through would fail it as
// surely as a wrong colour, tag or line ending.
TEST_F(Log, WarnLineHasTheFixedDecorationAndDebugIsDropped) {
    static uint32_t tick;
    kernel_test::run_in_task([] {
        zelk_log_set_level(ZelkLogLevelInfo);
        zelk_log_add_handler({capture, nullptr});
        ZELK_LOG_D("Tag", "hidden");
        // Read before the line is logged; a tick may fall in between, so with 812 here the line
        // may start with 812 or 813.
        tick = zelk_get_tick();
        ZELK_LOG_W("Tag", "value %d", 42);
        zelk_log_remove_handler({capture, nullptr});
    });
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(s_captured, m, std::regex("([0-9]+) \x1b\\[0;33m\\[W\\]\\[Tag\\] \x1b\\[0mvalue 42\r\n")))
        << s_captured;
    uint32_t logged = (uint32_t)std::stoul(m[1]);
    EXPECT_GE(logged, tick);
    EXPECT_LE(logged, tick + 1);
}

TEST_F(Log, LevelsAndTheirNames) {
    static ZelkLogLevel after_default;
    static bool debug_ok, Debug_ok;
    static ZelkLogLevel parsed;
    kernel_test::run_in_task([] {
        // The default level is not kept as such: it reads back as info.
        zelk_log_set_level(ZelkLogLevelDefault);
        after_default = zelk_log_get_level();
        debug_ok = zelk_log_level_from_string("debug", &parsed);
        ZelkLogLevel ignored;
        // Level names are matched with their case, so the capital letter makes this fail.
        Debug_ok = zelk_log_level_from_string("Debug", &ignored);
    });
    EXPECT_EQ(after_default, ZelkLogLevelInfo);
    EXPECT_TRUE(debug_ok);
    EXPECT_EQ(parsed, ZelkLogLevelDebug);
    EXPECT_FALSE(Debug_ok);
    const char* name = nullptr;
    EXPECT_TRUE(zelk_log_level_to_string(ZelkLogLevelTrace, &name));
    EXPECT_STREQ(name, "trace");
}

TEST_F(Log, HandlersAreAddedOnceAndRemovedOnce) {
    static bool add1, add2, rm1, rm2;
    kernel_test::run_in_task([] {
        add1 = zelk_log_add_handler({capture, nullptr});
        // The same callback and context count as one handler. Were it added twice, the text below
        // would be captured twice.
        add2 = zelk_log_add_handler({capture, nullptr});
        zelk_log_puts("x");
        zelk_log_putu32(4294967295u);
        zelk_log_puthex32(0xBEEF);
        rm1 = zelk_log_remove_handler({capture, nullptr});
        rm2 = zelk_log_remove_handler({capture, nullptr});
        zelk_log_puts("not seen");
    });
    EXPECT_TRUE(add1);
    EXPECT_FALSE(add2);
    EXPECT_TRUE(rm1);
    EXPECT_FALSE(rm2);
    // The raw put calls add no tick, tag or line end, and hex comes in lower case without a
    // prefix.
    EXPECT_EQ(s_captured, "x4294967295beef");
}

TEST_F(Log, LinesOfDifferentTasksDoNotInterleave) {
    kernel_test::run_in_task(
        [] {
            zelk_log_add_handler({capture, nullptr});
            for(int t = 0; t < 3; ++t) {
                // The mixers run above the task that starts them (9 over 8) and equal to each
                // other.
                kernel_test::spawn(
                    [] {
                        for(int i = 0; i < 50; ++i) ZELK_LOG_I("Mix", "%s", "0123456789012345678901234567890123456789");
                    },
                    9, "mixer");
            }
            // Leaves time for all the lines to be written before the handler goes.
            zelk_delay_tick(300);
            zelk_log_remove_handler({capture, nullptr});
        },
        8);
    std::regex line("[0-9]+ \x1b\\[0;32m\\[I\\]\\[Mix\\] \x1b\\[0m0123456789012345678901234567890123456789\r\n");
    size_t lines = 0;
    for(auto it = std::sregex_iterator(s_captured.begin(), s_captured.end(), line); it != std::sregex_iterator();
        ++it) {
        lines++;
    }
    // Three tasks times 50 lines. A line cut into by another no longer matches, so the count would
    // fall short.
    EXPECT_EQ(lines, 150u);
}

}  // namespace
