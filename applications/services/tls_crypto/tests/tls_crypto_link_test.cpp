// The TLS signing client behind the real link with the co-processor
// simulator, whose key storage holds a P-256 key and certificates made here
// by openssl: certificates come back as openssl wrote them, signatures of a
// CertificateVerify content verify with openssl against the slot-1
// certificate, and late, failing, missing and malformed answers fail the
// request (a late one is not taken for the next request's answer) without
// halting the device. The link lives for the whole process, so the tests
// share one device and run in order.
#include "intercom_link_test_support.h"
#include "kernel_test_support.h"

#include "tls_crypto_client.h"
#include "tls_crypto_pk.h"

#include <mbedtls/ssl.h>

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace intercom_test;

// The folder from make_keys, set once before the link starts. It also takes the scratch files of
// der_of and openssl_verifies.
std::string s_keys;
// One client for the whole process, since the link is never restarted. It is also published as the
// record, so tls_pk_sign_917 reaches this same object.
TlsCryptoClient* s_client = nullptr;

int sh(const std::string& command) { return std::system(command.c_str()); }

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// A CA, and a device key and certificate it signed, as a test makes them.
std::string make_keys() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/tls-crypto-test-XXXXXX";
    if(!mkdtemp(folder)) return "";
    const std::string d = folder;
    const std::string q = " >/dev/null 2>&1";
    // The commands depend on each other in this order: the CA key signs its own certificate, then
    // the device's request. The first non-zero exit status ends the chain and gives the empty
    // string that SetUpTestSuite checks.
    if(sh("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ca.key" + q) ||
       sh("openssl req -x509 -new -key " + d + "/ca.key -subj /CN=Test-CA -days 30 -out " + d + "/tls-slot0.crt" + q) ||
       sh("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/tls-slot1.key" + q) ||
       sh("openssl req -new -key " + d + "/tls-slot1.key -subj /CN=device -out " + d + "/device.csr" + q) ||
       sh("openssl x509 -req -in " + d + "/device.csr -CA " + d + "/tls-slot0.crt -CAkey " + d +
          "/ca.key -CAcreateserial -days 30 -out " + d + "/tls-slot1.crt" + q)) {
        return "";
    }
    return d;
}

std::vector<uint8_t> der_of(const std::string& pem) {
    const std::string out = pem + ".der";
    if(sh("openssl x509 -in " + pem + " -outform DER -out " + out)) return {};
    return file_bytes(out);
}

// What the TLS 1.3 client signs: 64 spaces, the context, a zero, the
// transcript hash.
std::vector<uint8_t> certificate_verify_content(uint8_t seed) {
    // The whole content is 64 + 33 + 1 + 32 = 130 bytes, well under TLS_CRYPTO_DATA_MAX.
    std::vector<uint8_t> content(64, 0x20);
    const std::string context = "TLS 1.3, client CertificateVerify";
    content.insert(content.end(), context.begin(), context.end());
    content.push_back(0);
    // The seed stands in for a transcript: seed 2 gives bytes 62 to 93, seed 3 gives 93 to 124, so
    // a signature of one content cannot verify for the other.
    for(int i = 0; i < 32; i++) content.push_back((uint8_t)(seed * 31 + i));
    return content;
}

// The signature is empty when ok is false. The time is a difference of kernel ticks, read as
// milliseconds.
struct Signed {
    bool ok;
    std::vector<uint8_t> signature;
    int64_t ms;
};

// Runs the request in a kernel task and reads the results once that task is done, as the lambda
// writes to this function's locals. The default room is ample: a P-256 signature in DER form takes
// at most 72 bytes.
Signed sign(const std::vector<uint8_t>& data, size_t room = 128) {
    Signed out{false, std::vector<uint8_t>(room), 0};
    size_t length = 0;
    kernel_test::run_in_task([&] {
        const uint32_t start = zelk_get_tick();
        out.ok = tls_crypto_client_sign(s_client, TLS_CRYPTO_SLOT_DEVICE, data.data(), data.size(),
                                        out.signature.data(), out.signature.size(), &length);
        out.ms = zelk_get_tick() - start;
    });
    out.signature.resize(out.ok ? length : 0);
    return out;
}

// Copies the client's heap buffer and frees it here, as the caller owns it; free accepts the NULL
// of a failure. A caller that must tell failure from empty data passes ok.
std::vector<uint8_t> certificate(uint8_t slot, bool* ok = nullptr) {
    std::vector<uint8_t> out;
    kernel_test::run_in_task([&] {
        size_t length = 0;
        uint8_t* cert = tls_crypto_client_get_cert(s_client, slot, &length);
        if(ok) *ok = cert != nullptr;
        if(cert) out.assign(cert, cert + length);
        free(cert);
    });
    return out;
}

// Takes the public key out of the slot-1 certificate rather than from the key file, so a pass also
// proves that certificate and signing key belong together. openssl hashes the raw content itself,
// as the co-processor does.
bool openssl_verifies(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) {
    write_file(s_keys + "/content.bin", data);
    write_file(s_keys + "/signature.der", signature);
    return sh("openssl x509 -in " + s_keys + "/tls-slot1.crt -pubkey -noout > " + s_keys + "/device.pub && " +
              "openssl dgst -sha256 -verify " + s_keys + "/device.pub -signature " + s_keys + "/signature.der " +
              s_keys + "/content.bin >/dev/null 2>&1") == 0;
}

class TlsCryptoOverLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_keys = make_keys();
        // A failed assertion returns from this function, so the simulator is not started without
        // its keys.
        ASSERT_FALSE(s_keys.empty()) << "openssl could not make the test keys";
        start_link_with_simulator("--tls-dir " + s_keys);
        kernel_test::run_in_task([] {
            s_client = tls_crypto_client_alloc();
            zelk_record_create(RECORD_TLS_CRYPTO_CLIENT, s_client);
        });
    }
    // The simulator outlives each test, so a fault left set by a failed assertion would otherwise
    // spoil the tests after it.
    void TearDown() override {
        control("tls fault sign none");
        control("tls fault cert none");
    }
};

TEST_F(TlsCryptoOverLink, CertificatesOfBothSlotsComeBackAsOpensslWroteThem) {
    EXPECT_EQ(certificate(TLS_CRYPTO_SLOT_DEVICE), der_of(s_keys + "/tls-slot1.crt"));
    EXPECT_EQ(certificate(TLS_CRYPTO_SLOT_ISSUER), der_of(s_keys + "/tls-slot0.crt"));
    // Starts true, so the false expected below can only come from the call.
    bool ok = true;
    certificate(5, &ok);
    EXPECT_FALSE(ok) << "a slot without a certificate";
    EXPECT_GE(wait_log("917 returned error", 1000), 0);
}

TEST_F(TlsCryptoOverLink, ASignatureOfTheCertificateVerifyContentVerifiesAgainstTheDeviceCertificate) {
    const std::vector<uint8_t> content = certificate_verify_content(1);
    const Signed s = sign(content);
    ASSERT_TRUE(s.ok);
    // 0x30 is the ASN.1 tag of a SEQUENCE, which wraps the two integers of an ECDSA signature.
    EXPECT_EQ(s.signature[0], 0x30) << "a DER sequence";
    EXPECT_TRUE(openssl_verifies(content, s.signature));
    std::vector<uint8_t> other = content;
    // Flips one bit of the last hash byte, 62 to 63 for seed 1.
    other.back() ^= 1;
    EXPECT_FALSE(openssl_verifies(other, s.signature)) << "the co-processor signs the content it was given";

    // Through the key description, as the TLS library calls it: SHA-256
    // only; the signature that does not fit fails the call.
    int rc = 1;
    size_t length = 0;
    std::vector<uint8_t> buffer(128);
    kernel_test::run_in_task([&] {
        // Refused on the algorithm alone, before the client's record is opened, so nothing goes
        // over the link.
        rc = tls_pk_sign_917(MBEDTLS_MD_SHA384, content.data(), content.size(), buffer.data(), buffer.size(), &length);
    });
    EXPECT_EQ(rc, MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE);
    EXPECT_GE(wait_log("Unsupported MD algorithm 0x0A", 1000), 0);
    kernel_test::run_in_task([&] {
        rc = tls_pk_sign_917(MBEDTLS_MD_SHA256, content.data(), content.size(), buffer.data(), buffer.size(), &length);
    });
    ASSERT_EQ(rc, 0);
    buffer.resize(length);
    EXPECT_TRUE(openssl_verifies(content, buffer));
    // The co-processor does answer here; the client compares the length with the room and fails
    // before copying.
    EXPECT_FALSE(sign(content, 8).ok) << "a 70-odd byte signature into 8 bytes";
}

TEST_F(TlsCryptoOverLink, ALateAnswerFailsItsRequestAndIsNotTakenForTheNextOnesAnswer) {
    control("tls fault sign late 400");
    const std::vector<uint8_t> first = certificate_verify_content(2);
    const Signed late = sign(first);
    EXPECT_FALSE(late.ok);
    // The lower bound shows that the client really waited, and did not fail early for another
    // reason.
    EXPECT_GE(late.ms, 200);
    EXPECT_LT(late.ms, 400) << "the request gives up after 200 ms, not when the answer comes";
    // The late answer arrives while nobody waits, and sits in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    control("tls fault sign none");
    const std::vector<uint8_t> second = certificate_verify_content(3);
    const Signed next = sign(second);
    // Exchange empties the queue before it sends. Without that, the old answer would pass the
    // checks of type and slot, which are the same for both requests, and only the verification
    // below would show the mix-up.
    ASSERT_TRUE(next.ok);
    EXPECT_TRUE(openssl_verifies(second, next.signature)) << "the answer is the second request's";
}

TEST_F(TlsCryptoOverLink, ErrorSilenceAndMalformedAnswersFailTheRequestWithALogLine) {
    struct Case {
        const char* fault;
        const char* logged;  // nullptr: nothing but the failure
    };
    // The faults fail at different places. A bad length is dropped on the receive thread, so that
    // request ends by its timeout, as with silence; an error, a wrong slot or a bad type is queued
    // and ends the wait at once.
    const Case cases[] = {
        {"error", "917 returned error"},
        {"silent", nullptr},
        {"wrong-slot", "SignResponse for slot 0 to a request for slot 1"},
        {"bad-length", "Malformed message dropped"},
        {"bad-type", "Unsupported response 7"},
    };
    for(const Case& c : cases) {
        control(std::string("tls fault sign ") + c.fault);
        // The log keeps earlier lines, such as the error for slot 5, so the wait below asks for
        // one more occurrence than there were before.
        const size_t before = c.logged ? count_log(c.logged) : 0;
        EXPECT_FALSE(sign(certificate_verify_content(4)).ok) << c.fault;
        if(c.logged) {
            EXPECT_GE(wait_log(c.logged, 1000, before + 1), 0) << c.fault;
        }
    }
    control("tls fault cert wrong-slot");
    bool ok = true;
    certificate(TLS_CRYPTO_SLOT_ISSUER, &ok);
    EXPECT_FALSE(ok);
    EXPECT_GE(wait_log("CertResponse for slot 1 to a request for slot 0", 1000), 0);

    // Cleared here as well as in TearDown, because the check that the client recovers belongs to
    // this same test.
    control("tls fault sign none");
    control("tls fault cert none");
    const std::vector<uint8_t> content = certificate_verify_content(5);
    const Signed s = sign(content);
    ASSERT_TRUE(s.ok) << "the client works on after them";
    EXPECT_TRUE(openssl_verifies(content, s.signature));
}

}  // namespace
