/* mbedTLS configuration of the firmware: only what the firmware uses.
 *
 * Today that is the message digests of the toolbox's file hashes (MD5 and
 * SHA-256) and the PSA crypto core with its random source on the chip's
 * generator (mbedtls_glue.cpp). The configuration grows later for TLS 1.3
 * of the cloud client. */
#ifndef KIVO_MBEDTLS_CONFIG_H
#define KIVO_MBEDTLS_CONFIG_H

/* File hashes (lib/toolbox md5_calc, sha256_calc). */
#define MBEDTLS_MD5_C
#define MBEDTLS_SHA256_C

/* PSA crypto; its random numbers come from mbedtls_psa_external_get_random
 * (the hardware generator), so no DRBG or entropy module is built. */
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG

#endif /* KIVO_MBEDTLS_CONFIG_H */
