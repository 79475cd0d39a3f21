// The download client: one HTTP/1.0 GET over HTTP or HTTPS, run in a thread
// of its own ("FetchClient") with its own network event manager, the
// response handed to callbacks as it arrives.
//
// Threading: the callbacks run on the client's thread. One transfer at a
// time per client; a client is reused for the next one once
// fetch_client_is_processing_done says so. Running a client that is already
// running, or freeing a running one, is a crash (a fault of the caller).
//
// A transfer fails (the error callback, then the end) on a network error,
// a missing CA bundle for https, a status outside 2xx ("HTTP status %d"),
// and when no connection (for https: with its TLS handshake done) is made
// within FETCH_CLIENT_CONNECT_TIMEOUT_MS.
#pragma once

#include <mongoose_glue.h>

#include <cstddef>
#include <cstdint>

#define FETCH_CLIENT_CA_BUNDLE_PATH MG_GLUE_CA_BUNDLE_PATH
#define FETCH_CLIENT_CONNECT_TIMEOUT_MS 30000u

typedef struct {
    uint32_t total_download_size;     // the response's Content-Length, 0 when absent
    uint32_t received_download_size;  // body bytes so far
    uint32_t speed_bytes_per_sec;
} FetchClientStatus;

typedef struct FetchClient FetchClient;

// The body's bytes as they arrive.
typedef void (*FetchClientRawDataCallback)(const uint8_t* data, size_t size, void* context);
// The whole response header block, once.
typedef void (*FetchClientHeaderCallback)(const uint8_t* data, size_t size, void* context);
// An error text; the transfer ends after it.
typedef void (*FetchClientErrorCallback)(const char* text, void* context);
// Progress: every 96th data arrival, and once at the end.
typedef void (*FetchClientStatusCallback)(const FetchClientStatus* status, void* context);

FetchClient* fetch_client_alloc(void);
void fetch_client_free(FetchClient* client);

void fetch_client_set_context(FetchClient* client, void* context);
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback);
void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback);
void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback);
void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback);

// Starts the transfer of `url` (copied) in the thread "FetchClient".
void fetch_client_run(FetchClient* client, const char* url);
// Asks the running transfer to stop; it ends on the thread's next poll.
void fetch_client_forced_done(FetchClient* client);
// True when no transfer runs.
bool fetch_client_is_processing_done(FetchClient* client);
