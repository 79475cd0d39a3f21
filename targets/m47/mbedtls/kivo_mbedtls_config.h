/* mbedTLS configuration of the firmware: only what the firmware uses.
 *
 * The message digests of the toolbox's file hashes (MD5 and SHA-256), the
 * PSA crypto core with its random source on the chip's generator
 * (mbedtls_glue.cpp), and a TLS 1.2 and 1.3 client for the HTTP library's
 * client connections (the HTTPS test): certificates checked against the
 * trusted authorities the caller gives, by name and signature (ECDSA on
 * P-256 and P-384, RSA), with ECDHE key exchange and AES-GCM. Validity
 * dates are not checked: the device's clock is not set before time
 * synchronisation has run. */
#ifndef KIVO_MBEDTLS_CONFIG_H
#define KIVO_MBEDTLS_CONFIG_H

/* File hashes (lib/toolbox md5_calc, sha256_calc). */
#define MBEDTLS_MD5_C
#define MBEDTLS_SHA256_C

/* PSA crypto; its random numbers come from mbedtls_psa_external_get_random
 * (the hardware generator), so no DRBG or entropy module is built. */
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG

/* TLS client, 1.2 and 1.3 (1.3 needs the PSA interface). */
#define MBEDTLS_SSL_TLS_C
#define MBEDTLS_SSL_CLI_C
#define MBEDTLS_SSL_PROTO_TLS1_2
#define MBEDTLS_SSL_PROTO_TLS1_3
#define MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_RSA_ENABLED
#define MBEDTLS_SSL_SERVER_NAME_INDICATION
#define MBEDTLS_SSL_KEEP_PEER_CERTIFICATE
#define MBEDTLS_USE_PSA_CRYPTO

/* Certificates. */
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C

/* Public-key algorithms. */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21
#define MBEDTLS_GENPRIME

/* Hashes, ciphers and key derivation. */
#define MBEDTLS_MD_C
#define MBEDTLS_SHA224_C
#define MBEDTLS_SHA384_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_SHA1_C
#define MBEDTLS_AES_C
#define MBEDTLS_GCM_C
#define MBEDTLS_CIPHER_C
#define MBEDTLS_HKDF_C
#define MBEDTLS_ERROR_C

#endif /* KIVO_MBEDTLS_CONFIG_H */
