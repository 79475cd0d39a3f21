// The download-to-file loader: the client's body into a file writer, its
// reports relayed from the client's thread to the loader's own.
#include "fetch_loader.h"

#include "fetch_client.h"
#include "fetch_file_save.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/stream_buffer.h>
#include <zelk/core/thread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

// Each download gets a worker thread of its own, and the loader object is reused between runs.
// Body bytes go straight from the client's callback into the file writer, while progress and error
// texts pass through a queue and a stream buffer that the worker drains into the user's callbacks.
// Two atomic flags collect what went wrong: at the end they decide whether the writer is committed
// or removed, and which done status is given. A run starts by taking the semaphore and ends when
// the reaper's callback releases it.
#define TAG "FetchLoader"

namespace {

constexpr uint32_t kStackSize = 2048;
constexpr uint32_t kStatusQueueSize = 10;
constexpr size_t kStateMsgSize = 512;
// A longer text reaches the state callback in pieces: 300 bytes come as, for example, 128, 128 and
// 44, so a callback must append them rather than treat each as a whole message.
constexpr size_t kStateReadSize = 128;
constexpr uint32_t kStatusWaitMs = 200;
constexpr uint32_t kStopStepMs = 100;
constexpr uint32_t kStopWaitMs = 5000;

}  // namespace

struct FetchLoader {
    ZelkThread* thread;
    // Count 1 while idle, 0 from fetch_loader_run until the done callback has returned.
    ZelkSemaphore* is_processing_semaphore;
    std::string url;
    std::string path;
    FetchClient* fetch_client;
    // Set by loader_thread before the client starts and cleared after the writer is freed;
    // on_client_data writes through it in between.
    FetchFileSave* file_save;
    ZelkMessageQueue* status_queue;  // FetchClientStatus
    ZelkStreamBuffer* state_msg;     // error texts
    std::atomic<bool> error;
    std::atomic<bool> stop_requested;

    FetchLoaderStatusCallback callback_status;
    void* callback_status_context;
    FetchLoaderStateCallback callback_state;
    void* callback_state_context;
    FetchLoaderDoneCallback callback_done;
    void* callback_done_context;
};

namespace {

void report_state(FetchLoader* loader, const char* text) {
    if(loader->callback_state) loader->callback_state(text, loader->callback_state_context);
}

// The client's callbacks, on its thread.
void on_client_data(const uint8_t* data, size_t size, void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    if(size == 0) {
        ZELK_LOG_W(TAG, "No data received for file write");
        return;
    }
    // Once an error is set, later chunks are dropped, so the file never continues after a gap.
    if(loader->error) return;
    if(!fetch_file_save_write(loader->file_save, data, size)) {
        loader->error = true;
        // The rest of the body has nowhere to go.
        fetch_client_forced_done(loader->fetch_client);
    }
}

void on_client_status(const FetchClientStatus* status, void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    // Waits while all 10 slots are taken, so the client goes on only if relay_reports keeps
    // draining the queue.
    zelk_message_queue_put(loader->status_queue, status, ZelkWaitForever);
}

void on_client_error(const char* text, void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    char line[kStateMsgSize];
    const int length = snprintf(line, sizeof(line), "Error: %s\r\n", text);
    // snprintf returns the length the whole text needs, not what fitted. A 600-character text
    // needs 609 bytes with its prefix and line end, and is cut to 511 here; the terminator is not
    // sent.
    const size_t size = length < 0 ? 0 : std::min(sizeof(line) - 1, (size_t)length);
    zelk_stream_buffer_send(loader->state_msg, line, size, ZelkWaitForever);
    loader->error = true;
}

// The client's done state is asked first: whatever it reported before turning done is then still
// found by the two checks after it. In the other order a last report could slip in between and be
// lost.
bool reports_pending(FetchLoader* loader) {
    return !fetch_client_is_processing_done(loader->fetch_client) ||
           zelk_stream_buffer_bytes_available(loader->state_msg) > 0 ||
           zelk_message_queue_get_count(loader->status_queue) > 0;
}

// Waits up to 200 ms for a status, then empties the text buffer without waiting. An error text
// with no status beside it is therefore passed on after about 200 ms at the latest, and the end of
// the client is noticed just as soon.
void relay_reports(FetchLoader* loader) {
    while(reports_pending(loader)) {
        FetchClientStatus status;
        if(zelk_message_queue_get(loader->status_queue, &status, zelk_ms_to_ticks(kStatusWaitMs)) == ZelkStatusOk) {
            ZELK_LOG_D(TAG, "Status: %d/%d %ld", (int)status.received_download_size, (int)status.total_download_size,
                       (long)status.speed_bytes_per_sec);
            if(loader->callback_status) {
                const FetchLoaderStatus relayed = {status.total_download_size, status.received_download_size,
                                                   status.speed_bytes_per_sec};
                loader->callback_status(&relayed, loader->callback_status_context);
            }
        }
        char text[kStateReadSize + 1];
        size_t size;
        while((size = zelk_stream_buffer_receive(loader->state_msg, text, kStateReadSize, 0)) > 0) {
            text[size] = '\0';
            ZELK_LOG_E(TAG, "Error: %.*s", (int)size, text);
            report_state(loader, text);
        }
    }
}

// The return value is 0 on every path; the outcome travels in `error` and `stop_requested`, which
// on_thread_state reads. A path the writer refuses ends the thread before the client is touched.
int32_t loader_thread(void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    ZELK_LOG_D(TAG, "Start");
    report_state(loader, "Connecting to server...");
    loader->file_save = fetch_file_save_alloc(loader->path.c_str());
    if(!loader->file_save) {
        ZELK_LOG_E(TAG, "Failed to open file %s", loader->path.c_str());
        loader->error = true;
        ZELK_LOG_D(TAG, "Stopping thread");
        return 0;
    }
    FetchClient* client = loader->fetch_client;
    fetch_client_set_context(client, loader);
    fetch_client_set_callback_raw_data(client, on_client_data);
    fetch_client_set_callback_status(client, on_client_status);
    fetch_client_set_callback_error(client, on_client_error);
    fetch_client_set_callback_header(client, nullptr);
    if(!loader->stop_requested) {
        fetch_client_run(client, loader->url.c_str());
        // A stop asked for while the client was being started.
        if(loader->stop_requested) fetch_client_forced_done(client);
        relay_reports(loader);
    }

    if(loader->error || loader->stop_requested) {
        // Must come before the free below, because freeing an unfinished writer commits it and
        // would put a partial body over the target.
        fetch_file_save_remove(loader->file_save);
        ZELK_LOG_E(TAG, "Error occurred during download");
    } else if(fetch_file_save_commit(loader->file_save)) {
        ZELK_LOG_D(TAG, "File download complete to %s", loader->path.c_str());
    } else {
        // The whole body arrived but could not be moved into place, so the run still has to end as
        // Failure.
        loader->error = true;
        ZELK_LOG_E(TAG, "Error occurred during download");
    }
    fetch_file_save_free(loader->file_save);
    loader->file_save = nullptr;
    ZELK_LOG_D(TAG, "Stopping thread");
    return 0;
}

// On the thread reaper, once the loader thread has ended.
void on_thread_state(ZelkThread* thread, ZelkThreadState state, void* context) {
    if(state != ZelkThreadStateStopped) return;
    auto* loader = static_cast<FetchLoader*>(context);
    zelk_thread_free(thread);
    loader->thread = nullptr;
    ZELK_LOG_D(TAG, "Stop");
    // A stop wins over an error: when both flags are set the status is Abort.
    const FetchLoaderDoneStatus done = loader->stop_requested ? FetchLoaderDoneStatusAbort
                                       : loader->error        ? FetchLoaderDoneStatusFailure
                                                              : FetchLoaderDoneStatusSuccess;
    // The done callback comes before the loader counts as idle, so that a
    // caller that frees the loader once it is idle cannot pull it from
    // under the callback.
    if(loader->callback_done) loader->callback_done(done, loader->callback_done_context);
    zelk_semaphore_release(loader->is_processing_semaphore);
}

bool loader_running(FetchLoader* loader) { return zelk_semaphore_get_count(loader->is_processing_semaphore) == 0; }

}  // namespace

FetchLoader* fetch_loader_alloc(void) {
    auto* loader = new FetchLoader();
    loader->is_processing_semaphore = zelk_semaphore_alloc(1, 1);
    loader->fetch_client = fetch_client_alloc();
    loader->status_queue = zelk_message_queue_alloc(kStatusQueueSize, sizeof(FetchClientStatus));
    loader->state_msg = zelk_stream_buffer_alloc(kStateMsgSize, 1);
    return loader;
}

void fetch_loader_free(FetchLoader* loader) {
    if(!loader) return;
    // The worker and the reaper's callback both use the loader, so freeing it while it runs halts
    // here.
    zelk_check(!loader_running(loader));
    fetch_client_free(loader->fetch_client);
    zelk_message_queue_free(loader->status_queue);
    zelk_stream_buffer_free(loader->state_msg);
    zelk_semaphore_free(loader->is_processing_semaphore);
    delete loader;
}

// The three setters store without a lock, and a running download reads the pairs from other
// threads, so set them before fetch_loader_run.
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback, void* context) {
    loader->callback_status = callback;
    loader->callback_status_context = context;
}

void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback, void* context) {
    loader->callback_state = callback;
    loader->callback_state_context = context;
}

void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback, void* context) {
    loader->callback_done = callback;
    loader->callback_done_context = context;
}

bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path) {
    zelk_check(loader && url && path);
    // A zero timeout makes a second run fail at once instead of waiting. The release happens on
    // another thread, in on_thread_state.
    if(zelk_semaphore_acquire(loader->is_processing_semaphore, 0) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Fetch loader is already running");
        return false;
    }
    loader->url = url;
    loader->path = path;
    // Flags, queue and buffer are cleared before the thread exists, so nothing left from an
    // earlier run shows up in this one.
    loader->error = false;
    loader->stop_requested = false;
    zelk_message_queue_reset(loader->status_queue);
    zelk_stream_buffer_reset(loader->state_msg);
    ZELK_LOG_D(TAG, "Starting thread");
    loader->thread = zelk_thread_alloc_ex("FetchLoader", kStackSize, loader_thread, loader);
    // Set before the start, so that even a thread that ends at once is seen to stop.
    zelk_thread_set_state_callback(loader->thread, on_thread_state);
    zelk_thread_set_state_context(loader->thread, loader);
    zelk_thread_start(loader->thread);
    return true;
}

void fetch_loader_forced_done(FetchLoader* loader) {
    zelk_check(loader);
    if(!loader_running(loader)) return;
    // Set first: a loader thread that has not started its client yet then
    // never starts it.
    loader->stop_requested = true;
    fetch_client_forced_done(loader->fetch_client);
    ZELK_LOG_D(TAG, "Waiting for fetch client to stop...");
    // Sleeps at most 50 times 100 ms, and after a timeout the loader may still be running. Do not
    // call this from the done callback: the semaphore is released only after that returns, so the
    // wait would last the full 5 s.
    for(uint32_t waited = 0; loader_running(loader); waited += kStopStepMs) {
        if(waited >= kStopWaitMs) {
            ZELK_LOG_E(TAG, "Timeout waiting for fetch loader to stop");
            return;
        }
        ZELK_LOG_D(TAG, "Waiting stop...");
        zelk_delay_ms(kStopStepMs);
    }
}
