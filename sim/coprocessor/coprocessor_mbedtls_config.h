/* mbedTLS configuration of the co-processor simulator's key storage
 * (tls_crypto.cpp): its own build of the library, apart from the
 * firmware's, for parsing the key and certificate files, SHA-256 and ECDSA
 * signatures on P-256. */
#ifndef COPROCESSOR_MBEDTLS_CONFIG_H
#define COPROCESSOR_MBEDTLS_CONFIG_H

#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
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
#define MBEDTLS_ERROR_C

#endif /* COPROCESSOR_MBEDTLS_CONFIG_H */
