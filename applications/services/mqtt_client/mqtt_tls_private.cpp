// TLS of the MQTT connection: the network library's mbedTLS record of the
// connection, set up by us with TLS 1.3 only, ALPN "mqtt", the CA bundle,
// and the device's identity: certificates from the co-processor and the
// key description that signs there, or for the custom profile the files of
// the client's asset folder. The handshake, reads and writes are then the
// library's own.
#include "mqtt_client_i.h"
#include "mqtt_client_options.h"

#include <storage.h>
#include <tls_crypto_client.h>
#include <tls_crypto_pk.h>

#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>
#include <string>

#define TAG MQTT_TAG

namespace {

const int kCipherSuites[] = {MBEDTLS_TLS1_3_AES_128_GCM_SHA256, MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256, 0};

const char* kAlpn[] = {"mqtt", nullptr};  // kept by the configuration
constexpr const char* kCustomCert = "/assets/device.crt";
constexpr const char* kCustomCa = "/assets/signing-ca.crt";
constexpr const char* kCustomKey = "/assets/device.key";

int tls_random(void*, unsigned char* buffer, size_t length) { return mg_random(buffer, length) ? 0 : -1; }

// The library's debug threshold stays 0, so this prints nothing; it says
// what a raised threshold would show.
void tls_debug_cb(void* context, int level, const char*, int, const char* text) {
    const int length = (int)strlen(text) - 1;
    ZELK_LOG_I(TAG, "%lu %d %.*s", static_cast<struct mg_connection*>(context)->id, level, length, text);
}

// The connection's raw I/O for the library. The network library tells a
// blocked socket from a failed one, not a reset from other failures.
int tls_net_send(void* context, const unsigned char* buffer, size_t length) {
    const long n = mg_io_send(static_cast<struct mg_connection*>(context), buffer, length);
    if(n == MG_IO_WAIT) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if(n <= 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    return (int)n;
}

int tls_net_recv(void* context, unsigned char* buffer, size_t length) {
    const long n = mg_io_recv(static_cast<struct mg_connection*>(context), buffer, length);
    if(n == MG_IO_WAIT) return MBEDTLS_ERR_SSL_WANT_READ;
    if(n <= 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    return (int)n;
}

// A file read whole into a buffer one byte larger, zero-terminated (PEM
// parsers count the zero). NULL on failure, logged with `what`.
uint8_t* read_file(const char* path, const char* what, size_t* length) {
    StorageRecord record;
    File* file = storage_file_alloc(record.get());
    uint8_t* data = nullptr;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(TAG, "%s file error: %s", what, storage_file_get_error_desc(file));
    } else {
        const uint64_t size = storage_file_size(file);
        if(size <= kMqttTlsFileMax) {
            data = static_cast<uint8_t*>(malloc((size_t)size + 1));
            if(storage_file_read(file, data, (size_t)size) == size) {
                data[size] = 0;
                *length = (size_t)size;
            } else {
                free(data);
                data = nullptr;
            }
        }
        if(data == nullptr) ZELK_LOG_E(TAG, "%s file read error", what);
        storage_file_close(file);
    }
    storage_file_free(file);
    return data;
}

// PEM (text starting with "-") with its terminating zero counted.
size_t parse_length(const uint8_t* data, size_t length) { return length > 0 && data[0] == '-' ? length + 1 : length; }

// A parse result: true for success, otherwise logged ("Cert parse error
// -0x....").
bool parsed(int rc, const char* what) {
    if(rc != 0) ZELK_LOG_E(TAG, "%s parse error -0x%04X", what, (unsigned)-rc);
    return rc == 0;
}

bool tls_load_ca(struct mg_tls* tls, const char* ca, size_t ca_len) {
    // Nothing, or a bundle starting with "*", adds no authority: the peer
    // is then verified against none and the handshake fails.
    if(ca == nullptr || ca_len == 0 || ca[0] == '*') return true;
    return parsed(
        mbedtls_x509_crt_parse(&tls->ca, reinterpret_cast<const uint8_t*>(ca), ca[0] == '-' ? ca_len + 1 : ca_len),
        "Cert");
}

bool tls_load_cert_from_917(struct mg_tls* tls, uint8_t slot) {
    TlsCryptoClient* signer = static_cast<TlsCryptoClient*>(zelk_record_try_open(RECORD_TLS_CRYPTO_CLIENT));
    uint8_t* cert = nullptr;
    size_t length = 0;
    if(signer) {
        cert = tls_crypto_client_get_cert(signer, slot, &length);
        zelk_record_close(RECORD_TLS_CRYPTO_CLIENT);
    }
    if(cert == nullptr) {
        ZELK_LOG_E(TAG, "Cert get error (slot %u)", slot);
        return false;
    }
    const int rc = mbedtls_x509_crt_parse(&tls->cert, cert, length);
    free(cert);
    return parsed(rc, "Cert");
}

bool tls_load_cert_from_file(struct mg_tls* tls, const char* path) {
    size_t length = 0;
    uint8_t* data = read_file(path, "Cert", &length);
    if(data == nullptr) return false;
    const int rc = mbedtls_x509_crt_parse(&tls->cert, data, parse_length(data, length));
    free(data);
    return parsed(rc, "Cert");
}

bool tls_load_key_from_file(struct mg_tls* tls, const char* path) {
    size_t length = 0;
    uint8_t* data = read_file(path, "Key", &length);
    if(data == nullptr) return false;
    const int rc = mbedtls_pk_parse_key(&tls->pk, data, parse_length(data, length), nullptr, 0, tls_random, nullptr);
    mbedtls_platform_zeroize(data, length);
    free(data);
    return parsed(rc, "Key");
}

bool tls_load_identity(struct mg_tls* tls, bool is_custom) {
    if(is_custom) {
        return tls_load_cert_from_file(tls, kCustomCert) && tls_load_cert_from_file(tls, kCustomCa) &&
               tls_load_key_from_file(tls, kCustomKey);
    }
    if(!tls_load_cert_from_917(tls, TLS_CRYPTO_SLOT_DEVICE) || !tls_load_cert_from_917(tls, TLS_CRYPTO_SLOT_ISSUER)) {
        return false;
    }
    return mbedtls_pk_setup(&tls->pk, &tls_pk_wrap_917) == 0;
}

}  // namespace

bool mqtt_tls_init(struct mg_connection* connection, const char* host, size_t host_len, const char* ca, size_t ca_len,
                   bool is_custom) {
    if(connection->is_listening) return false;
    struct mg_tls* tls = static_cast<struct mg_tls*>(calloc(1, sizeof(struct mg_tls)));
    connection->tls = tls;
    mbedtls_ssl_init(&tls->ssl);
    mbedtls_ssl_config_init(&tls->conf);
    mbedtls_x509_crt_init(&tls->ca);
    mbedtls_x509_crt_init(&tls->cert);
    mbedtls_pk_init(&tls->pk);
    int rc = 0;
    bool ok = false;
    do {
        if(psa_crypto_init() != PSA_SUCCESS) {
            mg_error(connection, "PSA init failed");
            break;
        }
        mbedtls_ssl_conf_dbg(&tls->conf, tls_debug_cb, connection);
        if((rc = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
            mg_error(connection, "Config defaults -%04X", (unsigned)-rc);
            break;
        }
        mbedtls_ssl_conf_rng(&tls->conf, tls_random, connection);
        mbedtls_ssl_conf_min_tls_version(&tls->conf, MBEDTLS_SSL_VERSION_TLS1_3);
        mbedtls_ssl_conf_max_tls_version(&tls->conf, MBEDTLS_SSL_VERSION_TLS1_3);
        // The SHA-256 suites only, as the device key's signer hashes with
        // SHA-256 (the library also has the SHA-384 ones, for the HTTPS client).
        mbedtls_ssl_conf_ciphersuites(&tls->conf, kCipherSuites);
        if(mbedtls_ssl_conf_alpn_protocols(&tls->conf, kAlpn) != 0) break;
        if(!tls_load_ca(tls, ca, ca_len)) break;
        mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, nullptr);
        mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        if(host_len > 0) {
            std::string name(host, host_len);
            if(mbedtls_ssl_set_hostname(&tls->ssl, name.c_str()) != 0) break;
        }
        if(!tls_load_identity(tls, is_custom)) break;
        if(tls->cert.version && (rc = mbedtls_ssl_conf_own_cert(&tls->conf, &tls->cert, &tls->pk)) != 0) {
            mg_error(connection, "Config own cert -%04X", (unsigned)-rc);
            break;
        }
        if((rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf)) != 0) {
            mg_error(connection, "Setup error -%04X", (unsigned)-rc);
            break;
        }
        ok = true;
    } while(false);
    if(!ok) {
        mg_tls_free(connection);
        return false;
    }
    connection->is_tls = 1;
    connection->is_tls_hs = 1;
    mbedtls_ssl_set_bio(&tls->ssl, connection, tls_net_send, tls_net_recv, nullptr);
    return true;
}

void mqtt_tls_free_ca(struct mg_connection* connection) {
    zelk_check(connection->tls);
    struct mg_tls* tls = static_cast<struct mg_tls*>(connection->tls);
    // Freed it is empty again, which the connection's own free takes.
    mbedtls_x509_crt_free(&tls->ca);
}
