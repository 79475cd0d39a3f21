/*
 * Checks the progress line as exact strings, padding included, and the percentage through a table
 * of byte counts that reaches the top of uint32_t.
 */
#include <fw_update_model.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(uint32_t speed, uint32_t received, uint32_t total) {
    ZelkString* out = zelk_string_alloc();
    fw_update_download_text(out, speed, received, total);
    // Copied before the free below, because the C string points into the ZelkString's own storage.
    std::string s = zelk_string_get_cstr(out);
    zelk_string_free(out);
    return s;
}

TEST(FwUpdateModel, SizesAreInBytesUpTo2048AndInWholeKilobytesAbove) {
    EXPECT_EQ(text(1024, 1000, 2048), "    1.00 kB/s, 1000B/2048B");
    // One byte above the limit switches both sizes to kB, and 2049 / 1024 truncates to 2.
    EXPECT_EQ(text(1536, 2049, 2049), "    1.50 kB/s, 2kB/2kB");
    EXPECT_EQ(text(0, 0, 0), "    0.00 kB/s, 0B/0B");
    EXPECT_EQ(text(2u * 1024 * 1024, 1536 * 1024, 20 * 1024 * 1024), " 2048.00 kB/s, 1536kB/20480kB");
}

TEST(FwUpdateModel, PercentIsComputedWithoutWrappingAndStaysWithinRange) {
    struct Case {
        uint32_t received, total;
        uint8_t percent;
    };
    const Case cases[] = {
        {0, 0, 0},
        {5, 0, 0},
        {1, 3, 33},
        {2049, 2049, 100},
        // 32-bit arithmetic wraps above 42,949,672 bytes received.
        {50000000, 100000000, 50},
        {4000000000u, 4294967295u, 93},
        {4294967295u, 4294967295u, 100},
        {200, 100, 100},  // a server that sends more than it announced
    };
    for(const Case& c : cases) {
        // The streamed sizes name the failing row, as one assertion serves the whole table.
        EXPECT_EQ(fw_update_progress_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
    }
}

}  // namespace
