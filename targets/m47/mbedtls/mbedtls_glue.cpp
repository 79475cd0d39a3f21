// The library's external random source: the chip's hardware generator.
#include <psa/crypto.h>

#include <zelk_hal_rtc.h>

extern "C" psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t*, uint8_t* output,
                                                        size_t output_size, size_t* output_length) {
    if(output_size > 0) zelk_hal_random_fill_buf(output, (uint32_t)output_size);
    *output_length = output_size;
    return PSA_SUCCESS;
}
