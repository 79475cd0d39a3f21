// The download client: one GET per run on a thread of its own, with its own
// network event manager, the body read raw once the headers are in.
#include "fetch_client.h"

#include <mongoose_glue.h>
#include <network.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#define TAG "Fetch"

namespace {

constexpr uint32_t kStackSize = 8192;
// mg_mgr_poll may wait this long for network events, so a stop request or an expired connect limit
// can be noticed about a second late.
constexpr int kPollMs = 1000;
// Progress is sampled, not sent per TCP segment.
constexpr uint32_t kStatusEveryReads = 96;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 "
    "Safari/537.36";

}  // namespace

// One client serves many transfers: the semaphores, callbacks and context persist, while
// fetch_client_run resets the per-transfer state before it starts a thread. During a transfer that
// thread owns the manager, the connection and the status.
struct FetchClient {
    ZelkThread* thread;
    Network* network;
    mg_mgr mgr;
    ZelkSemaphore* done_poll_semaphore;      // free once the transfer is over
    ZelkSemaphore* is_processing_semaphore;  // taken while a transfer runs
    std::string url;
    FetchClientStatus status;
    // Start of the current sampling window, moved forward at each sampled report;
    // started_download_ticks stays where the headers arrived, so the final report can average over
    // the whole body.
    uint32_t started_raw_ticks;
    uint32_t started_download_ticks;
    uint32_t delta_received_bytes;
    uint32_t count_receive_packets;
    // Atomic because fetch_client_forced_done may set it from another thread while the client's
    // thread reads it.
    std::atomic<bool> exit;

    FetchClientRawDataCallback callback_raw_data;
    FetchClientHeaderCallback callback_header;
    FetchClientErrorCallback callback_error;
    FetchClientStatusCallback callback_status;
    void* context;

    // The state of the current transfer, on the client's thread.
    mg_connection* connection;
    uint32_t started_ticks;
    bool connected;  // TCP up and, for https, the TLS handshake done
    bool raw;        // the headers are in: the rest is body
    bool failed;     // an error was reported
    bool finished;   // done_poll_semaphore released
};

namespace {

// Sets `failed` before the callback runs, which keeps on_close from reporting a second error.
// `text` may be a local buffer of the caller, so a callback that needs it later must copy it.
void report_error(FetchClient* client, const char* text) {
    client->failed = true;
    ZELK_LOG_E(TAG, "%s", text);
    if(client->callback_error) client->callback_error(text, client->context);
}

void report_status(FetchClient* client) {
    if(client->callback_status) client->callback_status(&client->status, client->context);
}

// MG_EV_ERROR and the MG_EV_CLOSE after it both end up here; the flag lets one release through, as
// a second would exceed the semaphore's maximum of 1.
void finish(FetchClient* client) {
    if(client->finished) return;
    client->finished = true;
    zelk_semaphore_release(client->done_poll_semaphore);
}

// Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it gives
// 0x20, 32 ticks.
uint32_t ticks_since(uint32_t ticks) { return zelk_get_tick() - ticks; }

// The added tick avoids a division by zero and the 64-bit product cannot overflow. At 1000 ticks
// per second, 50000 bytes in 499 ticks give 50000 * 1000 / 500 = 100000.
uint32_t speed(uint32_t bytes, uint32_t ticks) {
    const uint64_t per_sec = (uint64_t)bytes * zelk_kernel_get_tick_frequency() / ((uint64_t)ticks + 1);
    return per_sec > UINT32_MAX ? UINT32_MAX : (uint32_t)per_sec;
}

// Returns 0 for a missing header, which the callers treat as an unknown size. Parsing stops at the
// first non-digit, and a value such as 5000000000 saturates at UINT32_MAX.
uint32_t content_length(const mg_http_message* message) {
    const mg_str* value = mg_http_get_header(const_cast<mg_http_message*>(message), "Content-Length");
    if(!value) return 0;
    uint64_t length = 0;
    for(size_t i = 0; i < value->len && value->buf[i] >= '0' && value->buf[i] <= '9'; i++) {
        length = length * 10 + (uint64_t)(value->buf[i] - '0');
        if(length > UINT32_MAX) return UINT32_MAX;
    }
    return (uint32_t)length;
}

void on_connect(FetchClient* client, mg_connection* c) {
    const char* url = client->url.c_str();
    // Over TLS the connection counts once its handshake is done.
    client->connected = !mg_url_is_ssl(url);
    const mg_str host = mg_url_host(url);
    if(mg_url_is_ssl(url)) {
        mg_str ca = mg_file_read(http_fs_get(), FETCH_CLIENT_CA_BUNDLE_PATH);
        if(ca.buf == nullptr || ca.len == 0) {
            free(ca.buf);
            report_error(client, "Failed to read CA certificate bundle");
            // The close event that follows runs on_close, which sees `failed`, adds no error of
            // its own and ends the transfer.
            c->is_closing = 1;
            return;
        }
        mg_tls_opts options{};
        options.ca = ca;
        options.name = host;
        mg_tls_init(c, &options);
        free(ca.buf);
    }
    // HTTP/1.0 keeps the server from using chunked coding, which matters because on_data passes
    // body bytes on undecoded. `host` is a slice of the URL without a terminator, hence the
    // explicit length.
    mg_printf(c, "GET %s HTTP/1.0\r\nHost: %.*s\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n", mg_url_uri(url),
              (int)host.len, host.buf, kUserAgent);
}

void on_headers(FetchClient* client, mg_connection* c, const mg_http_message* message) {
    if(client->callback_header) {
        client->callback_header(reinterpret_cast<const uint8_t*>(message->head.buf), message->head.len,
                                client->context);
    }
    // Both clocks restart here so that the speeds leave out the time spent connecting and waiting
    // for the headers.
    client->started_raw_ticks = client->started_download_ticks = zelk_get_tick();
    client->status.total_download_size = content_length(message);
    // `message` points into the input: read before the headers are dropped.
    const int code = mg_http_status(message);
    // What follows the header block is body, read as it comes.
    client->raw = true;
    // With 250 bytes buffered and the body starting at offset 200, 200 bytes are dropped and the
    // 50 body bytes stay for on_data.
    const size_t header_size = (size_t)(message->body.buf - (const char*)c->recv.buf);
    mg_iobuf_del(&c->recv, 0, header_size);
    // Redirects count as errors too, since they are not followed. The header callback has already
    // received the header block by now.
    if(code < 200 || code > 299) {
        // An error page is no download: nothing of it is handed on.
        char text[48];
        snprintf(text, sizeof(text), "HTTP status %d", code);
        report_error(client, text);
        c->recv.len = 0;
        c->is_closing = 1;
    }
}

void on_data(FetchClient* client, mg_connection* c) {
    // The last bytes of a TLS connection arrive with the connection already
    // marked for closing: only a failed or stopped transfer drops them.
    if(c->recv.len == 0 || client->failed || client->exit) {
        c->recv.len = 0;
        return;
    }
    FetchClientStatus& status = client->status;
    const size_t size = c->recv.len;
    status.received_download_size += (uint32_t)size;
    client->delta_received_bytes += (uint32_t)size;
    if(++client->count_receive_packets % kStatusEveryReads == 0) {
        // Sampled reports carry the speed since the previous sample; the last one, from on_close,
        // carries the average of the whole body.
        status.speed_bytes_per_sec = speed(client->delta_received_bytes, ticks_since(client->started_raw_ticks));
        client->started_raw_ticks = zelk_get_tick();
        client->delta_received_bytes = 0;
        report_status(client);
    }
    if(client->callback_raw_data) client->callback_raw_data(c->recv.buf, size, client->context);
    mg_iobuf_del(&c->recv, 0, size);
    // The whole announced body is in: the transfer is complete.
    if(status.total_download_size && status.received_download_size >= status.total_download_size) {
        // Closing leads to MG_EV_CLOSE and on_close. With no Content-Length, or a length of 0, the
        // end of the body is the server's own close.
        c->is_draining = 1;
    }
}

void on_close(FetchClient* client) {
    FetchClientStatus& status = client->status;
    if(client->raw) {
        status.speed_bytes_per_sec = speed(status.received_download_size, ticks_since(client->started_download_ticks));
        // A short body can be told only from an announced size: 700 of 1000 bytes is an error,
        // while with size 0 any close counts as the end. A requested stop is not reported as an
        // error.
        if(!client->failed && !client->exit && status.total_download_size &&
           status.received_download_size < status.total_download_size) {
            char text[96];
            snprintf(text, sizeof(text), "Connection closed after %lu of %lu bytes",
                     (unsigned long)status.received_download_size, (unsigned long)status.total_download_size);
            report_error(client, text);
        }
        report_status(client);
    } else if(!client->failed && !client->exit) {
        report_error(client, client->connected ? "Connection closed without a response" : "Connection failed");
    }
    // Mongoose frees the connection after its close event, so the loop in client_thread must not
    // touch it again.
    client->connection = nullptr;
    finish(client);
}

void handler(mg_connection* c, int ev, void* ev_data) {
    auto* client = static_cast<FetchClient*>(c->fn_data);
    switch(ev) {
    case MG_EV_CONNECT: on_connect(client, c); break;
    case MG_EV_TLS_HS: client->connected = true; break;
    case MG_EV_ERROR:
        report_error(client, static_cast<const char*>(ev_data));
        finish(client);
        break;
    case MG_EV_HTTP_HDRS:
        if(!client->raw) on_headers(client, c, static_cast<const mg_http_message*>(ev_data));
        break;
    case MG_EV_READ:
        if(client->raw) on_data(client, c);
        break;
    case MG_EV_CLOSE:
        // Bytes still buffered are handed on first; otherwise on_close would count them as
        // missing.
        if(client->raw && c->recv.len) on_data(client, c);
        on_close(client);
        break;
    default: break;
    }
}

int32_t client_thread(void* context) {
    auto* client = static_cast<FetchClient*>(context);
    // The semaphore must be free from the previous transfer. It is held until finish releases it,
    // which is how the poll loop below learns of the end.
    zelk_check(zelk_semaphore_acquire(client->done_poll_semaphore, 0) == ZelkStatusOk);
    client->network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(client->network);
    mg_mgr_init(&client->mgr);
    client->started_ticks = zelk_get_tick();
    client->connection = mg_http_connect(&client->mgr, client->url.c_str(), handler, client);
    // Without a connection no event will ever arrive, so the end is signalled here and the loop
    // exits without polling.
    if(client->connection == nullptr) {
        report_error(client, "Failed to start the connection");
        finish(client);
    }
    const uint32_t connect_limit = zelk_ms_to_ticks(FETCH_CLIENT_CONNECT_TIMEOUT_MS);
    while(zelk_semaphore_acquire(client->done_poll_semaphore, 0) != ZelkStatusOk) {
        mg_connection* c = client->connection;
        if(c && client->exit) c->is_closing = 1;
        // Checking is_closing keeps the timeout from being reported on a connection already being
        // stopped. The limit stops applying once `connected` is set.
        if(c && !client->connected && !c->is_closing && ticks_since(client->started_ticks) > connect_limit) {
            report_error(client, "Failed to connect within 30 s");
            c->is_closing = 1;
        }
        mg_mgr_poll(&client->mgr, kPollMs);
        zelk_thread_yield();
    }
    // Gives back what the loop condition took, so the next run finds it free. mg_mgr_free may
    // still deliver a close event, but `finished` then blocks another release.
    zelk_semaphore_release(client->done_poll_semaphore);
    mg_mgr_free(&client->mgr);
    network_deinit_current_thread(client->network);
    zelk_record_close(RECORD_NETWORK);
    return 0;
}

// The release comes last: as soon as the semaphore is free, the owner may delete the client or
// start another run that writes `thread`.
void on_thread_state(ZelkThread* thread, ZelkThreadState state, void* context) {
    if(state != ZelkThreadStateStopped) return;
    auto* client = static_cast<FetchClient*>(context);
    zelk_thread_free(thread);
    client->thread = nullptr;
    zelk_semaphore_release(client->is_processing_semaphore);
}

}  // namespace

// Value initialisation zeroes the callbacks, so those left unset are skipped. Both semaphores
// start available, meaning idle.
FetchClient* fetch_client_alloc(void) {
    auto* client = new FetchClient();
    client->done_poll_semaphore = zelk_semaphore_alloc(1, 1);
    client->is_processing_semaphore = zelk_semaphore_alloc(1, 1);
    return client;
}

void fetch_client_free(FetchClient* client) {
    if(!client) return;
    zelk_check(fetch_client_is_processing_done(client));
    zelk_semaphore_free(client->done_poll_semaphore);
    zelk_semaphore_free(client->is_processing_semaphore);
    delete client;
}

// The setters take no lock and the client's thread reads these fields, so set them before
// fetch_client_run.
void fetch_client_set_context(FetchClient* client, void* context) { client->context = context; }
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback) {
    client->callback_raw_data = callback;
}
void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback) {
    client->callback_header = callback;
}
void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback) {
    client->callback_error = callback;
}
void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback) {
    client->callback_status = callback;
}

void fetch_client_run(FetchClient* client, const char* url) {
    zelk_check(client && url);
    zelk_check(zelk_semaphore_acquire(client->is_processing_semaphore, 0) == ZelkStatusOk);
    client->url = url;
    client->status = {};
    client->started_raw_ticks = client->started_download_ticks = zelk_get_tick();
    client->delta_received_bytes = 0;
    client->count_receive_packets = 0;
    // Clears an earlier stop request; calling fetch_client_forced_done before a run therefore has
    // no effect on it.
    client->exit = false;
    client->connection = nullptr;
    client->connected = client->raw = client->failed = client->finished = false;
    client->thread = zelk_thread_alloc_ex("FetchClient", kStackSize, client_thread, client);
    // Must be set before the start: if the stop of a very short thread were missed,
    // is_processing_semaphore would stay taken for good.
    zelk_thread_set_state_callback(client->thread, on_thread_state);
    zelk_thread_set_state_context(client->thread, client);
    zelk_thread_start(client->thread);
}

void fetch_client_forced_done(FetchClient* client) { client->exit = true; }

// Turns true after the thread has stopped and been freed, so no callback can still be running.
bool fetch_client_is_processing_done(FetchClient* client) {
    return zelk_semaphore_get_count(client->is_processing_semaphore) == 1;
}
