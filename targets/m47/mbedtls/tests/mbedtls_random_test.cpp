// The crypto library draws its random numbers from the chip's generator:
// PSA starts without any entropy module and gives fresh bytes, also after
// the generator reported a seed error and recovered.
#include <psa/crypto.h>

#include "runtime_test_support.h"

#include <chip/models.h>
#include <zelk_hal_rtc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

void start() {
    static bool started = false;
    if(started) return;
    started = true;
    char folder[] = "/tmp/mbedtls-random-XXXXXX";
    chip_set_state_folder(mkdtemp(folder));
    runtime_test::start();
}

TEST(MbedtlsRandom, PsaRandomComesFromTheChipGenerator) {
    start();
    kernel_test::run_in_task([] {
        zelk_hal_random_init();
        ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
        uint8_t a[48] = {}, b[48] = {};
        ASSERT_EQ(psa_generate_random(a, sizeof(a)), PSA_SUCCESS);
        chip_rng_inject_seed_error();
        ASSERT_EQ(psa_generate_random(b, sizeof(b)), PSA_SUCCESS);
        EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
        const uint8_t zero[48] = {};
        EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
    });
}

TEST(MbedtlsRandom, HookFillsExactlyTheAskedSize) {
    start();
    kernel_test::run_in_task([] {
        zelk_hal_random_init();
        uint8_t buffer[7];
        memset(buffer, 0xEE, sizeof(buffer));
        size_t length = 99;
        EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, buffer, 5, &length), PSA_SUCCESS);
        EXPECT_EQ(length, 5u);
        EXPECT_EQ(buffer[5], 0xEE);
        EXPECT_EQ(buffer[6], 0xEE);
        EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, buffer, 0, &length), PSA_SUCCESS);
        EXPECT_EQ(length, 0u);
    });
}

}  // namespace
