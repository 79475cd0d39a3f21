// The HTTP library's hooks: its log lines in the firmware log format byte
// for byte, time from the tick and random bytes from the chip's generator.
#include "mongoose_glue.h"

#include "log_capture.h"
#include "runtime_test_support.h"

#include <chip/models.h>
#include <zelk_hal_rtc.h>

#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>

namespace {

// Checks the library's log, time and random hooks on the simulated chip. This function brings up
// the runtime once per process, in a fixed order: state folder, runtime, then the random generator
// inside a task. Each test calls it first, so any test can run alone or in any order. The log
// tests capture what the hooks send out and match complete lines, while the others call the hooks
// directly from a kernel task.
void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // mkdtemp writes the unique name over the X characters, so the template has to be a
        // writable array.
        char folder[] = "/tmp/mongoose-glue-XXXXXX";
        chip_set_state_folder(mkdtemp(folder));
        runtime_test::start();
        kernel_test::run_in_task([] { zelk_hal_random_init(); });
    });
}

using log_capture::LogCapture;

// One library log call made the way MG_LOG makes it.
std::string log_through_library(int level, const char* function, int line, const char* message) {
    std::string out;
    kernel_test::run_in_task([&] {
        LogCapture capture;
        // Both calls must come from one task: the prefix waits in thread-local storage until the
        // message call sends the two together.
        mg_log_prefix(level, "src/somewhere/file.c", line, function);
        mg_log("%s", message);
        out = capture.text();
    });
    return out;
}

TEST(MongooseGlue, LogLinesHaveTheFirmwareFormat) {
    start();
    struct Case {
        int level;
        const char* look;  // colour and letter as the line shows them
    };
    // clang-format off
    const Case cases[] = {
        {1, "\x1b\\[0;31m\\[E\\]"}, {2, "\x1b\\[0;32m\\[I\\]"}, {3, "\x1b\\[0;34m\\[D\\]"},
        {4, "\x1b\\[0;35m\\[T\\]"}, {0, "\x1b\\[0m\\[ \\]"},     {9, "\x1b\\[0m\\[ \\]"},
    };
    // clang-format on
    for(const Case& c : cases) {
        // Levels 0 and 9 lie outside 1 to 4 and take the default look, a blank letter without
        // colour. The source path given to the prefix does not appear in the line.
        const std::string out = log_through_library(c.level, "mg_http_serve", 4242, "accepted 10.0.4.21");
        const std::regex line(std::string("^[0-9]+ ") + c.look +
                              "\\[Mongoose\\] \x1b\\[0mmg_http_serve:4242 accepted 10\\.0\\.4\\.21\r\n$");
        EXPECT_TRUE(std::regex_match(out, line)) << "level " << c.level << ": " << out;
    }
}

TEST(MongooseGlue, LibraryMacrosLogAtTheirLevelWithTheTickFirst) {
    start();
    std::string out;
    uint32_t before = 0, after = 0;
    kernel_test::run_in_task([&] {
        LogCapture capture;
        // At this level the debug macro prints nothing, and the match over the whole output below
        // would fail on a second line.
        mg_log_set(MG_LL_INFO);
        before = zelk_get_tick();
        MG_INFO(("port %d %s", 80, "open"));
        MG_DEBUG(("not shown"));
        after = zelk_get_tick();
        out = capture.text();
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("^([0-9]+) \x1b\\[0;32m\\[I\\]\\[Mongoose\\] \x1b\\[0m"
                                            // C++ callers have no function name in the library's macro
                                            ":[0-9]+ port 80 open\r\n$")))
        << out;
    const unsigned long tick = std::stoul(m[1]);
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
}

TEST(MongooseGlue, LongMessagesAreCutButKeepTheirLineEnd) {
    start();
    const std::string message(2000, 'x');
    // Of the 2000 characters 509 are kept. With the carriage return and line feed they make 511
    // bytes, which fit the 512-byte message buffer.
    const std::string out = log_through_library(2, "f", 1, message.c_str());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
    EXPECT_NE(out.find("[Mongoose] \x1b[0mf:1 xxxx"), std::string::npos);
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(MongooseGlue, MillisFollowTheTick) {
    start();
    kernel_test::run_in_task([] {
        uint64_t a = mg_millis();
        zelk_delay_ms(20);
        uint64_t b = mg_millis();
        // Only a lower bound, because the task may wake later than asked.
        EXPECT_GE(b - a, 20u);
        EXPECT_LE(b, zelk_get_tick());
    });
}

TEST(MongooseGlue, RandomBytesComeFromTheGenerator) {
    start();
    kernel_test::run_in_task([] {
        uint8_t a[32] = {}, b[32] = {};
        EXPECT_TRUE(mg_random(a, sizeof(a)));
        EXPECT_TRUE(mg_random(b, sizeof(b)));
        EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
        // With length zero the hook skips the generator, so a null buffer is never touched.
        EXPECT_TRUE(mg_random(nullptr, 0));
        // The library's own users: random text for WebSocket keys and ids.
        char text[17] = {};
        // The size includes the terminating zero, so 17 bytes give 16 characters.
        mg_random_str(text, sizeof(text));
        EXPECT_EQ(strlen(text), 16u);
    });
}

}  // namespace
