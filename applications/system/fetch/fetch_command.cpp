// The command "fetch": the client's reports carried from its thread to the
// command's, which alone prints (standard output is per thread).
#include "fetch_command.h"

#include "fetch_client.h"
#include "fetch_file_save.h"

#include <cli/cli_command.h>

#include <zelk/core/kernel.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/stream_buffer.h>
#include <zelk/core/zelk_string.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#define RED "\033[31m"
#define GREEN "\033[32m"
#define RESET "\033[0m"

namespace {

constexpr uint32_t kStatusQueueSize = 10;
// When this fills up, the client's thread blocks in its callback, so a slow terminal slows the
// download instead of losing bytes.
constexpr size_t kBodyBufferSize = 4096;
constexpr size_t kErrorBufferSize = 512;
// The longest wait of one round in follow, and so the pace of the spinner and of the Ctrl-C check.
constexpr uint32_t kIdleMs = 200;
constexpr size_t kBarWidth = 20;
// Sizes above this are shown in kB.
constexpr uint32_t kKilobyteFrom = 2048;
constexpr const char* kSpinner = "|/-\\";

// Shared by two threads: the client's callbacks fill the queue and buffers, and follow empties
// them. Either file_save or body is set, and the callbacks choose the mode by testing body. It
// lives on the command's stack, so the client must be done before fetch_command returns.
struct FetchRun {
    FetchClient* client;
    FetchFileSave* file_save;        // with a path
    ZelkMessageQueue* status_queue;  // FetchClientStatus
    ZelkStreamBuffer* body;          // without a path: headers and body
    ZelkStreamBuffer* errors;        // error texts
    // Set from both threads, by on_error and on_data on the client's side and by Ctrl-C in follow;
    // it decides whether a saved file is kept.
    std::atomic<bool> failed;
};

// When saving to a file the headers are dropped, so the file holds the body alone.
void on_header(const uint8_t* data, size_t size, void* context) {
    auto* run = static_cast<FetchRun*>(context);
    if(run->body) zelk_stream_buffer_send(run->body, data, size, ZelkWaitForever);
}

void on_data(const uint8_t* data, size_t size, void* context) {
    auto* run = static_cast<FetchRun*>(context);
    if(run->failed) return;
    if(run->body) {
        zelk_stream_buffer_send(run->body, data, size, ZelkWaitForever);
    } else if(!fetch_file_save_write(run->file_save, data, size)) {
        // Later chunks are skipped from here on, so nothing is written after the gap. The stop
        // request just sets a flag, which makes it fine to call from the client's own thread.
        run->failed = true;
        fetch_client_forced_done(run->client);
    }
}

void on_status(const FetchClientStatus* status, void* context) {
    // Progress only: a report that finds the queue full is dropped.
    zelk_message_queue_put(static_cast<FetchRun*>(context)->status_queue, status, 0);
}

void on_error(const char* text, void* context) {
    auto* run = static_cast<FetchRun*>(context);
    run->failed = true;
    std::string line = text;
    line += '\n';
    // The newline lets follow tell queued messages apart. A text of 600 characters is cut to the
    // 512 bytes the buffer can hold.
    if(line.size() > kErrorBufferSize) line.resize(kErrorBufferSize);
    zelk_stream_buffer_send(run->errors, line.data(), line.size(), ZelkWaitForever);
}

void print_usage() {
    printf("Usage:\r\n");
    printf(
        "fetch <http[s]://host[:port][/path]> [path]\t - print the response, or save its body to a file "
        "under /ext or /bkp\r\n");
}

// Redraws one terminal line: the carriage return goes back to its start and the trailing spaces
// cover what a longer earlier text left behind.
void print_progress(const FetchClientStatus& status) {
    const double speed = status.speed_bytes_per_sec / 1024.0;
    if(status.total_download_size == 0) {
        printf("\033[42m\033[30m\rDownloaded: \033[0m%8.2fkB/s, Total: %zukB        ", speed,
               (size_t)(status.received_download_size / 1024));
        return;
    }
    const uint64_t received = status.received_download_size;
    const uint64_t total = status.total_download_size;
    // A server may send more than it announced; without the clamp `filled` could exceed the bar
    // and the memsets would run past it.
    const uint64_t shown = received > total ? total : received;
    char bar[kBarWidth + 1];
    // 300 of 1000 bytes fill 300 * 20 / 1000 = 6 cells and show as 30%. The 64-bit operands keep
    // the products from overflowing on large downloads.
    const size_t filled = (size_t)(shown * kBarWidth / total);
    memset(bar, '=', filled);
    memset(bar + filled, ' ', kBarWidth - filled);
    bar[kBarWidth] = '\0';
    // A total of 2048 is still shown in bytes, while 2049 shows as 2kB because the division drops
    // the remainder.
    const bool in_kb = total > kKilobyteFrom;
    const char* unit = in_kb ? "kB" : "B";
    const uint64_t divisor = in_kb ? 1024 : 1;
    printf("\033[42m\033[30m\rDownloaded: [%3d%%]\033[0m [%s] %8.2f kB/s, %zu%s/%zu%s        ",
           (int)(shown * 100 / total), bar, speed, (size_t)(received / divisor), unit, (size_t)(total / divisor), unit);
}

// Control bytes below 16 other than CR and LF are shown in hex, so a tab prints as [09] and a zero
// byte as [00].
void print_body(const char* data, size_t size) {
    for(size_t i = 0; i < size; i++) {
        const unsigned char byte = (unsigned char)data[i];
        if(byte < 16 && byte != '\r' && byte != '\n') {
            printf(" [%02x] ", byte);
        } else {
            putchar(byte);
        }
    }
}

// Prints what arrives until the transfer has ended and everything it sent
// is printed; Ctrl-C stops the transfer and fails the run.
void follow(PipeSide* pipe, FetchRun* run) {
    bool reported = false;  // a status or text has arrived
    bool waiting = false;   // the spinner is on the line
    size_t spin = 0;
    // The end of the transfer is tested first: once it is over nothing more is produced, so empty
    // buffers seen after that test stay empty.
    const auto pending = [run] {
        return !fetch_client_is_processing_done(run->client) || zelk_message_queue_get_count(run->status_queue) > 0 ||
               zelk_stream_buffer_bytes_available(run->errors) > 0 ||
               (run->body && zelk_stream_buffer_bytes_available(run->body) > 0);
    };
    bool interrupted = false;
    while(pending()) {
        char text[256];
        size_t size = 0;
        // Each round waits on one source, the body when printing and the status queue when saving;
        // errors are then collected without waiting.
        if(run->body) {
            size = zelk_stream_buffer_receive(run->body, text, sizeof(text), zelk_ms_to_ticks(kIdleMs));
        } else {
            FetchClientStatus status;
            if(zelk_message_queue_get(run->status_queue, &status, zelk_ms_to_ticks(kIdleMs)) == ZelkStatusOk) {
                if(waiting) printf("\r                      \r");
                waiting = false;
                reported = true;
                print_progress(status);
            }
        }
        if(size > 0) {
            if(waiting) printf("\r                      \r");
            waiting = false;
            reported = true;
            print_body(text, size);
        }
        if(run->body) {
            // Statuses of a printed response are not shown between its bytes.
            FetchClientStatus status;
            // Emptying the queue is also needed for the loop to end, since pending() stays true
            // while a status is left in it.
            while(zelk_message_queue_get(run->status_queue, &status, 0) == ZelkStatusOk) {
            }
        }
        // One byte of `text` is kept back for the terminator that strtok needs.
        while((size = zelk_stream_buffer_receive(run->errors, text, sizeof(text) - 1, 0)) > 0) {
            if(waiting) printf("\r                      \r");
            waiting = false;
            reported = true;
            text[size] = '\0';
            // One error per line; the buffer holds them end to end.
            for(char* line = strtok(text, "\n"); line; line = strtok(nullptr, "\n")) {
                printf("\r\n" RED "Error: " RESET "%s\r\n", line);
            }
        }
        if(!reported && size == 0) {
            printf("\rWaiting... %c", kSpinner[spin++ % 4]);
            waiting = true;
        }
        fflush(stdout);
        if(!interrupted && cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            interrupted = true;
            run->failed = true;
            // The loop goes on after the stop request: the client's thread may be blocked on a
            // full buffer and needs it drained to finish, and fetch_client_free crashes on a
            // running client.
            fetch_client_forced_done(run->client);
        }
    }
    if(waiting) printf("\r                      \r");
}

}  // namespace

void fetch_command(PipeSide* pipe, ZelkString* args, void* context) {
    (void)context;
    ZelkString* url = zelk_string_alloc();
    ZelkString* path = zelk_string_alloc();
    if(!args || !args_read_probably_quoted_string_and_trim(args, url)) {
        print_usage();
        zelk_string_free(url);
        zelk_string_free(path);
        return;
    }
    const bool to_file = args_read_probably_quoted_string_and_trim(args, path);
    std::string target = zelk_string_get_cstr(url);
    if(target.find("://") == std::string::npos) target = "http://" + target;

    FetchRun run{};
    if(to_file) {
        // Opened before the client exists, so a path that cannot be opened ends the command
        // without any network traffic.
        run.file_save = fetch_file_save_alloc(zelk_string_get_cstr(path));
        if(!run.file_save) {
            printf(RED "Error: Failed to open file %s" RESET "\r\n", zelk_string_get_cstr(path));
            zelk_string_free(url);
            zelk_string_free(path);
            return;
        }
    } else {
        run.body = zelk_stream_buffer_alloc(kBodyBufferSize, 1);
    }
    run.status_queue = zelk_message_queue_alloc(kStatusQueueSize, sizeof(FetchClientStatus));
    run.errors = zelk_stream_buffer_alloc(kErrorBufferSize, 1);
    run.client = fetch_client_alloc();
    fetch_client_set_context(run.client, &run);
    fetch_client_set_callback_header(run.client, on_header);
    fetch_client_set_callback_raw_data(run.client, on_data);
    fetch_client_set_callback_status(run.client, on_status);
    fetch_client_set_callback_error(run.client, on_error);
    fetch_client_run(run.client, target.c_str());
    follow(pipe, &run);
    // follow returned because the transfer is over, so the check in fetch_client_free holds. From
    // here on no callback can touch `run`, and its queue and buffers may be freed.
    fetch_client_free(run.client);

    if(to_file) {
        const char* saved = zelk_string_get_cstr(path);
        // Covers network and HTTP errors, a short body, a failed write and Ctrl-C; in these cases
        // the file is removed rather than committed.
        if(run.failed) {
            fetch_file_save_remove(run.file_save);
            printf("\r\n" RED "Error: Failed to save file to %s" RESET "\r\n", saved);
        } else if(fetch_file_save_commit(run.file_save)) {
            printf("\r\n" GREEN "File successfully saved to %s" RESET "\r\n", saved);
        } else {
            printf("\r\n" RED "Error: Failed to save file to %s" RESET "\r\n", saved);
        }
        fetch_file_save_free(run.file_save);
    } else {
        printf("\r\n");
        zelk_stream_buffer_free(run.body);
    }
    zelk_message_queue_free(run.status_queue);
    zelk_stream_buffer_free(run.errors);
    zelk_string_free(url);
    zelk_string_free(path);
}
