// The co-processor's signing key as the TLS library sees it: a key
// description (the library's record of a key type) whose only operations
// are its size, what it can do, and signing a whole message on the
// co-processor with the key of slot 1. The library's TLS 1.3
// CertificateVerify writer calls that signing with the content itself
// (lib/mbedtls_patch); nothing else of the key exists on the device.
//
// Threading: signing is a request of the TLS signing client, so it runs on
// the MQTT client's thread only (during its handshake).
#pragma once

#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <cstddef>

// Type ECKEY, name "ECDSA_917", 256 bits, can do ECKEY and ECDSA; a key
// context set up with it (mbedtls_pk_setup) holds no key data.
extern const mbedtls_pk_info_t tls_pk_wrap_917;

// Signs `message` (hashed on the co-processor with SHA-256) with slot 1
// into `sig` as a DER ECDSA signature. Only SHA-256 is accepted (others:
// -0x7080, feature unavailable); a failed request gives -0x6C00 (internal
// error); 0 on success.
int tls_pk_sign_917(mbedtls_md_type_t md_alg, const unsigned char* message, size_t message_len, unsigned char* sig,
                    size_t sig_size, size_t* sig_len);
