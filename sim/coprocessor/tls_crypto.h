// The co-processor's TLS key storage on the TlsCrypto channel: slot 1 holds
// the device's P-256 key and certificate, slot 0 the certificate of the
// authority that issued it. CertRequest is answered with the slot's
// certificate in DER, SignRequest with SHA-256 over the data, then ECDSA
// with the slot-1 key, as a DER signature; anything else, or a slot
// without what is asked, with Error. The key never leaves the simulator.
//
// Keys and certificates are the files a test makes with openssl (PEM or
// DER), read afresh for each request from the key folder (the state folder
// unless --tls-dir names one):
//   tls-slot1.key   the device's private key
//   tls-slot1.crt   the device's certificate
//   tls-slot0.crt   the issuer's certificate
//
// Faults (control "tls fault sign|cert KIND"), kept until "none": `late
// [MS]` (the answer comes MS ms late, 500 by default, after the device's
// 200 ms wait), `error` (Error instead), `silent` (no answer), and answers
// that break the format: `wrong-slot` (another slot), `bad-length` (a
// header that announces one byte more than follows), `bad-type` (type 7).
// "tls last" shows the data of the last signature and the signature.
//
// Runs on the simulator's event-loop thread, as every channel handler. The
// implementation (tls_crypto.cpp) is built with the simulator's own mbedTLS
// (coprocessor_mbedtls_config.h) and plugged in by main.cpp, so that the
// rest of the simulator does not depend on it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace coproc {

class ChannelPort;

class TlsCryptoSide {
public:
    virtual ~TlsCryptoSide() = default;
    // A message whose length agrees with its header.
    virtual void on_message(std::span<const uint8_t> payload) = 0;
    // The words after "tls": status, last, fault ...
    virtual bool command(const std::vector<std::string>& words, std::vector<std::string>& lines,
                         std::string& error) = 0;
    virtual void status_lines(std::vector<std::string>& lines) const = 0;
};

// `folder` holds the key files.
std::unique_ptr<TlsCryptoSide> make_tls_crypto_side(ChannelPort& port, const std::string& folder);

}  // namespace coproc
