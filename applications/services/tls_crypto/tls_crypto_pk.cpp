/*
 * Lets the TLS library sign with a key it does not hold. The key description answers size and type
 * queries with fixed values and hands whole messages to tls_pk_sign_917, which borrows the signing
 * client from its record for one request and turns the outcome into a library error code.
 */
#include "tls_crypto_pk.h"

#include "tls_crypto_client.h"

#include <mbedtls/ssl.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

extern "C" {
#include "pk_wrap.h"
}

#define TAG "TlsCryptoPk"

namespace {

size_t tls_pk_get_bitlen(mbedtls_pk_context*) { return 256; }

int tls_pk_can_do(mbedtls_pk_type_t type) { return type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA; }

}  // namespace

// Every operation but these stays NULL: the key's data is on the
// co-processor.
const mbedtls_pk_info_t tls_pk_wrap_917 = {
    .type = MBEDTLS_PK_ECKEY,
    .name = "ECDSA_917",
    .get_bitlen = tls_pk_get_bitlen,
    .can_do = tls_pk_can_do,
    .verify_func = nullptr,
    .sign_func = nullptr,
    .decrypt_func = nullptr,
    .encrypt_func = nullptr,
    .check_pair_func = nullptr,
    .ctx_alloc_func = nullptr,
    .ctx_free_func = nullptr,
    .debug_func = nullptr,
    .sign_message_func = tls_pk_sign_917,
};

int tls_pk_sign_917(mbedtls_md_type_t md_alg, const unsigned char* message, size_t message_len, unsigned char* sig,
                    size_t sig_size, size_t* sig_len) {
    // The request carries no hash algorithm and the co-processor uses SHA-256, so another one has
    // to be refused here.
    if(md_alg != MBEDTLS_MD_SHA256) {
        ZELK_LOG_E(TAG, "Unsupported MD algorithm 0x%02X", (unsigned)md_alg);
        return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
    }
    // The client halts the device on a longer message; checking first turns that into a failed
    // handshake.
    if(message_len > TLS_CRYPTO_DATA_MAX) {
        ZELK_LOG_E(TAG, "Message of %zu bytes is too long to sign", message_len);
        return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    // Not waited for: without the client (a link that never came up) the
    // handshake fails and the connection is retried.
    TlsCryptoClient* client = static_cast<TlsCryptoClient*>(zelk_record_try_open(RECORD_TLS_CRYPTO_CLIENT));
    if(client == nullptr) {
        ZELK_LOG_E(TAG, "Signing client not ready");
        return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    const bool signed_ok =
        tls_crypto_client_sign(client, TLS_CRYPTO_SLOT_DEVICE, message, message_len, sig, sig_size, sig_len);
    zelk_record_close(RECORD_TLS_CRYPTO_CLIENT);
    return signed_ok ? 0 : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}
