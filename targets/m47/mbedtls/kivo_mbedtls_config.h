/* mbedTLS configuration of the firmware: only what the firmware uses.
 *
 * - The message digests of the toolbox's file hashes (MD5 and SHA-256).
 * - The PSA crypto core, its random source on the chip's generator
 *   (mbedtls_glue.cpp).
 * - A TLS 1.2 and 1.3 client for the HTTP library's client connections
 *   (the HTTPS test): certificates checked against the trusted authorities
 *   the caller gives, by name and signature (ECDSA on P-256 and P-384,
 *   RSA), with ECDHE key exchange and AES-GCM. Validity dates are not
 *   checked: the device's clock is not set before time synchronisation has
 *   run.
 * - The TLS 1.3 client of the cloud connection: ephemeral key exchange on
 *   X25519 or P-256, AES-GCM and ChaCha20-Poly1305, X.509 certificates with
 *   ECDSA P-256 keys, ALPN and server name indication. The device's own key
 *   stays in the co-processor, whose signing is SHA-256 only; the cloud
 *   connection names its cipher suites and signature algorithms itself.
 *
 * The library carries one change of ours (lib/mbedtls_patch): a key
 * description may sign the TLS 1.3 CertificateVerify content itself. */
#ifndef KIVO_MBEDTLS_CONFIG_H
#define KIVO_MBEDTLS_CONFIG_H

/* File hashes (lib/toolbox md5_calc, sha256_calc). */
#define MBEDTLS_MD5_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_MD_C

/* PSA crypto; its random numbers come from mbedtls_psa_external_get_random
 * (the hardware generator), so no DRBG or entropy module is built. TLS 1.3
 * does its key schedule, key exchange and record protection through it. */
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG
#define MBEDTLS_USE_PSA_CRYPTO
/* One connection at a time holds a handful of keys (key share, traffic
 * keys); the default of 32 slots would only waste heap. */
#define MBEDTLS_PSA_KEY_SLOT_COUNT 16

/* Hashes, ciphers and key derivation. */
#define MBEDTLS_SHA1_C
#define MBEDTLS_SHA224_C
#define MBEDTLS_SHA384_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_CIPHER_C
#define MBEDTLS_AES_C
#define MBEDTLS_GCM_C
#define MBEDTLS_CHACHA20_C
#define MBEDTLS_POLY1305_C
#define MBEDTLS_CHACHAPOLY_C
#define MBEDTLS_HKDF_C

/* Public-key algorithms: key exchange, ECDSA and RSA. */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21
#define MBEDTLS_GENPRIME

/* Keys and certificates (trusted authorities, the CA bundle, the
 * co-processor's certificates, the custom profile's files), PEM or DER. */
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_PARSE_EC_EXTENDED
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C

/* TLS, client side only: 1.2 and 1.3. */
#define MBEDTLS_SSL_TLS_C
#define MBEDTLS_SSL_CLI_C
#define MBEDTLS_SSL_PROTO_TLS1_2
#define MBEDTLS_SSL_PROTO_TLS1_3
#define MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_RSA_ENABLED
#define MBEDTLS_SSL_KEEP_PEER_CERTIFICATE
#define MBEDTLS_SSL_ALPN
#define MBEDTLS_SSL_SERVER_NAME_INDICATION
/* A peer may send records of the full 16 KiB; ours are MQTT packets and
 * HTTP requests of a few KiB at most (a screen frame is 3456 bytes). */
#define MBEDTLS_SSL_IN_CONTENT_LEN 16384
#define MBEDTLS_SSL_OUT_CONTENT_LEN 8192

/* Error texts in log lines. */
#define MBEDTLS_ERROR_C

#endif /* KIVO_MBEDTLS_CONFIG_H */
