// The TLS signing client (record "tls_crypto_client"): asks the network
// co-processor, over channel 7 (TlsCrypto) of the link, for the
// certificates of its key slots and for signatures made with the key that
// never leaves it. Slot 1 holds the device's key and certificate, slot 0 the
// certificate of the authority that issued it.
//
// Threading rules:
//   - tls_crypto_client_init runs once, in a start-up hook thread: opening
//     the channel waits for the link's first synchronisation;
//   - one request is in flight at a time (request and answer share one
//     message buffer); the only caller is the MQTT client's thread, during
//     its TLS handshake. A second caller while one waits halts the device;
//   - each request waits at most 200 ms for the co-processor. An answer that
//     comes later is discarded by the next request;
//   - answers arrive on the link's receive thread, which only queues them.
//     An answer that breaks the channel's format (a length that disagrees
//     with its header, the wrong slot, an unknown type) fails the request
//     with a log line; the device does not halt.
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_TLS_CRYPTO_CLIENT "tls_crypto_client"

typedef enum : uint32_t {
    TlsCryptoSignRequest = 0,
    TlsCryptoSignResponse = 1,
    TlsCryptoCertRequest = 2,
    TlsCryptoCertResponse = 3,
    TlsCryptoError = 0xFFFFFFFF,
} TlsCryptoCmd;

// The most data bytes one message carries.
#define TLS_CRYPTO_DATA_MAX 800
#define TLS_CRYPTO_SLOT_DEVICE 1
#define TLS_CRYPTO_SLOT_ISSUER 0

// On the link, little-endian: 12 bytes, then `data_size` data bytes.
typedef struct __attribute__((packed)) {
    TlsCryptoCmd type;
    uint32_t data_size;
    uint8_t key_slot;  // a response echoes the request's slot
    uint8_t reserved[3];
} TlsCryptoMessageHeader;
static_assert(sizeof(TlsCryptoMessageHeader) == 12, "the TlsCrypto header is 12 bytes on the link");

typedef struct __attribute__((packed)) {
    TlsCryptoMessageHeader header;
    uint8_t data[TLS_CRYPTO_DATA_MAX];
} TlsCryptoMessageGeneric;
static_assert(sizeof(TlsCryptoMessageGeneric) == 812, "a whole TlsCrypto message is 812 bytes");

typedef struct TlsCryptoClient TlsCryptoClient;

// Start-up hook: allocates the client and creates the record.
void tls_crypto_client_init(void);

// The client on an open link (the hook's work; tests call it directly).
TlsCryptoClient* tls_crypto_client_alloc(void);

// Signs `data` (at most 800 bytes; the co-processor hashes it with SHA-256
// and signs the hash with the slot's key) into `sign_buf`: an ECDSA
// signature in DER form. `sign_len` may be NULL. False when the
// co-processor does not answer in time, answers Error, breaks the format,
// or the signature does not fit. NULL data or buffer, or more than 800
// bytes, halt the device before anything is sent.
bool tls_crypto_client_sign(TlsCryptoClient* client, uint8_t key_slot, const uint8_t* data, size_t data_len,
                            uint8_t* sign_buf, size_t sign_buf_size, size_t* sign_len);

// The slot's certificate (DER, or PEM with its terminating zero counted)
// in a heap buffer the caller frees, its length in `*cert_len`; NULL on any
// failure, as for signing.
uint8_t* tls_crypto_client_get_cert(TlsCryptoClient* client, uint8_t key_slot, size_t* cert_len);
