#include "tls_crypto_client.h"

#include <intercom.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/record.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#define TAG "TlsCryptoClient"

namespace {

// How long a request waits for the co-processor's answer.
constexpr uint32_t kAnswerWaitMs = 200;
constexpr size_t kHeaderSize = sizeof(TlsCryptoMessageHeader);

const char* type_name(TlsCryptoCmd type) {
    switch(type) {
    case TlsCryptoSignRequest: return "SignRequest";
    case TlsCryptoSignResponse: return "SignResponse";
    case TlsCryptoCertRequest: return "CertRequest";
    case TlsCryptoCertResponse: return "CertResponse";
    case TlsCryptoError: return "Error";
    }
    return "unknown";
}

}  // namespace

struct TlsCryptoClient {
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    // The request, then its answer: requests never overlap.
    TlsCryptoMessageGeneric msg;
    // One whole message; the receive thread never waits for room.
    ZelkMessageQueue* response_queue;
    std::atomic<bool> busy;
};

namespace {

// Link receive thread: checks the frame against its own header and queues
// it. Nothing here waits: with the queue full nobody waits for the answer.
void tls_crypto_client_rx_callback(const uint8_t* data, size_t size, void* context) {
    TlsCryptoClient* client = static_cast<TlsCryptoClient*>(context);
    if(data == nullptr || size < kHeaderSize) {
        ZELK_LOG_E(TAG, "Malformed message of %zu bytes dropped", size);
        return;
    }
    TlsCryptoMessageHeader header;
    memcpy(&header, data, kHeaderSize);
    if(size != kHeaderSize + header.data_size) {
        ZELK_LOG_E(TAG, "Malformed message dropped: %zu bytes, %lu announced", size,
                   (unsigned long)(kHeaderSize + header.data_size));
        return;
    }
    if(header.data_size > TLS_CRYPTO_DATA_MAX) {
        ZELK_LOG_E(TAG, "Message with %lu data bytes dropped", (unsigned long)header.data_size);
        return;
    }
    TlsCryptoMessageGeneric message;
    memcpy(&message, data, size);
    if(zelk_message_queue_put(client->response_queue, &message, 0) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Unexpected %s dropped", type_name(header.type));
    }
}

// One request at a time, by contract; a second caller is a programming
// error of ours, not something the co-processor can cause.
class Exchange {
public:
    explicit Exchange(TlsCryptoClient* client) : client_(client) {
        zelk_check(!client_->busy.exchange(true));
        // A late answer to an earlier request that gave up waiting.
        zelk_message_queue_reset(client_->response_queue);
    }
    ~Exchange() { client_->busy.store(false); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void send(TlsCryptoCmd type, uint8_t key_slot, const uint8_t* data, size_t size) {
        memset(&client_->msg.header, 0, kHeaderSize);
        client_->msg.header.type = type;
        client_->msg.header.data_size = (uint32_t)size;
        client_->msg.header.key_slot = key_slot;
        if(size) memcpy(client_->msg.data, data, size);
        const size_t total = kHeaderSize + size;
        if(intercom_tx(client_->intercom_ch, &client_->msg, total, ZelkWaitForever) != total) {
            zelk_crash("Failed to send data");
        }
        slot_ = key_slot;
    }

    // The answer of type `expected` (or Error) into the message buffer;
    // false after 200 ms without one, or on an answer that breaks the
    // format. Answers of another type (late ones of an earlier request) are
    // passed over while the wait lasts.
    bool receive(TlsCryptoCmd expected) {
        const uint32_t start = zelk_get_tick();
        for(;;) {
            const uint32_t waited = zelk_get_tick() - start;
            if(waited >= kAnswerWaitMs) return false;
            if(zelk_message_queue_get(client_->response_queue, &client_->msg, kAnswerWaitMs - waited) != ZelkStatusOk) {
                return false;
            }
            const TlsCryptoMessageHeader& header = client_->msg.header;
            if(header.type == TlsCryptoError) {
                ZELK_LOG_E(TAG, "917 returned error");
                return false;
            }
            if(header.type != TlsCryptoSignResponse && header.type != TlsCryptoCertResponse) {
                ZELK_LOG_E(TAG, "Unsupported response %lu", (unsigned long)header.type);
                return false;
            }
            if(header.type != expected) {
                ZELK_LOG_W(TAG, "%s passed over while waiting for %s", type_name(header.type), type_name(expected));
                continue;
            }
            if(header.key_slot != slot_) {
                ZELK_LOG_E(TAG, "%s for slot %u to a request for slot %u", type_name(header.type), header.key_slot,
                           slot_);
                return false;
            }
            return true;
        }
    }

private:
    TlsCryptoClient* client_;
    uint8_t slot_ = 0;
};

}  // namespace

TlsCryptoClient* tls_crypto_client_alloc(void) {
    TlsCryptoClient* client = new TlsCryptoClient{};
    client->busy.store(false);
    client->response_queue = zelk_message_queue_alloc(1, sizeof(TlsCryptoMessageGeneric));
    client->intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    client->intercom_ch =
        intercom_channel_open(client->intercom, IntercomChannelIdTlsCrypto, tls_crypto_client_rx_callback, client);
    return client;
}

void tls_crypto_client_init(void) {
    TlsCryptoClient* client = tls_crypto_client_alloc();
    zelk_record_create(RECORD_TLS_CRYPTO_CLIENT, client);
}

bool tls_crypto_client_sign(TlsCryptoClient* client, uint8_t key_slot, const uint8_t* data, size_t data_len,
                            uint8_t* sign_buf, size_t sign_buf_size, size_t* sign_len) {
    zelk_check(client && data && sign_buf && data_len <= TLS_CRYPTO_DATA_MAX);
    Exchange exchange(client);
    exchange.send(TlsCryptoSignRequest, key_slot, data, data_len);
    if(!exchange.receive(TlsCryptoSignResponse)) return false;
    const uint32_t size = client->msg.header.data_size;
    ZELK_LOG_D(TAG, "TlsCryptoSignResponse len:%u", (unsigned)size);
    if(size > sign_buf_size) {
        ZELK_LOG_E(TAG, "Signature of %u bytes does not fit %u", (unsigned)size, (unsigned)sign_buf_size);
        return false;
    }
    memcpy(sign_buf, client->msg.data, size);
    if(sign_len) *sign_len = size;
    return true;
}

uint8_t* tls_crypto_client_get_cert(TlsCryptoClient* client, uint8_t key_slot, size_t* cert_len) {
    zelk_check(client && cert_len);
    Exchange exchange(client);
    exchange.send(TlsCryptoCertRequest, key_slot, nullptr, 0);
    if(!exchange.receive(TlsCryptoCertResponse)) return nullptr;
    const uint32_t size = client->msg.header.data_size;
    ZELK_LOG_D(TAG, "TlsCryptoCertResponse len:%u", (unsigned)size);
    uint8_t* cert = static_cast<uint8_t*>(malloc(size ? size : 1));
    memcpy(cert, client->msg.data, size);
    *cert_len = size;
    return cert;
}
