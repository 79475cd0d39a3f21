/*
 * Plays the part of a key store that signs data and hands out certificates on request. on_message
 * splits a request into type, slot and data, sign() or certificate() builds a complete reply, and
 * answer() applies the fault set for that kind of request before the reply goes to the port.
 * command() sets the faults that answer() reads and shows what sign() stored last. Nothing here
 * takes a lock, so the calls must all come from one thread.
 */
#include "tls_crypto.h"

#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "channels.h"
#include "link_frame.h"
#include "sim_log.h"

namespace coproc {

namespace {

// Both directions share one header: type at offset 0 and data length at 4, both little-endian,
// then the slot at 8 and three zero bytes. With 800 data bytes the largest message is 812 bytes.
constexpr size_t kHeaderSize = 12;
constexpr size_t kDataMax = 800;
constexpr uint32_t kSignRequest = 0, kSignResponse = 1, kCertRequest = 2, kCertResponse = 3;
constexpr uint32_t kError = 0xFFFFFFFF;
constexpr uint8_t kDeviceSlot = 1, kIssuerSlot = 0;
constexpr int64_t kLateDefaultMs = 500;
constexpr const char* kFaultUsage = "tls fault sign|cert late [ms]|error|silent|wrong-slot|bad-length|bad-type|none";

// Built from single bytes, so neither the host's byte order nor alignment matters. The caller must
// make sure that four bytes exist at `offset`. The casts keep the shifts unsigned; a byte of 0x80
// or more shifted by 24 would not fit an int.
uint32_t read_u32(std::span<const uint8_t> p, size_t offset) {
    return (uint32_t)p[offset] | ((uint32_t)p[offset + 1] << 8) | ((uint32_t)p[offset + 2] << 16) |
           ((uint32_t)p[offset + 3] << 24);
}

// Starts from zeros, which leaves bytes 9 to 11 clear. 70 signature bytes for slot 1 give 82 bytes
// that begin 01 00 00 00, 46 00 00 00, 01.
std::vector<uint8_t> message(uint32_t type, uint8_t slot, std::span<const uint8_t> data = {}) {
    std::vector<uint8_t> out(kHeaderSize + data.size(), 0);
    for(int i = 0; i < 4; i++) out[(size_t)i] = (uint8_t)(type >> (8 * i));
    for(int i = 0; i < 4; i++) out[4 + (size_t)i] = (uint8_t)(data.size() >> (8 * i));
    out[8] = slot;
    std::copy(data.begin(), data.end(), out.begin() + kHeaderSize);
    return out;
}

// Has the form mbedTLS wants of a random source: 0 for success, anything else makes the calling
// operation fail. The loop is needed because getrandom may deliver fewer bytes than asked for, or
// be interrupted by a signal.
int random_bytes(void*, unsigned char* out, size_t size) {
    while(size > 0) {
        const ssize_t n = getrandom(out, size, 0);
        if(n < 0) {
            if(errno == EINTR) continue;
            return -1;
        }
        out += n;
        size -= (size_t)n;
    }
    return 0;
}

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// mbedTLS codes are negative and its documentation writes them as negative hex, so the sign is
// printed by hand and the code negated.
std::string library_error(int code) {
    char text[128];
    mbedtls_strerror(code, text, sizeof(text));
    char line[160];
    snprintf(line, sizeof(line), "-0x%04X %s", (unsigned)-code, text);
    return line;
}

// A file as the parsers take it: PEM with a terminating zero counted.
bool read_key_file(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if(out.size() > 64 * 1024) return false;
    // mbedTLS takes a buffer for PEM only if its counted length ends in a zero byte, while DER
    // must keep its exact length. The first character tells them apart, so a PEM file has to start
    // with its dashes, without text before them.
    if(!out.empty() && out[0] == '-') out.push_back(0);
    return !out.empty();
}

// A default Fault means normal answers. `late_ms` counts for Late alone.
struct Fault {
    enum class Kind { None, Late, Error, Silent, WrongSlot, BadLength, BadType } kind = Kind::None;
    int64_t late_ms = kLateDefaultMs;
};

// These are the same words command() accepts, so the status shows a fault as it was typed.
const char* fault_name(const Fault& f) {
    switch(f.kind) {
    case Fault::Kind::None: return "none";
    case Fault::Kind::Late: return "late";
    case Fault::Kind::Error: return "error";
    case Fault::Kind::Silent: return "silent";
    case Fault::Kind::WrongSlot: return "wrong-slot";
    case Fault::Kind::BadLength: return "bad-length";
    case Fault::Kind::BadType: return "bad-type";
    }
    return "?";
}

class TlsCryptoSim final : public TlsCryptoSide {
public:
    TlsCryptoSim(ChannelPort& port, std::string folder) : port_(port), folder_(std::move(folder)) {}

    // Needs a payload of at least 12 bytes, because the header is read and cut off without a
    // check. The length field itself is not looked at here; the data is whatever follows the
    // header.
    void on_message(std::span<const uint8_t> payload) override {
        const uint32_t type = read_u32(payload, 0);
        const uint8_t slot = payload[8];
        const std::span<const uint8_t> data = payload.subspan(kHeaderSize);
        if(data.size() > kDataMax) {
            // The device never sends more; a request it cannot have made.
            port_.channel_protocol_error(IntercomChannelIdTlsCrypto, "request with more than 800 data bytes");
            return;
        }
        switch(type) {
        // The signature is made before the fault is looked at. A request that ends silent or as an
        // injected Error is therefore still counted and still changes what "tls last" shows.
        case kSignRequest: answer(sign_fault_, sign(slot, data)); break;
        case kCertRequest: answer(cert_fault_, certificate(slot)); break;
        default:
            port_.channel_protocol_error(IntercomChannelIdTlsCrypto, "request of type " + std::to_string(type));
            break;
        }
    }

    bool command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error) override {
        if(words.empty() || words[0] == "status") {
            status_lines(lines);
            return true;
        }
        // Before the first successful signature both lines carry no hex digits.
        if(words[0] == "last" && words.size() == 1) {
            lines.push_back("signed " + hex(last_signed_));
            lines.push_back("signature " + hex(last_signature_));
            return true;
        }
        if(words[0] == "fault" && words.size() >= 3 && (words[1] == "sign" || words[1] == "cert")) {
            Fault& fault = words[1] == "sign" ? sign_fault_ : cert_fault_;
            // Built aside and stored at the end, so a refused command leaves the old fault in
            // force. Starting from the defaults also means that "late" after "late 2000" is 500 ms
            // again.
            Fault changed;
            if(words[2] == "late" && words.size() <= 4) {
                changed.kind = Fault::Kind::Late;
                if(words.size() == 4) {
                    char* end = nullptr;
                    const long long ms = strtoll(words[3].c_str(), &end, 10);
                    // The end check refuses trailing characters as in "5s". A number too large for
                    // long long is clamped by strtoll and then fails the 60000 limit.
                    if(*end != '\0' || ms < 0 || ms > 60000) return error = "late takes 0..60000 ms", false;
                    changed.late_ms = ms;
                }
            } else if(words.size() == 3 && words[2] == "error") {
                changed.kind = Fault::Kind::Error;
            } else if(words.size() == 3 && words[2] == "silent") {
                changed.kind = Fault::Kind::Silent;
            } else if(words.size() == 3 && words[2] == "wrong-slot") {
                changed.kind = Fault::Kind::WrongSlot;
            } else if(words.size() == 3 && words[2] == "bad-length") {
                changed.kind = Fault::Kind::BadLength;
            } else if(words.size() == 3 && words[2] == "bad-type") {
                changed.kind = Fault::Kind::BadType;
            } else if(words.size() != 3 || words[2] != "none") {
                // Reached by an unknown kind or by surplus words. A plain "none" passes all the
                // tests with `changed` untouched, and storing that clears the fault.
                return error = kFaultUsage, false;
            }
            fault = changed;
            return true;
        }
        error = std::string("usage: tls [status] | tls last | ") + kFaultUsage;
        return false;
    }

    void status_lines(std::vector<std::string>& lines) const override {
        auto present = [this](const char* name) {
            // Tells whether the file can be opened, not whether it parses; a damaged file shows up
            // at the next request, in the log.
            std::ifstream in(folder_ + "/" + name);
            return in ? "yes" : "no";
        };
        lines.push_back(std::string("tls slot 1: key ") + present("tls-slot1.key") + ", certificate " +
                        present("tls-slot1.crt"));
        lines.push_back(std::string("tls slot 0: certificate ") + present("tls-slot0.crt"));
        lines.push_back("tls requests: " + std::to_string(signs_) + " sign, " + std::to_string(certs_) +
                        " certificate, " + std::to_string(errors_) + " answered Error");
        lines.push_back(std::string("tls faults: sign ") + fault_name(sign_fault_) + ", certificate " +
                        fault_name(cert_fault_));
    }

private:
    // `reply` must be a full message from message(), as its header bytes are changed in place. It
    // is taken by value so that it can be altered and then moved to the port.
    void answer(const Fault& fault, std::vector<uint8_t> reply) {
        switch(fault.kind) {
        case Fault::Kind::None: break;
        case Fault::Kind::Late:
            // The delay is handed over times 1000, so the default 500 ms becomes 500000.
            port_.channel_send_later(IntercomChannelIdTlsCrypto, std::move(reply), (uint64_t)fault.late_ms * 1000);
            return;
        // The slot is read from the old reply before the new one replaces it, so the Error names
        // the slot that was asked for.
        case Fault::Kind::Error: reply = message(kError, reply[8]); break;
        case Fault::Kind::Silent: return;
        // Answers that break the channel's format, which the device must
        // survive.
        case Fault::Kind::WrongSlot: reply[8] ^= 1; break;
        case Fault::Kind::BadLength: reply[4]++; break;
        case Fault::Kind::BadType: reply[0] = 7; break;
        }
        // Looks at the finished reply, which counts injected Errors together with real ones.
        if(read_u32(reply, 0) == kError) errors_++;
        port_.channel_send(IntercomChannelIdTlsCrypto, std::move(reply));
    }

    std::string path(const char* name) const { return folder_ + "/" + name; }

    // Parses the file even though its bytes are only passed on: that turns PEM into DER and keeps
    // an unreadable certificate from being sent. From a file with several certificates the first
    // one is answered.
    std::vector<uint8_t> certificate(uint8_t slot) {
        certs_++;
        if(slot != kDeviceSlot && slot != kIssuerSlot) return message(kError, slot);
        const std::string file = path(slot == kDeviceSlot ? "tls-slot1.crt" : "tls-slot0.crt");
        std::vector<uint8_t> text;
        if(!read_key_file(file, text)) {
            sim_log("tls: no certificate in slot %u (%s)", slot, file.c_str());
            return message(kError, slot);
        }
        mbedtls_x509_crt crt;
        mbedtls_x509_crt_init(&crt);
        // A positive result is the number of PEM certificates that failed, so the test against 0
        // also refuses a file that parsed in part.
        const int rc = mbedtls_x509_crt_parse(&crt, text.data(), text.size());
        std::vector<uint8_t> reply;
        if(rc != 0) {
            sim_log("tls: %s does not parse: %s", file.c_str(), library_error(rc).c_str());
            reply = message(kError, slot);
        } else if(crt.raw.len > kDataMax) {
            sim_log("tls: the certificate of slot %u takes %zu bytes, more than one message holds", slot, crt.raw.len);
            reply = message(kError, slot);
        } else {
            // message() copies the bytes, which has to happen before the free below releases
            // `crt.raw`.
            reply = message(kCertResponse, slot, {crt.raw.p, crt.raw.len});
        }
        mbedtls_x509_crt_free(&crt);
        return reply;
    }

    // The key is loaded, used and freed within one call. Every way out after mbedtls_pk_init
    // passes the free at the end, so a new early return would leak the key.
    std::vector<uint8_t> sign(uint8_t slot, std::span<const uint8_t> data) {
        signs_++;
        if(slot != kDeviceSlot) return message(kError, slot);
        std::vector<uint8_t> text;
        if(!read_key_file(path("tls-slot1.key"), text)) {
            sim_log("tls: no key in slot 1");
            return message(kError, slot);
        }
        mbedtls_pk_context key;
        mbedtls_pk_init(&key);
        // No password is given, so an encrypted key file fails to parse and the request is
        // answered with Error.
        int rc = mbedtls_pk_parse_key(&key, text.data(), text.size(), nullptr, 0, random_bytes, nullptr);
        // The parser has its own copy by now. Wiping before the result is checked clears the
        // file's bytes on the failure path too.
        mbedtls_platform_zeroize(text.data(), text.size());
        std::vector<uint8_t> reply;
        if(rc != 0) {
            sim_log("tls: the slot-1 key does not parse: %s", library_error(rc).c_str());
            reply = message(kError, slot);
        } else {
            uint8_t hash[32];
            uint8_t signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
            size_t signature_len = 0;
            // The final 0 selects SHA-256 and not SHA-224.
            rc = mbedtls_sha256(data.data(), data.size(), hash, 0);
            if(rc == 0) {
                rc = mbedtls_pk_sign(&key, MBEDTLS_MD_SHA256, hash, sizeof(hash), signature, sizeof(signature),
                                     &signature_len, random_bytes, nullptr);
            }
            if(rc != 0) {
                sim_log("tls: signing failed: %s", library_error(rc).c_str());
                reply = message(kError, slot);
            } else {
                // Stored after success alone, so the data and the signature shown by "tls last"
                // belong together.
                last_signed_.assign(data.begin(), data.end());
                last_signature_.assign(signature, signature + signature_len);
                reply = message(kSignResponse, slot, {signature, signature_len});
            }
        }
        mbedtls_pk_free(&key);
        return reply;
    }

    // Held by reference, so the port must outlive this object.
    ChannelPort& port_;
    std::string folder_;
    Fault sign_fault_, cert_fault_;
    // The first two count requests, including refused ones.
    uint64_t signs_ = 0, certs_ = 0, errors_ = 0;
    std::vector<uint8_t> last_signed_, last_signature_;
};

}  // namespace

std::unique_ptr<TlsCryptoSide> make_tls_crypto_side(ChannelPort& port, const std::string& folder) {
    // Without the dot, an empty folder would turn the names into paths in the root directory, such
    // as "/tls-slot1.key".
    return std::make_unique<TlsCryptoSim>(port, folder.empty() ? "." : folder);
}

}  // namespace coproc
