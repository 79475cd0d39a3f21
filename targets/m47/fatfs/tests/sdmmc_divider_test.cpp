// The SD host clock divider: the card clock never exceeds the limit of the
// card's mode (50 MHz high speed, 25 MHz default speed; an UltraHigh card
// without the 1.8 V switch runs at high speed) and is the fastest one that
// does.
#include <zelk_hal_sdmmc.h>

#include <gtest/gtest.h>

namespace {

struct Case {
    uint32_t kernel_hz;
    ZelkHalSdSpeed speed;
    uint32_t divider;
    uint32_t card_hz;
};

TEST(SdmmcDivider, CardClockStaysWithinTheCardsLimit) {
    // clang-format off
    const Case cases[] = {
        {160000000, ZelkHalSdSpeedHigh, 2, 40000000},    // not 1 (80 MHz)
        {160000000, ZelkHalSdSpeedNormal, 4, 20000000},  // not 3 (26.7 MHz)
        {100000000, ZelkHalSdSpeedHigh, 1, 50000000},    // exactly at the limit
        {100000000, ZelkHalSdSpeedNormal, 2, 25000000},
        {120000000, ZelkHalSdSpeedNormal, 3, 20000000},
        {49999999, ZelkHalSdSpeedHigh, 0, 49999999},     // slow kernel clocks run undivided
        {25000000, ZelkHalSdSpeedNormal, 0, 25000000},
        {49999999, ZelkHalSdSpeedNormal, 1, 24999999},   // not undivided (50 MHz)
        {160000000, ZelkHalSdSpeedUltraHigh, 2, 40000000},  // not undivided (160 MHz)
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kernel_hz << " Hz, speed " << c.speed);
        uint32_t divider = zelk_hal_sdmmc_sd_clock_divider(c.kernel_hz, c.speed);
        EXPECT_EQ(divider, c.divider);
        EXPECT_EQ(zelk_hal_sdmmc_card_clock_hz(c.kernel_hz, divider), c.card_hz);
    }
}

TEST(SdmmcDivider, DividerIsTheSmallestWithinTheLimit) {
    for(uint32_t kernel = 50000001; kernel <= 200000000; kernel += 1234567) {
        for(auto [speed, limit] :
            {std::pair{ZelkHalSdSpeedHigh, 50000000u}, std::pair{ZelkHalSdSpeedUltraHigh, 50000000u},
             std::pair{ZelkHalSdSpeedNormal, 25000000u}}) {
            uint32_t divider = zelk_hal_sdmmc_sd_clock_divider(kernel, speed);
            ASSERT_GE(divider, 1u) << kernel;
            EXPECT_LE(uint64_t(kernel), uint64_t(limit) * 2 * divider) << kernel;
            EXPECT_GT(uint64_t(kernel), uint64_t(limit) * 2 * (divider - 1)) << kernel;
        }
    }
}

}  // namespace
