// The co-processor version text made from an RPS image's version bytes, the
// way the co-processor prints its own.
#include "sl_rps.h"

#include "runtime_test_support.h"

#include <zelk/core/zelk_string.h>

#include <gtest/gtest.h>

namespace {

TEST(RpsVersion, TextMatchesTheCoprocessorsDeviceInfo) {
    runtime_test::start();
    struct Case {
        SlRpsNwpVersion version;  // major, minor, patch, build, security, rom_id, chip_id, customer_id
        const char* text;
    } cases[] = {
        // The simulator's default "b0.2.14.0.5.0.1".
        {{2, 14, 5, 1, 0, 0, 0xB, 0}, "b0.2.14.0.5.0.1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "00.0.0.0.0.0.0"},
        {{255, 255, 255, 255, 255, 0xAB, 0x1C, 255}, "1cab.255.255.255.255.255.255"},
        {{1, 2, 3, 4, 5, 0x10, 0x0, 6}, "010.1.2.5.3.6.4"},
    };
    for(const Case& c : cases) {
        kernel_test::run_in_task([&] {
            ZelkString* text = zelk_string_alloc();
            sl_rps_format_nwp_version(text, &c.version);
            EXPECT_STREQ(zelk_string_get_cstr(text), c.text);
            zelk_string_free(text);
        });
    }
}

}  // namespace
