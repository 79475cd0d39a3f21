// The download-to-file loader: a FetchClient whose body goes through a
// FetchFileSave, run from a worker thread ("FetchLoader") that reports
// progress, state texts and a final status. The file at `path` is replaced
// only by a complete body (fetch_file_save.h).
//
// Threading: the status and state callbacks run on the loader's thread; the
// done callback runs on the runtime's thread reaper once the loader thread
// has ended. A loader runs one download at a time and is reused after its
// done callback; it is freed only when not running.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
    uint32_t total_download_size;
    uint32_t received_download_size;
    uint32_t speed_bytes_per_sec;
} FetchLoaderStatus;

typedef enum {
    FetchLoaderDoneStatusSuccess = 0,
    FetchLoaderDoneStatusFailure = 1,
    FetchLoaderDoneStatusAbort = 2,
} FetchLoaderDoneStatus;

typedef struct FetchLoader FetchLoader;

typedef void (*FetchLoaderStatusCallback)(const FetchLoaderStatus* status, void* context);
typedef void (*FetchLoaderStateCallback)(const char* text, void* context);
typedef void (*FetchLoaderDoneCallback)(FetchLoaderDoneStatus done_status, void* context);

FetchLoader* fetch_loader_alloc(void);
void fetch_loader_free(FetchLoader* loader);

void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback, void* context);
void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback, void* context);
void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback, void* context);

// Starts downloading `url` into `path` (both copied). False when a download
// is already running.
bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path);
// Stops a running download (its done status is Abort) and waits up to 5 s
// for the loader thread to end.
void fetch_loader_forced_done(FetchLoader* loader);
